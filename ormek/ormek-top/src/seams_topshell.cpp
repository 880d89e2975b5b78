// TEMPORARY stand-ins for modules that other work on the dashboard provides (node host,
// status fetch, release and self-update, crash-loop guard, mining thread bodies, the
// support base's version and trace). Only so this tree links and runs; the merge replaces
// this whole file with the real modules. Nothing else may be added here.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "ormek_top/boot_health.hpp"
#include "ormek_top/http_client.hpp"
#include "ormek_top/mining_thread.hpp"
#include "ormek_top/own_node.hpp"
#include "ormek_top/release.hpp"
#include "ormek_top/self_update.hpp"
#include "ormek_top/build_info.hpp"
#include "ormek_top_base/base.hpp"
#include "vesk_core/env.hpp"

namespace ormek_top_base {
namespace {
std::mutex seam_version_mu;
std::string seam_version;
}  // namespace
std::string_view VERSION() noexcept {
  std::lock_guard lk(seam_version_mu);
  return seam_version;
}
void set_version(std::string_view v) noexcept {
  std::lock_guard lk(seam_version_mu);
  if (seam_version.empty()) seam_version = std::string(v);
}
void boot_trace(std::string_view) noexcept {}
}  // namespace ormek_top_base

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
}  // namespace ormek_top::own_node

namespace ormek_top::http_client {
std::optional<NodeStatus> fetch(const std::string&) { return std::nullopt; }
}  // namespace ormek_top::http_client

namespace ormek_top::release {
vesk_core::Result<Release, std::string> fetch_latest() {
  return vesk_core::Err(std::string("connect failed: the release channel is not in this build"));
}
}  // namespace ormek_top::release

namespace ormek_top::channel_msg {
std::string release_channel_current_msg(std::string_view channel_version) {
  return "\u2713 up to date (v" + std::string(build_info::version()) + "; channel v" + std::string(channel_version) +
         ") \u2014 checked";
}
}  // namespace ormek_top::channel_msg

namespace ormek_top::self_update {
vesk_core::Result<std::string, std::string> self_update(const Release&) {
  return vesk_core::Err(std::string("self-update is not in this build"));
}
void relaunch_new_binary(std::string_view) {}
std::optional<std::string> maybe_auto_update(const std::vector<std::string>&) { return std::nullopt; }
}  // namespace ormek_top::self_update

namespace ormek_top::boot_health {
void do_revert() { std::puts("no previous binary to revert to (no update has run yet)"); }
}  // namespace ormek_top::boot_health

namespace ormek_top::mining_thread {
void share_miner(lines::Sender tx, std::string, std::optional<vesk_sqisign::ed25519::KeyPair> key,
                 std::shared_ptr<std::atomic<bool>> stop) {
  if (!key) {
    tx.send("\u2717 mining disabled: set ORMEK_MINE_SEED=<64-hex wallet seed>. The node now requires miners to SIGN "
            "/mine (audit C1) \u2014 mining to an address you don't control is no longer possible.");
    return;
  }
  while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
}
void engine_thread(std::string node_url, std::string wallet, vesk_miner::engine::Stats stats,
                   vesk_miner::engine::Flag stop, vesk_miner::engine::Flag use_gpu,
                   vesk_miner::engine::Flag gpu_failed) {
  vesk_miner::engine::supervisor(node_url, wallet, std::move(stats), std::move(stop), std::move(use_gpu),
                                 std::move(gpu_failed));
}
void shielded_registration_notice(std::string, std::string) {}
}  // namespace ormek_top::mining_thread
