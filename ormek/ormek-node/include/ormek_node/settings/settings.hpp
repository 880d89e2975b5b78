// The node's settings: registered with the settings registry (name, rule, default),
// checked once before `start` does anything, and read into one record by the boot.
//
// Strictness: `check_start_settings` refuses every value its rule does not accept (a bad
// number, " 500 " where no trimming is allowed, a flag word such as "yes", text that is
// not UTF-8, a P2P port or signer-thread count of 0) and lists them all; the readers of
// the record keep the lenient meaning (a value that does not parse counts as unset), so a
// caller that skips the check still gets defaults, never a crash.
//
// Thread-safe: registration is idempotent and guarded by the registry; the readers are pure
// functions of the given environment.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ormek_deruvarav/config.hpp"
#include "vesk_core/settings.hpp"

namespace ormek_node::settings {

// Registers every setting the node reads (its own with their rules; names that other
// components own and judge as known text) with the global registry. Idempotent.
void register_node_settings();

// Checks `env` against the registry: prints one "ormek-node: setting NAME=\"value\":
// expected ..." line per refused value and one warning per unknown ORMEK_* name to `err`.
// Returns true when nothing was refused (warnings do not fail the check).
bool check_start_settings(const vesk_core::settings::Env& env, std::FILE* err);

// The settings of the boot, in the order it reads them. Values are already resolved:
// defaults applied, clamps and "0 counts as" rules done.
struct NodeSettings {
  std::optional<uint64_t> genesis_ts;  // Unix seconds; none = the current time at boot
  bool emission_chainwide = false;
  bool emission_adaptive = false;      // on unless unset, exactly "0" or not UTF-8
  uint64_t snapshot_min_gap_secs = 60;
  bool producer = false;
  uint64_t produce_ms = 100;
  std::optional<uint64_t> produce_us;
  uint64_t feed_every = 1;             // 0 counts as 1
  uint64_t produce_grace_ms = 4000;
  uint64_t produce_sync_margin = 8;
  uint64_t produce_sync_wait_s = 20;
  uint64_t snapshot_every = 100'000;
  uint64_t snapshot_every_secs = 600;
  uint64_t txgen = 0;                  // 0 = no generator
  bool search_index = true;
  uint16_t api_port = 0;               // ingest server port; 0 = off
  std::string listen_host = "0.0.0.0";  // ORMEK_LISTEN_HOST: address of the p2p and ingest sockets
  std::optional<std::array<uint8_t, 32>> bridge_admin_wallet;
  std::optional<std::array<uint8_t, 32>> bridge_relayer_wallet;
  std::string bridge_vault_seed = "/root/.config/ormek/bridge-vault.seed";
  std::string bridge_vault_ledger = "/root/.config/ormek/bridge-vault-notes.jsonl";
  std::optional<std::array<uint8_t, 32>> usds_bridge_admin_wallet;
  std::optional<std::array<uint8_t, 32>> usds_bridge_relayer_wallet;
  std::string money_api;               // bind address of the HTTP API; empty = off
  bool mining_gated = false;
  bool rate_adaptive = false;
  std::optional<double> rate_target_finality_ms;
  uint64_t txgen_threads = 1;          // default: logical processors, at least 1
  bool dag = false;
  bool topology_enforce = false;
  uint64_t dag_max_bodies = 32'768;
  bool mint_on_broken_spine = false;
  bool tick_missed_skip = false;       // "skip" (any case) = skip, else burst
  uint64_t shutdown_grace_ms = 15'000;
  // The memory this node may use, when several nodes share a machine; none: the
  // process's ceiling (control group, else physical memory).
  std::optional<uint64_t> memory_bytes;
  std::optional<uint64_t> serve_cache_bytes;
  uint64_t serve_hot_ttl_ms = 750;
  bool mint_profile = false;
  bool frontier_fast = true;
  uint64_t frontier_verify_every = 256;  // 0 counts as 256
  uint64_t serve_full_inflight = 3;
  uint64_t serve_full_per_peer = 1;
  uint64_t fetch_chunk = 1024;         // clamped to 256..=1024
  uint64_t fetch_inflight = 16;
  // What the node holds of all peers' blocks and records at once, in bytes (each peer's
  // share is the p2p budget's, at most this).
  uint64_t held_max_bytes = uint64_t{1} << 30;

  // The produce tick in microseconds: produce_us when set, else produce_ms × 1000
  // (saturating) and at least 200.
  uint64_t produce_tick_us() const;
};

// Reads the record from `env`. `logical_processors` is the default of txgen_threads
// (raised to 1).
NodeSettings read_node_settings(const vesk_core::settings::Env& env, uint64_t logical_processors);
// The same over the process environment and std::thread::hardware_concurrency().
NodeSettings read_node_settings();

// The braid's parameters from the twelve ORMEK_DAG_* settings (the braid reads no
// environment itself). Never fails. Integers: surrounding Unicode white space ignored, an
// optional leading "+", anything else (empty, negative, out of range, not UTF-8) gives
// the default (unset for the optional ones; GHOSTDAG_K also when above 32 bits). The
// flags are not trimmed: CERT_FORK_CHOICE is on only for exactly "1", DEPTH_FINALITY is
// off only for exactly "0".
ormek_deruvarav::BraidConfig read_braid_config(const vesk_core::settings::Env& env);
// The same over the process environment at the time of the call: a braid keeps the copy
// it was made with, so a changed environment only affects braids made afterwards.
ormek_deruvarav::BraidConfig read_braid_config();

// The parse rules, exposed for the settings read outside the boot (the same meaning
// everywhere). Each takes the raw value, nullopt when unset.
bool flag_1_true(const std::optional<std::string>& v);   // "1" or "true" (any case)
bool flag_1(const std::optional<std::string>& v);        // exactly "1"
bool not_0(const std::optional<std::string>& v);         // off only for "0"
bool not_0_false(const std::optional<std::string>& v);   // off for "0" or "false" (any case)
std::optional<uint64_t> parse_u64(const std::optional<std::string>& v);       // no blanks
std::optional<uint64_t> parse_u64_trim(const std::optional<std::string>& v);  // blanks trimmed
std::optional<uint16_t> parse_u16(const std::optional<std::string>& v);
std::optional<std::array<uint8_t, 32>> parse_hex32(const std::optional<std::string>& v, bool allow_0x);

}  // namespace ormek_node::settings
