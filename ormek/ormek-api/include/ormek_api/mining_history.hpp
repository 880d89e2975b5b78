// The mining-history store: a durable series of the network's hash rate and live miner
// count on a database of its own (vesk-db). One sample a minute goes into the raw tier;
// compaction rolls raw samples older than 48 h into hourly buckets and hourly buckets
// older than 60 days into daily buckets, which stay forever. The history endpoint reads
// windows of the series.
//
// Keys are 9 bytes: tier (0x01 raw, 0x02 hourly, 0x03 daily) then the time in seconds,
// u64 big-endian, so key order is time order within a tier. Values are compact JSON:
// `HistoryPoint` for raw samples, `HistoryAgg` for buckets (shapes/mining.hpp).
//
// Threads: the sampler is the only writer; any number of readers (`query_range`,
// `scan_rollup`) may run beside it. Each engine call is atomic by the engine's locking and
// the store adds no lock for readers. Every pass writes one bucket together with the
// deletion of the rows it absorbed in one batch, so a pass that fails part-way never
// counts a row twice. Writes and `close` are serialised by a writer mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_api/shapes/mining.hpp"
#include "vesk_core/result.hpp"
#include "vesk_db/db.hpp"
#include "vesk_http/http.hpp"

namespace boost::asio {
class io_context;
}

namespace ormek_api {
struct AppState;
}

namespace ormek_api::mining_history {

using shapes::HistoryAgg;
using shapes::HistoryPoint;

inline constexpr uint8_t kTierRaw = 0x01;
inline constexpr uint8_t kTierHourly = 0x02;
inline constexpr uint8_t kTierDaily = 0x03;
inline constexpr size_t kKeySize = 9;  // tier (1) + time (8, big-endian)

inline constexpr uint64_t kRawKeepSecs = 172'800;       // 48 hours raw
inline constexpr uint64_t kHourlyKeepSecs = 5'184'000;  // 60 days hourly
inline constexpr uint64_t kCompactEverySecs = 300;      // one pass per 300 s of sample time

// The store's directory under a node's data directory.
inline constexpr std::string_view kDirName = "mining-history";
// Prefix of a temporary store's directory under the system temporary directory.
inline constexpr std::string_view kEphemeralPrefix = "ormek-mining-history-ephemeral-";

enum class HistoryRange { H24, D7, D30, Y1, All };

// The `range` query text: "7d", "30d", "1y", "all" exactly; anything else is 24h.
HistoryRange parse_range(std::string_view text);

using Key = std::array<uint8_t, kKeySize>;
Key make_key(uint8_t tier, uint64_t secs);

// The stored value forms. Decoding takes members in any order, ignores unnamed members and
// refuses a missing or repeated member, a wrong type, trailing text and a null (non-finite)
// float: such a row does not decode. Pure; thread-safe.
std::string encode_point(const HistoryPoint& p);
std::string encode_agg(const HistoryAgg& a);
std::optional<HistoryPoint> decode_point(std::span<const uint8_t> value);
std::optional<HistoryAgg> decode_agg(std::span<const uint8_t> value);
// The general reader alone (the two above first try a straight reading of the written
// form, with the same results); for tests and fuzzing.
std::optional<HistoryPoint> decode_point_general(std::span<const uint8_t> value);
std::optional<HistoryAgg> decode_agg_general(std::span<const uint8_t> value);

// `delta` merged into `stored`: sums and `n` add, maxima take the larger (a NaN maximum
// gives way to the other).
HistoryAgg merge_agg(const HistoryAgg& stored, const HistoryAgg& delta);
// A bucket's point: hashrate the plain mean, miners the mean rounded half away from zero
// and held within u32 (NaN gives 0); both 0 when `n` is 0.
HistoryPoint bucket_point(uint64_t bucket_time, const HistoryAgg& a);

// Writes one batch (an empty value deletes). The store's default is the engine's
// `batch_put`; fault tests hand in one that fails.
using BatchWriter = std::function<vesk_db::DbResult<void>(const std::vector<std::pair<vesk_core::ByteSpan, vesk_core::ByteSpan>>&)>;

class MiningHistoryStore {
 public:
  // Over an opened database that holds only this store's keys. `ephemeral_dir`, when not
  // empty, is removed by `close` (a temporary store leaves nothing behind at stop).
  explicit MiningHistoryStore(vesk_db::Database db, std::filesystem::path ephemeral_dir = {});
  ~MiningHistoryStore();
  MiningHistoryStore(const MiningHistoryStore&) = delete;
  MiningHistoryStore& operator=(const MiningHistoryStore&) = delete;

