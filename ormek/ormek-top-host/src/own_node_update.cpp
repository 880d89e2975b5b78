// The headless node's update step: fetch the signed manifest, install a newer build with
// the self-update (which verifies and pre-flights it before anything is replaced), then
// check that the executable now in place starts and reports that version, putting the
// rollback image back when it does not. The installed version waits in a set-once cell
// until run_headless has stopped the node and relaunches into it.
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "ormek_top_host/own_node.hpp"
#include "ormek_top_host/release.hpp"
#include "ormek_top_host/release_settings.hpp"
#include "ormek_top_host/self_update.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_host/updater.hpp"

namespace ormek_top::own_node {

vesk_core::Result<std::optional<std::string>, std::string> headless_update_once() {
  using R = vesk_core::Result<std::optional<std::string>, std::string>;
  const std::string own = build::release_settings().version;
  auto latest = release::fetch_latest();
  if (!latest.ok()) return R(vesk_core::Err(latest.error()));
  const Release& rel = latest.value();
  if (!top_core::version_gt(rel.version, own)) return std::optional<std::string>{};
  std::fprintf(stderr, "ormek-top: release v%s is out (running v%s) — downloading and checking it\n",
               rel.version.c_str(), own.c_str());
  auto swapped = self_update::self_update(rel);
  if (!swapped.ok()) return R(vesk_core::Err(swapped.error()));
  if (swapped.value().rfind("swapped", 0) != 0)
    return R(vesk_core::Err("v" + rel.version + " was downloaded but not swapped into place (" + swapped.value() +
                            ") — keeping v" + own));
  const auto install = self_update::install_path();
  if (!install || install->empty()) return R(vesk_core::Err(std::string("no install path")));
  auto pf = updater::preflight_binary(*install);
  if (!pf.ok()) {
    self_update::revert_to_rollback(*install);
    return R(vesk_core::Err("the new binary does not start (" + pf.error() + ") — the old one is back, keeping v" + own));
  }
  const std::string& reported = pf.value();
  if (!reported.empty() && reported != rel.version && !top_core::version_gt(reported, own)) {
    self_update::revert_to_rollback(*install);
    return R(vesk_core::Err("the new binary reports v" + reported + ", not v" + rel.version +
                            " — the old one is back, keeping v" + own));
  }
  std::fprintf(stderr, "ormek-top: v%s is in place and starts (%s) — stopping the node (state first) to restart into it\n",
               rel.version.c_str(), reported.c_str());
  return std::optional<std::string>{rel.version};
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
