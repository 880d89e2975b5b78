// The block store: rows by hash text, the height index, the watermarks and the guarded
// writes, on one vesk-db database of its own directory.
//
// Key space (raw byte order): 0x01 + u64 big-endian height -> hash text (the index);
// 0x02 'B' best marker (u64 BE height + hash text), 'S' synced (u64 BE), 'A' fold anchor
// (u64 BE height + 32 raw hash bytes), 'V' verified (u64 BE), 'G' genesis text; every
// 'M' index-migration progress (the key of the last row whose index entry is written);
// 0x03 + u32 BE length + genesis text + u64 BE height: the height index of an earlier
// chain, moved aside when the genesis changed; every other key is a block row (row.hpp)
// or a header-only JSON row of the legacy import.
//
// A BlockStore is a plain record owned by one thread at a time; mutating operations need
// exclusive access. The engine handle is thread-safe; clones of it may serve other threads.
// Watermark writes drop engine errors and keep the in-memory value.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <span>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <type_traits>
#include <utility>
#include <vector>

#include "ormek_block_store/reader.hpp"
#include "ormek_block_store/row.hpp"
#include "vesk_db/db.hpp"

namespace ormek_block_store {

using Logger = std::shared_ptr<const std::function<void(std::string_view)>>;
// A logger that discards every line (what the open installs).
Logger noop_logger();

using HeightKey = std::array<uint8_t, 9>;
HeightKey height_key(uint64_t height) noexcept;

inline constexpr std::array<uint8_t, 2> kBestKey = {0x02, 'B'};
inline constexpr std::array<uint8_t, 2> kSyncedKey = {0x02, 'S'};
inline constexpr std::array<uint8_t, 2> kAnchorKey = {0x02, 'A'};
inline constexpr std::array<uint8_t, 2> kVerifiedKey = {0x02, 'V'};
inline constexpr std::array<uint8_t, 2> kGenesisKey = {0x02, 'G'};
inline constexpr std::array<uint8_t, 2> kMigrateKey = {0x02, 'M'};

// Key of height `height` in the index moved aside under `genesis`.
Bytes aside_height_key(std::string_view genesis, uint64_t height);

// The hash text the legacy import gives a block whose hash was not 64 hex digits; an index
// value of this form names no block and is no conflict for a block at its height.
std::string legacy_fallback_hash(uint64_t height);
bool is_legacy_fallback(std::string_view text, uint64_t height) noexcept;

inline constexpr size_t kLinkCacheCapacity = 131072;
inline constexpr uint64_t kRollbackTail = 70000;
inline constexpr uint64_t kBulkLoadWalBytes = uint64_t{256} << 20;
inline constexpr uint64_t kNormalWalBytes = uint64_t{64} << 20;
inline constexpr size_t kMaxEncodeWorkers = 16;

// The store's switches: off when unset, not valid UTF-8, "0" or "false" in any ASCII
// case; every other value (empty, "no", "off" included) is on.
bool store_switch_value(std::optional<std::string_view> value) noexcept;
bool store_switch(const char* name);

// Recently written height -> hash text pairs (batch and bulk writes only).
struct LinkCache {
  std::map<uint64_t, std::string> map;
  size_t capacity = kLinkCacheCapacity;
  bool enabled = false;

