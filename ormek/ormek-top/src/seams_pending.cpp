// TEMPORARY stand-ins for the node host's update step, which is not in this tree yet: the
// headless run does not check the release channel, so nothing is ever installed by it.
// They exist only so the release threads link; they go when that step lands. Nothing else
// belongs here.
#include <mutex>
#include <optional>
#include <string>

#include "ormek_top/own_node.hpp"

namespace ormek_top::own_node {

vesk_core::Result<std::optional<std::string>, std::string> headless_update_once() {
  return std::optional<std::string>{};
}

namespace {
std::mutex g_pending_mu;
std::optional<std::string> g_pending;
}  // namespace

bool set_update_pending(std::string description) {
  std::lock_guard l(g_pending_mu);
  if (g_pending) return false;
  g_pending = std::move(description);
  return true;
}

std::optional<std::string> update_pending() {
  std::lock_guard l(g_pending_mu);
  return g_pending;
}

}  // namespace ormek_top::own_node
