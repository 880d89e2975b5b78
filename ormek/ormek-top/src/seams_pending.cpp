// TEMPORARY stand-ins for the node host and its status fetch, the event webhook starter
// and the DNS tip anchor fetch, which are not in this tree yet. They exist only so the
// dashboard links and runs; each goes when its real module lands. Nothing else belongs here.
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "ormek_top/http_client.hpp"
#include "ormek_top/own_node.hpp"
#include "ormek_top/release.hpp"
#include "ormek_top/release_threads.hpp"
#include "vesk_core/env.hpp"

namespace ormek_top::own_node {

bool is_child() { return false; }
int run_child() { return 1; }
bool enabled() { return vesk_core::env_get("ORMEK_TOP_NODE").value_or("1") != "0"; }
int run_headless(const std::vector<std::string>&) {
  std::fputs("ormek-top: the node host is not in this build\n", stderr);
  return 1;
}
void screen_start() {}
std::optional<std::string> screen_log() { return std::nullopt; }
void screen_stop_at_exit() {}
std::optional<std::string> caught_up_api() { return std::nullopt; }

void stop_before_update() {}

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

void request_own_stop() {}

}  // namespace ormek_top::own_node

namespace ormek_top::http_client {
std::optional<NodeStatus> fetch(const std::string&) { return std::nullopt; }
}  // namespace ormek_top::http_client

namespace ormek_top::release {

void vesk_webhook(std::string_view event, std::string_view detail) {
  auto url = release_threads::webhook_url();
  if (!url) return;
  std::thread([u = *url, b = release_threads::webhook_body(event, detail)] {
    release_threads::deliver_webhook(u, b);
  }).detach();
}

std::string fetch_dns_anchor() { return "✗ DNS anchor: client init failed: not built in this tree"; }

}  // namespace ormek_top::release