  void record(uint64_t height, std::string_view hash);
  std::optional<std::string_view> find(uint64_t height) const;
};

struct FoldAnchor {
  uint64_t height = 0;
  vesk_core::Hash32 hash{};
  bool operator==(const FoldAnchor&) const = default;
};

// Workers the batch encoder runs for `n` headers with `processors` reported (0: none).
size_t encode_workers_for(size_t n, size_t processors) noexcept;

// One encoded header of a batch.
struct BatchEntry {
  uint64_t height = 0;
  std::string hash;
  std::string parent;
  Bytes row;
};

// Distinct heights of entries sorted by height that `cache` cannot answer.
std::vector<uint64_t> heights_to_read(const std::vector<BatchEntry>& sorted, const LinkCache& cache);

// Counters and timings of a window scan, for the verifier's log line.
struct WindowScanStats {
  uint64_t heights = 0;   // the unbroken indexed run from `from`; the number of slots
  uint64_t index_ms = 0;
  uint64_t scan_ms = 0;
  uint64_t ssts = 0;
  uint64_t vanished = 0;
  uint64_t pairs = 0;
  uint64_t wanted = 0;
};

// Runs fn(0..n-1) on the data-parallel pool.
void parallel_for_index(size_t n, const std::function<void(size_t)>& fn);

// The allocator of vectors made by make_on_pool: while that resize runs on this thread,
// value-initialising an element is left to it; every other construction is the usual one.
template <class U>
struct PoolMadeAllocator : std::allocator<U> {
  PoolMadeAllocator() = default;
  template <class V>
  PoolMadeAllocator(const PoolMadeAllocator<V>&) noexcept {}
  template <class V>
  struct rebind {
    using other = PoolMadeAllocator<V>;
  };
  template <class V, class... A>
  void construct(V* p, A&&... a) {
    if constexpr (sizeof...(A) == 0)
      if (deferring()) return;
    ::new (static_cast<void*>(p)) V(std::forward<A>(a)...);
  }
  static bool& deferring() noexcept {
    thread_local bool d = false;
    return d;
  }
};
template <class U>
using PoolVector = std::vector<U, PoolMadeAllocator<U>>;

// Makes `v` n value-initialised elements, initialised range by range on the pool: the
// first touch of a large window's pages is most of the cost of making them, and is
// spread over every core this way.
template <class U>
void make_on_pool(PoolVector<U>& v, size_t n) {
  static_assert(std::is_nothrow_default_constructible_v<U>);
  constexpr size_t kRange = 16384;
  v.clear();
  {
    bool& deferring = PoolMadeAllocator<U>::deferring();
    deferring = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{deferring};
    v.resize(n);
  }
  parallel_for_index((n + kRange - 1) / kRange, [&](size_t r) {
    const size_t end = std::min(n, (r + 1) * kRange);
    for (size_t i = r * kRange; i < end; ++i) ::new (static_cast<void*>(&v[i])) U();
  });
}

template <class T>
struct WindowScan : WindowScanStats {
  PoolVector<std::optional<T>> slots;  // slot i: height from + i
};

// One found row of a window scan, waiting to be mapped; `row` points into the scan's
// batch buffer and lives until the batch is flushed. `rank` grows in the raw walk's order
// (sources in order, pairs in order within a source): the highest rank of a slot is the
// copy the slot keeps.
struct ScanItem {
  uint32_t slot = 0;
  uint64_t rank = 0;
  ByteSpan row;
};

inline constexpr size_t kScanBatch = 8192;
inline constexpr size_t kScanGroup = 16;

// Replay progress of an open, shared by the opener, its watchdog and any observer.
struct OpenProgress {
  std::atomic<uint64_t> replayed{0};
  std::atomic<uint64_t> total{0};
  std::atomic<bool> finished{false};

  struct Snapshot {
    uint64_t replayed = 0, total = 0;
    bool finished = false;
  };
  static std::shared_ptr<OpenProgress> make() { return std::make_shared<OpenProgress>(); }
  Snapshot snapshot() const noexcept {
    return {replayed.load(std::memory_order_relaxed), total.load(std::memory_order_relaxed),
            finished.load(std::memory_order_relaxed)};
  }
  void mark_finished() noexcept { finished.store(true, std::memory_order_relaxed); }
};

// The watchdog's clock: a timeout of T means T units; it waits 5 units at a time and gives
// up after 45 units without replay progress. Tests shrink the unit.
struct WatchdogTiming {
  std::chrono::milliseconds unit{1000};
  uint64_t wait_units = 5;
  uint64_t stall_units = 45;
};
// From this timeout (2^62 - 1 units) on there is no deadline and no stall detection.
inline constexpr uint64_t kNoTimeout = (uint64_t{1} << 62) - 1;

// Rows decoded between two flushes of the index migration.
inline constexpr uint64_t kMigrateFlushRows = 50000;

// Best marker shared by a store and the index migration running beside it: while the
// migration runs the store's marker writes are held back; at its end the higher best of
// the two is written, and the store adopts the migration's when it is higher.
struct MigrationShare {
  std::mutex mu;
  bool running = true;
  bool held = false;            // the store asked for a marker write meanwhile
  uint64_t held_height = 0;
  std::string held_hash;
  bool reset = false;           // the store reset its watermarks meanwhile
  bool index_moved = false;     // the genesis changed meanwhile: the old rows index nothing now
  // `mu` is also held by the store around each of its index decisions and writes, and by
  // the migration around each flush, so neither overwrites an entry the other just wrote.
  std::optional<std::pair<uint64_t, std::string>> result;  // the migration's best, not yet adopted
};

class BlockStore {
 public:
  explicit BlockStore(vesk_db::Database db);

