/*
 * Keeps the ledger in an ordered map and carries changes outward from it. A mutation alters the
 * map under the write lock and releases it; what must survive a restart is then persisted, and a
 * snapshot is mirrored into one process-wide cell for readers. The persist functions take no new
 * value but reread the table, so when two mutations overlap, the write that comes last still
 * stores what the table holds at that time.
 */
#include "ormek_sync/sync_store.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "ormek_sync/keys.hpp"

namespace ormek_sync {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// A wall clock can be set back. A stamp later than `now` then counts as age 0 instead of wrapping
// to a huge number that would time out a fresh claim.
uint64_t age(uint64_t now, uint64_t at) { return now >= at ? now - at : 0; }

vesk_core::ByteSpan as_span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

uint64_t row_age(const RangeState& st, uint64_t now) {
  if (const auto* c = std::get_if<Claimed>(&st)) return age(now, c->at_ms);
  if (const auto* f = std::get_if<Fetched>(&st)) return age(now, f->at_ms);
  return 0;
}

}  // namespace

uint64_t system_wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Members initialise in declaration order, so clock_ is ready when started_ms_ calls it. An empty
// `clock` is replaced because calling an empty std::function throws.
SyncStore::SyncStore(uint64_t chunk, std::optional<vesk_db::Database> db, WallClock clock)
    : chunk_(std::max<uint64_t>(chunk, 1)),
      db_(std::move(db)),
      clock_(clock ? std::move(clock) : WallClock(system_wall_ms)),
      started_ms_(clock_()) {}

SyncStore SyncStore::with_db(uint64_t chunk, std::optional<vesk_db::Database> db) {
  // The class can be neither copied nor moved; returning the temporary directly builds it in place
  // in the caller's object.
  return SyncStore(chunk, std::move(db));
}

uint64_t SyncStore::end_of(uint64_t start) const { return sat_add(start, chunk_); }

void SyncStore::after_change([[maybe_unused]] uint64_t start) const {
#ifdef ORMEK_SYNC_TEST_HOOKS
  if (test_hook_) test_hook_(start);
#endif
}

// Reads the database before taking the lock and applies the results in one locked step, so other
// threads do not wait on these reads and see the watermarks and ranges arrive together.
size_t SyncStore::load(std::span<const uint64_t> starts) {
  if (!db_) return 0;
  std::optional<std::pair<uint64_t, uint64_t>> marks;
  const auto wm = db_->get(as_span(kWatermarksKey));
  if (wm.ok() && wm->has_value()) marks = decode_watermarks(**wm);
  std::vector<uint64_t> found;
  for (uint64_t start : starts) {
    const auto key = range_key(start);
    const auto v = db_->get(vesk_core::ByteSpan(key.data(), key.size()));
    if (v.ok() && v->has_value()) found.push_back(start);
  }
  const uint64_t now = clock_();
  {
    std::unique_lock lk(mu_);
    if (marks) {
      fetched_to_ = marks->first;
      verified_to_ = marks->second;
    }
    // No fetch time is stored, so a restored range's age starts at the load. The assignment also
    // replaces a claim held on that start.
    for (uint64_t start : found) ranges_[start] = Fetched{now};
  }
  mirror();
  return found.size();
}

bool SyncStore::claim(uint64_t start, std::string_view peer) {
  const uint64_t now = clock_();
  {
    std::unique_lock lk(mu_);
    // emplace leaves an existing entry alone, so test and insert are one step, and of several
    // threads claiming an untracked start one gets true.
    if (!ranges_.emplace(start, Claimed{std::string(peer), now, 0}).second) return false;
  }
  after_change(start);
  // The start is now Claimed, so this deletes any key left from an earlier session, which a later
  // load() would take for a fetched range.
  persist_range(start);
  mirror();
  return true;
}

void SyncStore::note_peer(uint64_t start, std::string_view peer) {
  {
    std::unique_lock lk(mu_);
    auto it = ranges_.find(start);
    if (it == ranges_.end()) return;
    auto* c = std::get_if<Claimed>(&it->second);
    if (!c) return;
    // claim() stores 0 attempts, so 0 means that no peer has been noted yet. The count stops at
    // 255 because a wrap to 0 would let a later note replace the name.
    if (c->attempts == 0) c->peer = std::string(peer);
    if (c->attempts < std::numeric_limits<uint8_t>::max()) ++c->attempts;
  }
  mirror();
}

void SyncStore::mark_fetched_n(uint64_t start, uint64_t n, uint64_t blocks) {
  const uint64_t now = clock_();
  {
    std::unique_lock lk(mu_);
    ranges_[start] = Fetched{now};
    fetched_to_ = std::max(fetched_to_, sat_add(start, std::min(chunk_, n)));
  }
  fetched_blocks_.fetch_add(blocks, std::memory_order_relaxed);
  after_change(start);
  persist_range(start);
  persist_watermarks();
  mirror();
}

void SyncStore::release(uint64_t start) {
  {
    std::unique_lock lk(mu_);
    auto it = ranges_.find(start);
    if (it != ranges_.end() && std::holds_alternative<Claimed>(it->second)) ranges_.erase(it);
  }
  after_change(start);
  // Runs even if nothing was erased: a range still Fetched gets its key written again, any other
  // start gets its key deleted.
  persist_range(start);
  mirror();
}

bool SyncStore::retry_range(uint64_t start) {
  {
    std::unique_lock lk(mu_);
    if (ranges_.erase(start) == 0) return false;
  }
  after_change(start);
  persist_range(start);
  mirror();
  return true;
}

