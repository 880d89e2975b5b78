// The dashboard sync's ledger of download ranges: which ranges of `chunk` heights are
// claimed from a peer, fetched or verified, and two watermarks (fetched_to, verified_to).
// Fetched ranges and the watermarks are durable in the block store's database (keys.hpp);
// claims are not. Every change is mirrored into the process-wide TELEMETRY record, which
// the queues view reads through live_telemetry() without touching a store.
//
// Threads: a SyncStore is shared by the driver's tasks (one std::shared_ptr); every
// method may be called concurrently. A mutation changes the table under the write lock,
// releases it, then persists under the read lock and mirrors; the store's lock and
// TELEMETRY's are never held together. Storage errors are dropped: the table stays
// authoritative and the next persist writes the current value again. No method throws
// except on memory exhaustion.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk_db/db.hpp"

namespace ormek_sync {

// Wall-clock milliseconds since the Unix epoch (0 before 1970).
using WallClock = std::function<uint64_t()>;
uint64_t system_wall_ms();

struct Claimed {
  std::string peer;
  uint64_t at_ms = 0;
  uint8_t attempts = 0;  // note_peer calls, held at 255
  bool operator==(const Claimed&) const = default;
};
struct Fetched {
  uint64_t at_ms = 0;
  bool operator==(const Fetched&) const = default;
};
struct Verified {
  bool operator==(const Verified&) const = default;
};
using RangeState = std::variant<Claimed, Fetched, Verified>;

struct RangeRow {
  RangeState state;
  uint64_t start = 0;
  uint64_t end = 0;     // start + chunk, saturating
  uint64_t age_ms = 0;  // 0 for Verified
};

struct Telemetry {
  std::vector<RangeRow> rows;  // ascending start
  uint64_t chunk = 0;
  uint64_t fetched_to = 0;
  uint64_t verified_to = 0;
  uint64_t fetched_blocks = 0;
  double blocks_per_sec = 0.0;  // NaN in the first 250 ms after some blocks
};

class SyncStore {
 public:
  // Empty table, watermarks 0, chunk = max(chunk, 1). Touches neither `db` nor TELEMETRY.
  SyncStore(uint64_t chunk, std::optional<vesk_db::Database> db, WallClock clock = system_wall_ms);
  static SyncStore with_db(uint64_t chunk, std::optional<vesk_db::Database> db);
  SyncStore(const SyncStore&) = delete;
  SyncStore& operator=(const SyncStore&) = delete;

  // Restores the watermarks (from a 16-byte value only) and, for each of `starts` whose
  // range key holds any value, a Fetched range. Returns that count and mirrors; without a
  // database returns 0 and does not mirror. No prefix scan: the caller names the starts.
  size_t load(std::span<const uint64_t> starts);

  // Claims an untracked start for `peer`; false (and no change) when it is tracked.
  bool claim(uint64_t start, std::string_view peer);
  // A claim's first note replaces its peer name; every note counts an attempt.
  void note_peer(uint64_t start, std::string_view peer);
  // `start` becomes Fetched whatever it was; fetched_to rises to start + min(chunk, n).
  void mark_fetched_n(uint64_t start, uint64_t n, uint64_t blocks);
  // Drops a claim; a fetched or verified range stays. Always persists and mirrors.
  void release(uint64_t start);
  // Drops `start` in any state; whether it was tracked.
  bool retry_range(uint64_t start);
  // Drops every claim at least `timeout_ms` old; their starts, ascending. Not durable.
  std::vector<uint64_t> sweep_timeouts(uint64_t timeout_ms);
  // Raises verified_to and drops every range ending at or below it (their keys stay).
  void mark_verified_to(uint64_t height);
  // Drops every range starting below `height`; nothing durable changes.
  void retain_from(uint64_t height);
  // Drops every range; watermarks, counters and durable keys stay.
  void clear_ranges();

  size_t outstanding() const;  // Claimed or Fetched
  bool may_fetch(size_t limit) const { return outstanding() < limit; }
  size_t tracked() const;
  Telemetry snapshot() const;

  // The durable writers; nothing without a database; storage errors dropped.
  void persist_range(uint64_t start);
  void persist_watermarks();
  // snapshot() into TELEMETRY.
  void mirror() const;

  uint64_t chunk() const { return chunk_; }
  uint64_t fetched_to() const;
  uint64_t verified_to() const;
  uint64_t fetched_blocks() const { return fetched_blocks_.load(std::memory_order_relaxed); }
  std::optional<RangeState> state_of(uint64_t start) const;

  // Pause point of the test builds (ORMEK_SYNC_TEST_HOOKS): called by a mutation after it
  // released the write lock and before it persists, with the start (or height) it changed,
  // so a test can run another mutation in between. Set it before sharing the store.
  void set_test_hook(std::function<void(uint64_t)> hook) { test_hook_ = std::move(hook); }

 private:
  void after_change(uint64_t start) const;

  uint64_t end_of(uint64_t start) const;

  mutable std::shared_mutex mu_;
  std::map<uint64_t, RangeState> ranges_;  // guarded by mu_
  uint64_t fetched_to_ = 0;                // guarded by mu_
  uint64_t verified_to_ = 0;               // guarded by mu_
  const uint64_t chunk_;
  std::optional<vesk_db::Database> db_;  // set at construction only
  const WallClock clock_;
  std::atomic<uint64_t> fetched_blocks_{0};
  const uint64_t started_ms_;
  std::function<void(uint64_t)> test_hook_;
};

// The process-wide telemetry record: created on first use, empty until a store mirrors;
// the last store to mirror wins. Thread-safe.
struct TelemetryRecord {
  void replace(Telemetry t) const;
  Telemetry copy() const;
};
inline constexpr TelemetryRecord TELEMETRY{};

// A copy of TELEMETRY with every row's age recomputed against the wall clock now.
Telemetry live_telemetry();
Telemetry live_telemetry_at(uint64_t now_ms);

}  // namespace ormek_sync