  // ---- open
  static vesk_db::DbResult<BlockStore> open(const std::filesystem::path& dir);
  static vesk_db::DbResult<BlockStore> open_blocking(const std::filesystem::path& dir);
  static vesk_db::DbResult<BlockStore> open_inner(const std::filesystem::path& dir, bool blocking,
                                                 const std::shared_ptr<OpenProgress>& progress);
  static vesk_db::DbResult<BlockStore> open_with_timeout_and_progress(const std::filesystem::path& dir,
                                                                     uint64_t timeout_secs,
                                                                     std::shared_ptr<OpenProgress> progress,
                                                                     const WatchdogTiming& timing = {});
  static vesk_db::DbResult<BlockStore> open_with_timeout(const std::filesystem::path& dir, uint64_t timeout_secs,
                                                        const WatchdogTiming& timing = {});
  // Rebuilds the height index and the best from the rows; returns (best height, best hash).
  // `share`, for a background pass, receives the result and writes the final marker.
  static std::pair<uint64_t, std::string> migrate_index(vesk_db::Database db,
                                                        const std::shared_ptr<MigrationShare>& share = nullptr);
  // Whether a background index migration is still running beside this store.
  bool migration_running() const;

  // ---- the record
  mutable vesk_db::Database db;  // a handle: writes through it do not change the record
  uint64_t base = 0;
  uint64_t synced = 0;
  uint64_t verified = 0;
  std::optional<FoldAnchor> fold_anchor;
  uint64_t best_height = 0;
  std::string best_hash;
  std::string genesis;
  LinkCache link_cache;
  Logger logger;
  bool sst_ingest = false;
  // Unix seconds for stored_at and header-only rows (0 before 1970); tests replace it.
  std::function<uint64_t()> now_secs;
  // Processor count the batch encoder plans with; 0 asks the system.
  size_t processors = 0;
  // Set while a background migration may still write the best marker.
  std::shared_ptr<MigrationShare> migration;

  // ---- lookups (errors read as absence)
  bool has_height(uint64_t h) const;
  // The hash text at height `h` of the index moved aside under `old_genesis`.
  std::optional<std::string> aside_hash_at_height(std::string_view old_genesis, uint64_t h) const;
  std::optional<StoredBlock> get_block(std::string_view hash) const;
  std::optional<StoredBlock> get_stored_at_height(uint64_t h) const;
  std::optional<ormek_header::OrmekBlockHeaderV0> get_header_at_height(uint64_t h) const;
  // get_block and get_stored_at_height into existing objects, their buffers reused (`row`
  // holds the row's bytes): false where those give nullopt. For passes that read each row
  // once: a row's block is not added to the engine's block cache.
  bool read_block_into(std::string_view hash, ormek_header::OrmekBlockHeaderV0& header, std::string& hash_hex,
                       Bytes& row) const;
  bool read_stored_at_height_into(uint64_t h, ormek_header::OrmekBlockHeaderV0& header, std::string& hash_hex,
                                  Bytes& row) const;

  // ---- watermarks
  uint64_t frontier() const noexcept;
  void advance_synced();
  void advance() { advance_synced(); }
  void set_base(uint64_t h);
  void rebase(uint64_t h);
  uint64_t rollback_frontier(uint64_t n);
  void set_verified_to(uint64_t h);
  void set_fold_anchor(uint64_t h, const vesk_core::Hash32& hash);
  bool note_genesis(std::string_view text);
  void reset_watermarks();
  void persist_best();

  // ---- engine steering
  void flush_background() const;
  vesk_db::DbResult<void> compact_to_tip() const;
  void set_bulk_load(bool on) const;
  vesk_db::DbResult<void> sync_wal() const;
  vesk_db::Database db_handle() const { return db; }
  BlockReader reader() const { return BlockReader(db, base); }

  // ---- linked writes
  vesk_db::DbResult<bool> put_block(ormek_header::OrmekBlockHeaderV0 header);
  vesk_db::DbResult<bool> put_block_raw(uint64_t h, std::string_view hash);
  std::optional<std::string> linkage_conflict(uint64_t h, std::string_view hash, std::string_view parent) const;
  size_t put_blocks_batch(std::span<const ormek_header::OrmekBlockHeaderV0> headers);
  // The same, with the engine's text when the batch write fails.
  vesk_db::DbResult<size_t> put_blocks_batch_checked(std::span<const ormek_header::OrmekBlockHeaderV0> headers);
  // The same with each header's id (`hash()`) made already: `ids[i]` must be
  // `headers[i].hash()` (the caller hashed these very headers, for their checks); the rows
  // are keyed by them unhashed. Empty, or not one a header: made here.
  vesk_db::DbResult<size_t> put_blocks_batch_checked(std::span<const ormek_header::OrmekBlockHeaderV0> headers,
                                                     std::span<const ormek_header::Hash32> ids);
  std::optional<std::string> height_index_conflict(uint64_t h, std::string_view hash) const;
  std::optional<std::string> height_index_conflict_cached(uint64_t h, std::string_view hash) const;