std::vector<uint64_t> SyncStore::sweep_timeouts(uint64_t timeout_ms) {
  const uint64_t now = clock_();
  std::vector<uint64_t> gone;
  {
    std::unique_lock lk(mu_);
    for (auto it = ranges_.begin(); it != ranges_.end();) {
      const auto* c = std::get_if<Claimed>(&it->second);
      if (c && age(now, c->at_ms) >= timeout_ms) {
        gone.push_back(it->first);
        it = ranges_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!gone.empty()) mirror();
  return gone;
}

void SyncStore::mark_verified_to(uint64_t height) {
  {
    std::unique_lock lk(mu_);
    if (height <= verified_to_) return;
    verified_to_ = height;
    // Ranges wholly at or below the watermark pass through Verified and leave in this one
    // locked step, so no reader sees them; their durable keys are left behind.
    for (auto it = ranges_.begin(); it != ranges_.end() && it->first <= height;) {
      if (end_of(it->first) <= height) {
        it->second = Verified{};
        it = ranges_.erase(it);
      } else {
        ++it;
      }
    }
  }
  after_change(height);
  persist_watermarks();
  mirror();
}

void SyncStore::retain_from(uint64_t height) {
  {
    std::unique_lock lk(mu_);
    // lower_bound gives the first start not below `height`: a range starting exactly there stays,
    // one that straddles it is dropped whole.
    ranges_.erase(ranges_.begin(), ranges_.lower_bound(height));
  }
  mirror();
}

void SyncStore::clear_ranges() {
  {
    std::unique_lock lk(mu_);
    ranges_.clear();
  }
  mirror();
}

size_t SyncStore::outstanding() const {
  std::shared_lock lk(mu_);
  size_t n = 0;
  for (const auto& [_, st] : ranges_) n += std::holds_alternative<Verified>(st) ? 0 : 1;
  return n;
}

size_t SyncStore::tracked() const {
  std::shared_lock lk(mu_);
  return ranges_.size();
}

uint64_t SyncStore::fetched_to() const {
  std::shared_lock lk(mu_);
  return fetched_to_;
}

uint64_t SyncStore::verified_to() const {
  std::shared_lock lk(mu_);
  return verified_to_;
}

std::optional<RangeState> SyncStore::state_of(uint64_t start) const {
  std::shared_lock lk(mu_);
  auto it = ranges_.find(start);
  if (it == ranges_.end()) return std::nullopt;
  return it->second;
}

Telemetry SyncStore::snapshot() const {
  const uint64_t now = clock_();
  Telemetry t;
  {
    std::shared_lock lk(mu_);
    t.rows.reserve(ranges_.size());
    for (const auto& [start, st] : ranges_) t.rows.push_back(RangeRow{st, start, end_of(start), row_age(st, now)});
    t.fetched_to = fetched_to_;
    t.verified_to = verified_to_;
  }
  t.chunk = chunk_;
  t.fetched_blocks = fetched_blocks();
  if (t.fetched_blocks == 0) {
    t.blocks_per_sec = 0.0;
  } else {
    // A clock set back gives elapsed 0, which the 250 ms test turns into NaN before it could
    // become a division by zero.
    const uint64_t elapsed = age(now, started_ms_);
    t.blocks_per_sec = elapsed < 250 ? std::numeric_limits<double>::quiet_NaN()
                                     : static_cast<double>(t.fetched_blocks) / (static_cast<double>(elapsed) / 1000.0);
  }
  return t;
}

void SyncStore::persist_range(uint64_t start) {
  if (!db_) return;
  const auto key = range_key(start);
  const vesk_core::ByteSpan k(key.data(), key.size());
  // Held across the write as well as the lookup, so the table cannot change in between and an
  // older state cannot overwrite a newer one on disk.
  std::shared_lock lk(mu_);
  auto it = ranges_.find(start);
  if (it != ranges_.end() && std::holds_alternative<Fetched>(it->second)) {
    static constexpr uint8_t mark[1] = {kFetchedMark};
    (void)db_->put(k, vesk_core::ByteSpan(mark, 1));
  } else {
    (void)db_->del(k);
  }
}

void SyncStore::persist_watermarks() {
  if (!db_) return;
  std::shared_lock lk(mu_);
  const auto v = encode_watermarks(fetched_to_, verified_to_);
  (void)db_->put(as_span(kWatermarksKey), vesk_core::ByteSpan(v.data(), v.size()));
}

void SyncStore::mirror() const { TELEMETRY.replace(snapshot()); }

namespace {

struct TelemetryCell {
  std::shared_mutex mu;
  Telemetry value;
};

TelemetryCell& cell() {
  static TelemetryCell* c = new TelemetryCell;  // outlives every static destructor that mirrors
  return *c;
}

}  // namespace

void TelemetryRecord::replace(Telemetry t) const {
  auto& c = cell();
  std::unique_lock lk(c.mu);
  // The old record moves into `t`, which is destroyed after `lk`, so its rows are freed outside
  // the lock.
  std::swap(c.value, t);
}

Telemetry TelemetryRecord::copy() const {
  auto& c = cell();
  std::shared_lock lk(c.mu);
  return c.value;
}

Telemetry live_telemetry() { return live_telemetry_at(system_wall_ms()); }

Telemetry live_telemetry_at(uint64_t now_ms) {
  Telemetry t = TELEMETRY.copy();
  // Mirrored ages stand still between mirrors, but each state keeps its own time stamp, from which
  // the age is worked out again.
  for (auto& row : t.rows) row.age_ms = row_age(row.state, now_ms);
  return t;
}

}  // namespace ormek_sync
