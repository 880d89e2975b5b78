// A host for the views', the web surface's and the assistant's tests: a snapshot, settings
// and answers they set, the requests it got. Its GETs are real ones on the dashboard's plain
// client (the tests' stand-in servers answer them). ScopedFakeHostedNode puts one in the
// installed host's place for its lifetime; InstalledFakeHostedNode is the host a test
// binary installs once, as the executable installs the real one.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ormek_top_base/http.hpp"
#include "ormek_top_host/node.hpp"
#include "ormek_top_host/plain_settings.hpp"
#include "vesk_core/env.hpp"

namespace ormek_top::testing {

class FakeHostedNode final : public interfaces::Node {
 public:
  interfaces::NodeSnapshot state;
  std::optional<std::string> summary;
  std::map<uint64_t, std::array<uint8_t, 32>> settled_hashes;
  bool hosted = false;
  std::string api_base;
  std::optional<std::string> caught_up;
  // Settings the test set; the environment's for the rest.
  std::map<std::string, std::string, std::less<>> settings;
  std::string engine_url = std::string(top_core::kPublicSiteBase);
  std::optional<std::string> wallet_node;
  std::optional<std::array<uint8_t, 32>> seed;
  std::optional<std::array<uint8_t, 32>> public_key;
  interfaces::RelayState relay_state;
  std::optional<std::string> served;
  std::string check_line = "AUTO-CHECK:";
  std::map<std::string, std::string, std::less<>> signed_texts;  // "base/name" -> text
  std::string base;
  std::string ca_file;
  bool updated = false;
  std::optional<uint64_t> free_bytes;

  // What it was asked.
  uint64_t raised = 0;
  int resyncs = 0;
  std::vector<std::pair<std::string, std::string>> webhooks;
  std::vector<std::string> sync_modes;

  interfaces::NodeSnapshot snapshot() const override { return state; }
  std::optional<std::string> line() const override { return summary; }
  uint64_t settled_top() const override { return settled_hashes.empty() ? 0 : settled_hashes.rbegin()->first; }
  std::optional<std::array<uint8_t, 32>> settled_hash_at(uint64_t height) const override {
    auto it = settled_hashes.find(height);
    if (it == settled_hashes.end()) return std::nullopt;
    return it->second;
  }
  void raise_net_tip(uint64_t height) override {
    if (height > raised) raised = height;
  }
  void request_resync() override { ++resyncs; }
  bool hosting() const override { return hosted; }
  std::string api() const override { return api_base; }
  std::optional<std::string> caught_up_api() const override { return caught_up; }

  std::optional<std::string> setting(std::string_view name) const override {
    if (auto it = settings.find(name); it != settings.end()) return it->second;
    return vesk_core::env_get(std::string(name).c_str());
  }
  std::string engine_node_url() const override { return engine_url; }
  std::string wallet_read_url(std::string_view fallback) const override {
    return wallet_node.value_or(std::string(fallback));
  }
  std::optional<std::array<uint8_t, 32>> miner_seed() const override { return seed; }
  std::optional<std::array<uint8_t, 32>> miner_public_key() const override { return public_key; }

  interfaces::RelayState relay() const override { return relay_state; }

  std::optional<std::string> served_version() const override { return served; }
  std::string release_check_line() override { return check_line; }
  vesk_core::Result<std::string, std::string> fetch_signed_text(std::string_view b,
                                                               std::string_view name) const override {
    auto it = signed_texts.find(std::string(b) + "/" + std::string(name));
    if (it == signed_texts.end()) return vesk_core::Err(std::string("not signed: ") + std::string(name));
    return it->second;
  }
  std::string release_base() const override { return base; }
  std::string release_ca_file() const override { return ca_file; }
  void webhook(std::string_view event, std::string_view detail) override {
    std::lock_guard lk(mu_);
    webhooks.emplace_back(event, detail);
  }
  bool just_updated() const override { return updated; }

  void persist_sync_mode(std::string_view mode) override {
    std::lock_guard lk(mu_);
    sync_modes.emplace_back(mode);
  }
  std::optional<uint64_t> measured_free(const std::filesystem::path&) const override { return free_bytes; }
  vesk_core::Result<top_core::SharedAnswer, std::string> http_get(
      const std::string& url, std::optional<std::chrono::milliseconds> timeout,
      const std::vector<std::pair<std::string, std::string>>& headers) override {
    HttpSession session(std::chrono::seconds(30), top_user_agent());
    auto r = session.get(url, timeout, headers);
    if (!r.ok()) return vesk_core::Err(std::move(r).error());
    return top_core::SharedAnswer{r.value().status, std::move(r.value().body)};
  }

 private:
  std::mutex mu_;
};

class ScopedFakeHostedNode {
 public:
  explicit ScopedFakeHostedNode(FakeHostedNode& fake) { interfaces::use_node_for_tests(&fake); }
  ~ScopedFakeHostedNode() { interfaces::use_node_for_tests(nullptr); }
  ScopedFakeHostedNode(const ScopedFakeHostedNode&) = delete;
  ScopedFakeHostedNode& operator=(const ScopedFakeHostedNode&) = delete;
};

// The fake a test binary installs in place of the process's host (fake_node_installed.cpp
// beside its tests): nothing hosted, no relay, the environment's settings.
inline FakeHostedNode& installed_fake_node() {
  static FakeHostedNode fake;
  return fake;
}

}  // namespace ormek_top::testing
