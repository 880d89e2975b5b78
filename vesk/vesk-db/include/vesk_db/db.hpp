// vesk_db: an embedded log-structured key-value store of byte strings in one directory
// (write-ahead log "vesk.wal", an ordered memtable, leveled sorted tables with a block
// cache, background flush and compaction, bulk ingest).
//
// A Database is a cheap handle: copies share one engine (one WAL, memtable, table list
// and cache) and may be used from any thread concurrently without outside locking.
// Keys order bytewise; an empty value is a tombstone, so no key holds an empty value.
// Errors are texts naming the failing step and the system's reason.
#pragma once

#include <atomic>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk_core/bytes.hpp"
#include "vesk_db/error.hpp"
#include "vesk_db/sst.hpp"

namespace vesk_db {

struct DbShared;  // engine state shared by all copies of a handle (engine.hpp)

// One listed table file.
struct SstHandle {
  std::filesystem::path path;
  uint64_t seq = 0;
  uint8_t level = 0;
};

// Table files of a directory in ascending (level, seq) order; "read_dir: ..." on failure.
DbResult<std::vector<SstHandle>> list_ssts_leveled(const std::filesystem::path& dir);
// The same files, deepest level first and by seq ascending within a level (oldest to newest).
DbResult<std::vector<std::filesystem::path>> list_ssts(const std::filesystem::path& dir);
// Table name "vesk_L<level:02>_<seq:016x>.sst".
std::string sst_file_name(uint8_t level, uint64_t seq);

// One engine log line: appended to $VESK_DB_LOG when it opens, else written to standard
// error unless VESK_DB_QUIET is set. Never fails.
void db_log(const std::string& message);

// Ordered (key, value) pairs of a scan: live keys only, newest values, ascending keys.
// Sees the database as it was when the scan started. Holds no lock between calls; not
// thread-safe itself.
class DbIterator {
 public:
  struct Impl;
  explicit DbIterator(std::unique_ptr<Impl> impl);
  DbIterator(DbIterator&&) noexcept;
  DbIterator& operator=(DbIterator&&) noexcept;
  ~DbIterator();
  std::optional<std::pair<Bytes, Bytes>> next();
  // The same pair into `key` and `value`, their buffers reused; false at the end.
  bool next_into(Bytes& key, Bytes& value);

 private:
  std::unique_ptr<Impl> impl_;
};

struct RawWalkCounts {
  uint64_t tables_read = 0;
  uint64_t tables_vanished = 0;
  uint64_t pairs_visited = 0;
};

class Database {
 public:
  using Progress = std::function<void(uint64_t replayed, uint64_t wal_size)>;
  using RawVisitor = std::function<bool(ByteSpan key, ByteSpan value)>;

  // Opens (creating when missing) the database in `dir`, replaying the WAL and reporting
  // (bytes replayed, WAL size) at the start, every >= 4 MiB and at the end.
  static DbResult<Database> open_with_progress(const std::filesystem::path& dir, const Progress& on_progress);
  static DbResult<Database> open(const std::filesystem::path& dir) { return open_with_progress(dir, nullptr); }

  const std::filesystem::path& dir() const { return dir_; }

  // ---- writes (each appends to the WAL before the memtable; durable on disk after
  //      sync_wal). Fail without applying anything when the WAL cannot be written.
  DbResult<void> put(ByteSpan key, ByteSpan value);
  DbResult<void> del(ByteSpan key);
  // All pairs in list order (a later pair of the same key wins), logged as one unit:
  // after a crash the batch is either wholly present or wholly absent.
  DbResult<void> batch_put(const std::vector<std::pair<ByteSpan, ByteSpan>>& pairs);
  DbResult<void> put_many(std::vector<std::pair<Bytes, Bytes>> pairs);
  // Makes every write so far durable. A log that became unusable is first rewritten from
  // the memtables; an error when that fails too ("wal rewrite ...", "wal unavailable: ...").
  DbResult<void> sync_wal() const;
  void set_max_wal_bytes(uint64_t limit);
  void set_defer_compaction(bool defer);

