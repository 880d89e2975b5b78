// The status record of one sync session: the driver, the header ingest and the tip
// oracle write it; the views and verbs read whole copies through the session handle.
// A plain record: one mutex (SharedSyncState) guards all of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "vesk_turbo_sync/continuity.hpp"

namespace ormek_top_sync::block_sync {

using SyncInstant = std::chrono::steady_clock::time_point;

struct P2PSyncState {
  std::optional<uint64_t> unservable_height;
  std::string dial_hint;
  std::string last_hash;  // 64 lower-case hex digits of the last header stored as a new row
  std::string status_text;
  vesk_turbo_sync::continuity::BandwidthContinuity continuity;
  std::optional<std::string> verify_break;
  uint64_t spine_break_height = 0;
  std::optional<std::string> spine_break;
  std::optional<SyncInstant> updated_at;
  std::optional<SyncInstant> oracle_at;
  uint64_t network_tip = 0;
  uint64_t synced_to = 0;
  uint64_t dial_failures = 0;
  uint64_t downloaded_to = 0;
  uint64_t stored_to = 0;
  double commit_rate = 0.0;
  uint64_t contiguous_to = 0;
  uint64_t headers_ingested = 0;
  uint64_t base = 0;
  uint64_t verified_to = 0;
  uint64_t spine_headers = 0;
  double spine_rate = 0.0;
  uint64_t oracle_tip = 0;
  uint32_t peers = 0;
  uint32_t mesh_peers = 0;  // always written together with `peers`
  uint32_t wedge_heals = 0;
  bool engine_active = false;
  bool oracle_confirmed = false;
  bool bootstrap_seen_first = false;
  bool bootstrap_seen_second = false;
  bool bulk_mode = false;
  bool chain_reset_pending = false;
  bool recent_only = false;
  bool frontier_stalled = false;

  // Writes both copies of the connected-peer count.
  void set_peers(uint32_t n) {
    peers = n;
    mesh_peers = n;
  }
};

// The record and its mutex, shared by the handle, the worker and the tip oracle.
struct SharedSyncState {
  std::mutex mu;
  P2PSyncState state;
};

}  // namespace ormek_top_sync::block_sync