  // ---- trusted bulk paths and durable commits
  uint64_t put_blocks_bulk_trusted(std::span<const ormek_header::OrmekBlockHeaderV0> headers);
  vesk_db::DbResult<uint64_t> commit_bulk_trusted_durable(std::span<const ormek_header::OrmekBlockHeaderV0> headers,
                                                          bool fsync);
  vesk_db::DbResult<uint64_t> commit_batch_durable(std::span<const ormek_header::OrmekBlockHeaderV0> headers,
                                                   bool fsync);
  // Both with the ids made already, as put_blocks_batch_checked takes them.
  vesk_db::DbResult<uint64_t> commit_bulk_trusted_durable(std::span<const ormek_header::OrmekBlockHeaderV0> headers,
                                                          std::span<const ormek_header::Hash32> ids, bool fsync);
  vesk_db::DbResult<uint64_t> commit_batch_durable(std::span<const ormek_header::OrmekBlockHeaderV0> headers,
                                                   std::span<const ormek_header::Hash32> ids, bool fsync);

  // ---- window scan
  // Two raw walks of the engine: the height index of [from, from + count), then the rows of
  // the run's hashes, each mapped on the data-parallel pool in batches of 8192.
  template <class T, class F>
  vesk_db::DbResult<WindowScan<T>> scan_window(uint64_t from, uint64_t count, F&& mapping) const;
  // The same with the rows mapped kScanGroup at a time: mapping(rows, out) fills out[i]
  // for rows[i] (never an empty row), so the work of neighbouring rows can be shared.
  template <class T, class F>
  vesk_db::DbResult<WindowScan<T>> scan_window_groups(uint64_t from, uint64_t count, F&& mapping) const;

  // Hashes and encodes `headers` (stored_at 0) in up to 16 chunks, jobs of the oneTBB
  // pool, all done on return; chunk order.
  std::vector<BatchEntry> encode_batch(std::span<const ormek_header::OrmekBlockHeaderV0> headers) const;
  // With the ids made already (`ids[i]` is `headers[i].hash()`); empty or not one a
  // header: hashed here.
  std::vector<BatchEntry> encode_batch(std::span<const ormek_header::OrmekBlockHeaderV0> headers,
                                       std::span<const ormek_header::Hash32> ids) const;

