// TEMPORARY stand-ins for modules other helpers own (the entry's build settings and
// INSTALL_EXE, version_gt, the node host's update hooks, the webhook starter and the DNS
// anchor fetch). The integrator deletes this file at merge.
#include <cstdio>
#include <mutex>
#include <thread>

#include "ormek_top/own_node.hpp"
#include "ormek_top/release.hpp"
#include "ormek_top/release_settings.hpp"
#include "ormek_top/release_threads.hpp"
#include "ormek_top/top_core.hpp"

namespace ormek_top {

namespace build {
namespace {
ReleaseSettings defaults() {
  ReleaseSettings s;
  s.bases = {"https://dl.ormek.network/downloads", "https://mirror1.ormek.network/downloads",
             "https://mirror2.ormek.network/downloads"};
  s.pinned_key_hex = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
  s.platform = "linux-x64";
  s.version = "10.8.4";
  s.vesk_rev = "full:0000000000000000000000000000000000000000000000000000000000000000";
  s.download_host = "https://dl.ormek.network";
  return s;
}
ReleaseSettings& cell() {
  static ReleaseSettings s = defaults();
  return s;
}
}  // namespace
const ReleaseSettings& release_settings() { return cell(); }
void set_release_settings_for_tests(ReleaseSettings s) { cell() = std::move(s); }
}  // namespace build

namespace top_core {

bool version_gt(std::string_view a, std::string_view b) {
  auto pieces = [](std::string_view s) {
    std::vector<uint64_t> out;
    size_t i = 0;
    for (;;) {
      const size_t dot = s.find('.', i);
      std::string_view p = s.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
      if (!p.empty() && p.front() == '+') p.remove_prefix(1);
      uint64_t v = 0;
      bool ok = !p.empty();
      for (char c : p) {
        if (c < '0' || c > '9' || v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
          ok = false;
          break;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      out.push_back(ok ? v : 0);
      if (dot == std::string_view::npos) break;
      i = dot + 1;
    }
    return out;
  };
  const auto x = pieces(a), y = pieces(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const uint64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p > q;
  }
  return false;
}

std::optional<std::string> install_exe() { return std::nullopt; }

}  // namespace top_core

namespace own_node {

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

}  // namespace own_node

namespace release {

void vesk_webhook(std::string_view event, std::string_view detail) {
  auto url = release_threads::webhook_url();
  if (!url) return;
  std::thread([u = *url, b = release_threads::webhook_body(event, detail)] {
    release_threads::deliver_webhook(u, b);
  }).detach();
}

std::string fetch_dns_anchor() { return "✗ DNS anchor: client init failed: not built in this tree"; }

}  // namespace release

}  // namespace ormek_top
