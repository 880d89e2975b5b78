// The host as the views, the web surface and the assistant see it: one copy of the hosted
// node's status record and what they ask of it, the host's settings that read the node, the
// relay or the settings overlay, the mining relay's counters, the release channel, the disk
// and the shared HTTP client. Plain methods, plain values (node_values.hpp).
//
// Header-only: they reach the host through this and link none of it, so a view or a page
// is tried against a fake node and builds apart from the hosted node, the self-update and
// the relay. The executable installs this process's host (ormek_top_host/this_node.hpp)
// before it starts anything that asks. Every method may be called from any thread; the
// blocking ones say so.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_top_host/node_values.hpp"
#include "vesk_core/result.hpp"

namespace ormek_top::interfaces {

class Node {
 public:
  virtual ~Node() = default;

  // The hosted node's status record (own_node::status).
  virtual NodeSnapshot snapshot() const = 0;
  // The one-line summary of the hosted node, none while it is not hosted.
  virtual std::optional<std::string> line() const = 0;
  // The highest settled block kept, and a kept block's hash.
  virtual uint64_t settled_top() const = 0;
  virtual std::optional<std::array<uint8_t, 32>> settled_hash_at(uint64_t height) const = 0;
  // A network tip seen elsewhere; the record keeps the highest.
  virtual void raise_net_tip(uint64_t height) = 0;
  // Asks the supervisor to set the chain data aside and sync from block 0.
  virtual void request_resync() = 0;
  // Whether this process hosts a node now (own_node::hosting).
  virtual bool hosting() const = 0;
  // The hosted node's API base, "" when none is named (own_node::api).
  virtual std::string api() const = 0;
  // The hosted node's API base while it is live and caught up (own_node::caught_up_api).
  virtual std::optional<std::string> caught_up_api() const = 0;

  // A setting: the settings overlay's value, else the environment's (env_overlay::get).
  virtual std::optional<std::string> setting(std::string_view name) const = 0;
  // The mining engine's node (top_core::engine_node_url).
  virtual std::string engine_node_url() const = 0;
  // The node the wallet reads from, `fallback` when none is named (top_core::wallet_read_url).
  virtual std::string wallet_read_url(std::string_view fallback) const = 0;
  // The mining seed (top_core::miner_seed); the caller wipes it.
  virtual std::optional<std::array<uint8_t, 32>> miner_seed() const = 0;
  // The Ed25519 public key of the mining seed (top_core::miner_keypair).
  virtual std::optional<std::array<uint8_t, 32>> miner_public_key() const = 0;

  // The mining relay's switch, port, readiness and counters (mining_relay::).
  virtual RelayState relay() const = 0;

  // The version the release channel serves, none when its manifest could not be had or
  // did not verify (release::fetch_latest); blocks for seconds.
  virtual std::optional<std::string> served_version() const = 0;
  // The automatic release check's one line ("AUTO-CHECK:..." or "AUTO-CHECK-ERR:...",
  // release_threads::periodic_release_check); blocks for seconds.
  virtual std::string release_check_line() = 0;
  // A file of the release base, only when the pinned release key vouches for it
  // (release::fetch_signed_text); blocks for seconds.
  virtual vesk_core::Result<std::string, std::string> fetch_signed_text(std::string_view base,
                                                                       std::string_view name) const = 0;
  // The release base whose manifest last verified (release::active_base).
  virtual std::string release_base() const = 0;
  // The authority a test build trusts for its own HTTPS hosts, else "" (release settings).
  virtual std::string release_ca_file() const = 0;
  // The event webhook (release::vesk_webhook): a detached post, never blocks.
  virtual void webhook(std::string_view event, std::string_view detail) = 0;
  // Whether this launch follows an update (launch_env::just_updated).
  virtual bool just_updated() const = 0;

  // Writes the sync-mode file (startup_util::persist_sync_mode).
  virtual void persist_sync_mode(std::string_view mode) = 0;
  // Free bytes at `path`, or the test stand-in's (disk_guard::measured_free).
  virtual std::optional<uint64_t> measured_free(const std::filesystem::path& path) const = 0;
  // A GET on the dashboard's shared client (top_core::HTTP); transport failures are text.
  virtual vesk_core::Result<top_core::SharedAnswer, std::string> http_get(
      const std::string& url, std::optional<std::chrono::milliseconds> timeout,
      const std::vector<std::pair<std::string, std::string>>& headers) = 0;
};

namespace node_detail {
inline std::atomic<Node*> installed{nullptr};
inline std::atomic<Node*> fake{nullptr};
}  // namespace node_detail

// Makes `real` the host in use for the rest of the process (the executable's wiring).
inline void install_node(Node& real) { node_detail::installed.store(&real, std::memory_order_release); }

// Puts `fake` in the installed host's place (nullptr: the installed one again). Tests only;
// the caller keeps `fake` alive while it is in place.
inline void use_node_for_tests(Node* fake) { node_detail::fake.store(fake, std::memory_order_release); }

// The host in use: a test's fake while one is in place, else the installed one. Asking
// before anything was installed is a wiring fault: the process ends rather than answer for
// a node it does not have.
inline Node& node() {
  if (Node* f = node_detail::fake.load(std::memory_order_acquire)) return *f;
  if (Node* n = node_detail::installed.load(std::memory_order_acquire)) return *n;
  std::fputs("ormek-top: the hosted node was asked for before one was installed\n", stderr);
  std::abort();
}

}  // namespace ormek_top::interfaces