 private:
  // `flush` maps one batch and places its results; batches of different sources may be
  // flushed at the same time on different threads.
  vesk_db::DbResult<void> scan_window_impl(uint64_t from, uint64_t count, WindowScanStats& stats,
                                           const std::function<void(uint64_t heights)>& start,
                                           const std::function<void(std::span<const ScanItem>)>& flush) const;
  // The bulk load's conflict pass and write over encoded rows; the engine's text on a
  // failed write. With `ingest` the pairs go in as one sorted table instead. With
  // `synced_to` (a durable commit's batch write) the best marker and the synced watermark
  // that the commit's advance will reach go out in the same batch, the advance target in
  // `*synced_to`: the commit's log syncs then have nothing more to write.
  vesk_db::DbResult<uint64_t> bulk_write(std::vector<BatchEntry> entries, bool ingest,
                                         std::optional<uint64_t>* synced_to = nullptr);
  // Log sync, advance, log sync; `synced_to`: the advance's target, already written.
  vesk_db::DbResult<uint64_t> make_durable(uint64_t count, bool fsync, std::optional<uint64_t> synced_to = {});
  // Index values at `heights` (ascending, distinct), read before a write: absent, deleted
  // and unreadable heights are left out.
  std::unordered_map<uint64_t, Bytes> read_index(std::span<const uint64_t> heights) const;
  // The conflict test of height_index_conflict_cached over values read by read_index.
  std::optional<std::string> conflict_in(const std::unordered_map<uint64_t, Bytes>& read, uint64_t h,
                                         std::string_view hash) const;
  // Holds the migration's lock while one runs beside this store (else holds nothing).
  std::unique_lock<std::mutex> hold_index() const;
  // Moves the height index aside under `genesis`; the engine's text on a failed write.
  vesk_db::DbResult<void> move_index_aside(std::string_view genesis);
  // Adopts a finished background migration's best when it is higher.
  void take_migration_best();
  void log(std::string_view line) const;
  void put_meta(std::span<const uint8_t> key, ByteSpan value) const;
  void write_u64_meta(std::span<const uint8_t> key, uint64_t v) const;
};

// Test-only pause points ("open", "batch-write", "sync-1", "sync-2", "advance", ...): a
// test installs a callback to hold a thread or end the process at a named point.
using PausePoint = void (*)(std::string_view point);
extern std::atomic<PausePoint> g_pause_point;
inline void pause_point(std::string_view point) {
  if (auto p = g_pause_point.load(std::memory_order_relaxed)) p(point);
}


// Helpers shared by the store's parts.
inline ByteSpan as_bytes(std::string_view s) noexcept {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view as_text(ByteSpan b) noexcept {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
// The first 16 characters of a hash text (all of it when shorter).
inline std::string_view short16(std::string_view s) noexcept { return s.substr(0, 16); }
bool ascii_iequal(std::string_view a, std::string_view b) noexcept;
// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(ByteSpan bytes);
// Unix seconds now, 0 before 1970.
uint64_t unix_seconds_now() noexcept;

template <class T, class F>
vesk_db::DbResult<WindowScan<T>> BlockStore::scan_window(uint64_t from, uint64_t count, F&& mapping) const {
  WindowScan<T> out;
  // The rank of the copy each slot holds (0: none yet), guarded by the slot's stripe lock,
  // so a later copy wins whichever batch is mapped first.
  PoolVector<uint64_t> ranks;
  std::array<std::mutex, 256> stripes;
  auto r = scan_window_impl(
      from, count, out,
      [&](uint64_t heights) {
        make_on_pool(out.slots, size_t(heights));
        make_on_pool(ranks, size_t(heights));
      },
      [&](std::span<const ScanItem> batch) {
        parallel_for_index(batch.size(), [&](size_t i) {
          const ScanItem& it = batch[i];
          std::optional<T> mapped;
          if (!it.row.empty()) mapped = mapping(it.row);  // a deletion maps to nothing
          std::lock_guard lk(stripes[it.slot % stripes.size()]);
          if (it.rank <= ranks[it.slot]) return;
          ranks[it.slot] = it.rank;
          out.slots[it.slot] = std::move(mapped);
        });
      });
  if (!r.ok()) return vesk_core::Err(std::move(r).error());
  return out;
}

template <class T, class F>
vesk_db::DbResult<WindowScan<T>> BlockStore::scan_window_groups(uint64_t from, uint64_t count, F&& mapping) const {
  WindowScan<T> out;
  // As in scan_window: the rank of the copy each slot holds, under the slot's stripe lock.
  PoolVector<uint64_t> ranks;
  std::array<std::mutex, 256> stripes;
  auto r = scan_window_impl(
      from, count, out,
      [&](uint64_t heights) {
        make_on_pool(out.slots, size_t(heights));
        make_on_pool(ranks, size_t(heights));
      },
      [&](std::span<const ScanItem> batch) {
        parallel_for_index((batch.size() + kScanGroup - 1) / kScanGroup, [&](size_t g) {
          const auto items = batch.subspan(g * kScanGroup, std::min(kScanGroup, batch.size() - g * kScanGroup));
          std::array<ByteSpan, kScanGroup> rows;
          std::array<size_t, kScanGroup> which;  // item of each mapped row
          size_t n = 0;
          for (size_t i = 0; i < items.size(); ++i)
            if (!items[i].row.empty()) {  // a deletion maps to nothing
              rows[n] = items[i].row;
              which[n++] = i;
            }
          std::array<std::optional<T>, kScanGroup> mapped;
          if (n > 0) mapping(std::span<const ByteSpan>(rows.data(), n), mapped.data());
          std::array<std::optional<T>*, kScanGroup> result{};
          for (size_t k = 0; k < n; ++k) result[which[k]] = &mapped[k];
          for (size_t i = 0; i < items.size(); ++i) {
            const ScanItem& it = items[i];
            std::lock_guard lk(stripes[it.slot % stripes.size()]);
            if (it.rank <= ranks[it.slot]) continue;
            ranks[it.slot] = it.rank;
            if (result[i]) out.slots[it.slot] = std::move(*result[i]);
            else out.slots[it.slot].reset();
          }
        });
      });
  if (!r.ok()) return vesk_core::Err(std::move(r).error());
  return out;
}

}  // namespace ormek_block_store