  // ---- reads
  // The newest value, nullopt when absent or deleted; an error when a table is damaged.
  DbResult<std::optional<Bytes>> get(ByteSpan key) const;
  // The same into `out`, its buffer reused: true and the value in `out` when present.
  // Without `fill_cache` the blocks it decodes stay out of the block cache (for passes
  // that read each key once).
  DbResult<bool> get_into(ByteSpan key, Bytes& out, bool fill_cache = true) const;
  DbIterator iter() const;
  DbIterator iter_from(ByteSpan start) const;
  DbResult<RawWalkCounts> for_each_raw(const RawVisitor& visitor) const;
  // The same raw walk with its sources numbered in walk order (the listed tables, then the
  // memtable last: while a flush runs, the one being written out then the live one, each
  // in key order, and false ends each of them) and the tables walked as jobs of `run`, which must call job(0..n-1)
  // once each, on any threads and in any order, and return when all are done; job(i)
  // walks source i, so `run` may follow a job with work of that source's own. The
  // visitor may be called concurrently for different sources, never for one source, and
  // sees each source in key order; false ends that source. `on_sources` hears the number
  // of sources first. Counts as for_each_raw; a failing table gives the text of the
  // first one in walk order, and the memtable is not walked.
  using SourceVisitor = std::function<bool(size_t source, ByteSpan key, ByteSpan value)>;
  using Runner = std::function<void(size_t n, const std::function<void(size_t)>& job)>;
  DbResult<RawWalkCounts> for_each_raw_sources(const std::function<void(size_t sources)>& on_sources,
                                               const SourceVisitor& visitor, const Runner& run) const;
  DbResult<std::shared_ptr<SstReader>> sst_cached(const std::filesystem::path& path) const;
  DbResult<std::vector<std::filesystem::path>> cached_sst_paths() const;
  void invalidate_sst_paths() const;

  // ---- flush and compaction
  DbResult<void> flush();
  bool flush_background();
  DbResult<void> compact();
  bool spawn_background_compact();
  // The compaction itself; the caller holds the compaction lock.
  DbResult<void> compact_inner();

  // ---- bulk ingest
  // Refused (the log's rewrite error) while a flush could not cut the log and a rewrite
  // from the memtables fails: its older records would rank above the table after a restart.
  DbResult<uint64_t> install_sorted_sst(ByteSpan image);
  DbResult<void> ingest_sorted_bodies(const std::vector<std::pair<Bytes, Bytes>>& pairs);
  // Whether the memtable (the live one or one being flushed) holds a version of any of
  // the keys of `pairs`, a tombstone included. Reads look there before any table, so such
  // a key would hide its ingested value until the memtable is flushed. Thread-safe.
  bool memtable_holds_any(const std::vector<std::pair<ByteSpan, ByteSpan>>& pairs) const;
  // ingest_sorted_bodies over pairs the caller keeps (no copy of them is taken).
  DbResult<void> ingest_sorted_spans(const std::vector<std::pair<ByteSpan, ByteSpan>>& pairs);

  // Blocks until no background flush or compaction thread of this engine is running
  // (for orderly shutdown and tests; new ones may start afterwards).
  void wait_for_background() const;

  // Introspection of the engine state.
  uint64_t seq() const;
  uint64_t wal_bytes() const;
  size_t memtable_keys() const;

 private:
  Database(std::filesystem::path dir, std::shared_ptr<DbShared> s) : dir_(std::move(dir)), s_(std::move(s)) {}
  void auto_flush_if_needed();
  // Runs `job` on a detached thread named `thread_name` unless `busy` is already set;
  // `busy` is cleared when the job ends. False when no thread could be started.
  bool spawn_background(std::atomic<bool>& busy, const char* thread_name, void (*job)(Database&));
  // A read searched `table` (level 1 or deeper) in vain before a deeper table answered;
  // once that has happened often enough, the table is queued to be merged one level down.
  void charge_wasted_read(const SstReader& table) const;
  // Merges `inputs` (all of `level`, or with `one_table` a single table of a disjoint
  // level) with the next level's tables they meet into that next level. False when the
  // input size limit stopped it (then deeper levels must stay as they are too).
  DbResult<bool> compact_level(int level, std::vector<SstHandle> inputs, const std::vector<SstHandle>& all,
                               uint64_t installs_before_listing, bool one_table);
  // Merges the queued tables one level down, each after any level that is due; the
  // caller holds the compaction lock.
  void compact_seek_due();
  DbResult<void> write_record_buffer(const Bytes& buf, uint64_t n_keys, const std::vector<std::pair<ByteSpan, ByteSpan>>& kv,
                                     bool batch);
  friend struct DbShared;

  std::filesystem::path dir_;
  std::shared_ptr<DbShared> s_;
};

// Appends one WAL record [crc32][u32 klen][u32 vlen][key][value] at the file's position;
// returns the bytes written (0 without writing when fd < 0).
DbResult<uint64_t> write_wal_entry(int fd, ByteSpan key, ByteSpan value);

}  // namespace vesk_db
