// The chain inspection verbs on the dashboard's own block store: `hash-at <H>…`,
// `verify-chain [--json]` and `full-sync [--target H] [--timeout S] [--recent]`. Each opens
// the store through the dashboard's open sequence (markers, one-time heal, the store's lock,
// the fallback stores while another process holds it), runs on the main thread and ends the
// process with its own exit code.
// The pieces below are the verbs' rules and texts, apart from the store and the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_top_sync/block_sync/sync_state.hpp"
#include "ormek_top_sync/chain_verify.hpp"

namespace ormek_top::chain_verbs {

// Digits only, with one optional leading "+", within 64 bits; none otherwise.
std::optional<uint64_t> parse_height(std::string_view text);
// Every argument after args[0] that parses as a height, in order, duplicates kept.
std::vector<uint64_t> hash_at_heights(const std::vector<std::string>& args);
bool wants_json(const std::vector<std::string>& args);

struct FullSyncOptions {
  std::optional<uint64_t> target;
  uint64_t timeout_secs = 1800;
  bool recent = false;
  // Without a pinned target the run ends at the first network tip it learnt, less this
  // many blocks: the newest blocks are final (and served) only this deep below a tip.
  uint64_t final_depth = 0;
};
// `recent_env`: ORMEK_SYNC_RECENT's value when set and valid text.
FullSyncOptions full_sync_options(const std::vector<std::string>& args, std::optional<std::string_view> recent_env);

// The report's break, except a Missing break at or above the synced watermark.
std::optional<std::pair<uint64_t, std::string>> effective_break(const ormek_top_sync::chain_verify::VerifyReport& r,
                                                                uint64_t synced);
// The one JSON line of `verify-chain --json`, line end included.
std::string verify_json(const ormek_top_sync::chain_verify::VerifyReport& r, uint64_t synced, uint64_t ms);
// The plain report; `origin` is "to genesis" or "from h={}".
std::string verify_plain(std::string_view path, const ormek_top_sync::chain_verify::VerifyReport& r, uint64_t synced,
                         uint64_t ms, std::string_view origin);

// The header `full-sync` prints before it starts the session.
std::string full_sync_banner(std::string_view path, const FullSyncOptions& o);

// One turn of the `full-sync` loop over a polled state.
struct SyncTurn {
  std::string out;  // to standard output
  std::string err;  // to standard error
  std::optional<int> exit;
  bool progress = false;  // a progress line was printed (its clock restarts)
};
// The tip an unpinned run is for, given the one it holds (`latched`, 0: none yet): the
// first network tip a peer has told of. Until a peer is connected and the tip is past the
// store's own base (the engine's tip before any peer reports; at most 1 on a new store),
// none: a run latched to that placeholder would wait for a target it can never reach.
uint64_t full_sync_started_for(uint64_t latched, const ormek_top_sync::block_sync::P2PSyncState& s);
// `started_for`: the first network tip the run learnt (0: none yet); the target when none
// is pinned, so a live chain's moving tip does not keep the run going.
SyncTurn full_sync_turn(const ormek_top_sync::block_sync::P2PSyncState& s, const FullSyncOptions& o,
                        std::chrono::steady_clock::duration since_start, bool progress_due, std::string_view origin,
                        uint64_t started_for = 0);

// The verbs; each ends the process.
[[noreturn]] void hash_at(const std::vector<std::string>& args);
[[noreturn]] void verify_chain(const std::vector<std::string>& args);
[[noreturn]] void full_sync(const std::vector<std::string>& args);

}  // namespace ormek_top::chain_verbs
