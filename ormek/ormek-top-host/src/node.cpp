#include "ormek_top_host/this_node.hpp"

#include <string>

#include "ormek_top_host/disk_guard.hpp"
#include "ormek_top_host/env_overlay.hpp"
#include "ormek_top_host/launch_env.hpp"
#include "ormek_top_host/mining_relay.hpp"
#include "ormek_top_host/own_node.hpp"
#include "ormek_top_host/release.hpp"
#include "ormek_top_host/release_anchor_webhook.hpp"
#include "ormek_top_host/release_settings.hpp"
#include "ormek_top_host/release_threads.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_host/shared_http.hpp"
#include "ormek_top_host/startup_util.hpp"

namespace ormek_top::interfaces {

namespace {

namespace st = own_node::status;

class HostedNode final : public Node {
 public:
  NodeSnapshot snapshot() const override {
    NodeSnapshot s;
    s.phase = st::phase();
    s.pid = st::pid();
    s.peers = st::peers();
    s.height = st::height();
    s.net_tip = st::net_tip();
    s.settled = st::settled();
    s.retry_at = st::retry_at();
    s.restarts = st::restarts();
    s.boot = st::boot();
    s.message = st::message();
    s.log = st::log();
    s.polled_api = st::polled_api();
    s.queue = st::queue();
    return s;
  }
  std::optional<std::string> line() const override { return st::line(); }
  uint64_t settled_top() const override { return st::settled_top(); }
  std::optional<std::array<uint8_t, 32>> settled_hash_at(uint64_t height) const override {
    return st::settled_hash_at(height);
  }
  void raise_net_tip(uint64_t height) override { st::raise_net_tip(height); }
  void request_resync() override { st::request_resync(); }
  bool hosting() const override { return own_node::hosting(); }
  std::string api() const override { return own_node::api(); }
  std::optional<std::string> caught_up_api() const override { return own_node::caught_up_api(); }

  std::optional<std::string> setting(std::string_view name) const override { return env_overlay::get(name); }
  std::string engine_node_url() const override { return top_core::engine_node_url(); }
  std::string wallet_read_url(std::string_view fallback) const override { return top_core::wallet_read_url(fallback); }
  std::optional<std::array<uint8_t, 32>> miner_seed() const override { return top_core::miner_seed(); }
  std::optional<std::array<uint8_t, 32>> miner_public_key() const override {
    auto key = top_core::miner_keypair();
    if (!key) return std::nullopt;
    return key->public_key;
  }

  RelayState relay() const override {
    return RelayState{mining_relay::enabled(), mining_relay::port(), mining_relay::relay_is_up(),
                      mining_relay::snapshot()};
  }

  std::optional<std::string> served_version() const override {
    auto r = release::fetch_latest();
    if (!r.ok()) return std::nullopt;
    return r.value().version;
  }
  std::string release_check_line() override {
    std::string line;
    release_threads::periodic_release_check([&](std::string l) { line = std::move(l); });
    return line;
  }
  vesk_core::Result<std::string, std::string> fetch_signed_text(std::string_view base,
                                                               std::string_view name) const override {
    return release::fetch_signed_text(std::string(base), name);
  }
  std::string release_base() const override { return release::active_base(); }
  std::string release_ca_file() const override { return build::release_settings().ca_file; }
  void webhook(std::string_view event, std::string_view detail) override { release::vesk_webhook(event, detail); }
  bool just_updated() const override { return launch_env::just_updated(); }

  void persist_sync_mode(std::string_view mode) override { startup_util::persist_sync_mode(mode); }
  std::optional<uint64_t> measured_free(const std::filesystem::path& path) const override {
    return disk_guard::measured_free(path);
  }
  vesk_core::Result<top_core::SharedAnswer, std::string> http_get(
      const std::string& url, std::optional<std::chrono::milliseconds> timeout,
      const std::vector<std::pair<std::string, std::string>>& headers) override {
    return top_core::HTTP().get(url, timeout, headers);
  }
};

}  // namespace

Node& this_node() {
  static HostedNode node;  // stateless: every answer comes from the modules above
  return node;
}

}  // namespace ormek_top::interfaces