  // The durable open on `dir` with the engine's defaults; the engine's error text on failure.
  static vesk_core::Result<std::unique_ptr<MiningHistoryStore>, std::string> open(const std::filesystem::path& dir);
  // A fresh directory "ormek-mining-history-ephemeral-<ns>-<counter>-<pid>" under the
  // system temporary directory; failure: "open ephemeral mining history store: <engine text>".
  static vesk_core::Result<std::unique_ptr<MiningHistoryStore>, std::string> open_ephemeral();

  // Stores one raw sample (a second sample of the same second replaces the first); the
  // first sample after an open, and then one at least 300 s after the last pass start,
  // runs both compaction passes. The engine's error text on failure ("store closed" after
  // `close`).
  vesk_db::DbResult<void> record_sample(uint64_t timestamp, double hashrate, uint32_t miners);

  // The points of a window in ascending time; never fails (rows that do not decode are
  // left out). `now` in seconds since the Unix epoch.
  std::vector<HistoryPoint> query_range(HistoryRange range, uint64_t now) const;
  // Bucket averages of tier 0x02 or 0x03 from `from` on.
  std::vector<HistoryPoint> scan_rollup(uint8_t tier, uint64_t from) const;

  // Reads the bucket, merges `delta` into it (a missing or undecodable bucket counts as
  // empty) and writes it back.
  vesk_db::DbResult<void> merge_into_bucket(uint8_t tier, uint64_t bucket_time, const HistoryAgg& delta);
  // The two passes; each bucket is written with the deletion of its rows in one batch.
  vesk_db::DbResult<void> compact_raw_to_hourly(uint64_t now);
  vesk_db::DbResult<void> compact_hourly_to_daily(uint64_t now);

  // Syncs the log of a durable store; removes a temporary store's directory. Later writes
  // answer "store closed". Idempotent; thread-safe.
  void close();

  uint64_t last_compaction_secs() const { return last_compaction_secs_.load(std::memory_order_relaxed); }
  const std::filesystem::path& dir() const { return db_.dir(); }
  const vesk_db::Database& db() const { return db_; }
  bool ephemeral() const { return !ephemeral_dir_.empty(); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Replaces the batch writer; call before the sampler starts (not synchronised).
  void set_batch_writer(BatchWriter w) { write_batch_ = std::move(w); }

 private:
  // One pass: rows of `from_tier` older than `cutoff` rolled into `to_tier` buckets of
  // `bucket_secs`, bucket by bucket.
  vesk_db::DbResult<void> roll_up(uint8_t from_tier, uint8_t to_tier, uint64_t bucket_secs, uint64_t cutoff);
  vesk_db::DbResult<HistoryAgg> merged_bucket(uint8_t tier, uint64_t bucket_time, const HistoryAgg& delta) const;

  vesk_db::Database db_;
  std::filesystem::path ephemeral_dir_;
  BatchWriter write_batch_;
  std::atomic<uint64_t> last_compaction_secs_{0};
  std::mutex write_mu_;  // record_sample and close; readers never take it
  std::atomic<bool> closed_{false};  // set under write_mu_
};

// What the sampler samples: the summed hash rate of the live rigs and their count, at a
// time in Unix milliseconds (the node wires the mining bridge's stats in).
struct MiningSample {
  double hashrate = 0;
  uint32_t miners = 0;
};
using SampleSource = std::function<MiningSample(uint64_t now_ms)>;
// Whole seconds since the Unix epoch (0 before 1970).
using WallClock = std::function<uint64_t()>;
uint64_t system_unix_secs();

// One tick: reads the clock, samples, records; a failure is written to `err` as
// "⚠ mining history sample failed: <text>". Returns the recorded second.
uint64_t sample_once(const SampleSource& source, MiningHistoryStore& store, const WallClock& clock, std::FILE* err);

// The started sampler; `stop` ends it after the tick in progress (the node lets it run).
class SamplerHandle {
 public:
  struct State;
  explicit SamplerHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void stop() const;

 private:
  std::shared_ptr<State> s_;
};

// A periodic task on `io`: the first tick at once, then one every `every` (a late tick
// fires at once); each tick runs `sample_once`. Ticks never overlap. The task ends when
// stopped or once its store is closed.
SamplerHandle spawn_sampler(boost::asio::io_context& io, SampleSource source, std::shared_ptr<MiningHistoryStore> store,
                            std::chrono::milliseconds every, WallClock clock = system_unix_secs, std::FILE* err = stderr);

// GET /v1/mining/hashrate/history: {"ok":true,"data":{"history":[...]},"ts":N}; a query
// the decoder refuses answers 400 before the store is read. `clock` gives seconds.
vesk_http::Response hashrate_history(const MiningHistoryStore& store, const vesk_http::Request& req,
                                     const WallClock& clock = system_unix_secs);
// The route's handler when `state` holds a store (null: the route stays unmounted, 404).
std::optional<vesk_http::SyncHandler> history_route(std::string_view name, const AppState& state);

}  // namespace ormek_api::mining_history
