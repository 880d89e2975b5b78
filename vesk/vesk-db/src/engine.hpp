// Engine state shared by every copy of a Database handle (internal).
//
// Locks, in the order they may nest: flush_mu -> compact_lock -> mu (inner). readers_mu,
// seek_mu and paths_mu are leaves: nothing else is taken while one is held, and none is
// taken while mu is held; only the own lock of a `Published` value nests inside them and
// mu (it is the innermost of all). No lock is held across a callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "io.hpp"
#include "memtable.hpp"
#include "published.hpp"
#include "vesk_db/cache.hpp"
#include "vesk_db/db.hpp"
#include "vesk_db/test_hooks.hpp"

namespace vesk_db {

inline constexpr uint64_t kDefaultMaxWalBytes = 67108864;
inline constexpr uint64_t kDefaultCompactBudget = 1073741824;
// Size at which a compaction cuts its output tables when no output size is configured:
// small enough that a level is many tables with disjoint key ranges, so a read or a seek
// touches one of them, and large enough to keep the file count low.
inline constexpr uint64_t kLevelTableBytes = 8388608;
inline constexpr uint64_t kCacheBytes = 16777216;
// Every point read looks a block up (and a miss inserts one) under its shard's lock: with
// fifteen threads reading at once, 16 shards made them queue; 64 shards of 256 KiB (64
// blocks of 4 KiB each) keep them apart.
inline constexpr size_t kCacheShards = 64;

// Guarded by DbShared::mu.
struct DbInner {
  io::Fd wal;                      // "vesk.wal", positioned at its end; invalid when unusable
  std::string wal_broken;          // why the WAL is unusable (writes fail meanwhile)
  uint64_t wal_len = 0;            // file length = end of the last whole record
  uint64_t wal_gen = 0;            // changes whenever another file becomes "vesk.wal"
  std::shared_ptr<MemTable> mem;   // receives writes
  std::shared_ptr<MemTable> imm;   // being written out by the running flush, or null
  uint64_t mem_seq = 0;            // version counter of memtable entries (last one added)
  uint64_t wal_bytes = 0;
  uint64_t max_wal_bytes = kDefaultMaxWalBytes;
  uint64_t seq = 0;
  uint64_t compact_budget = kDefaultCompactBudget;
  bool defer_compaction = false;
  std::optional<uint64_t> last_table_number;  // the last number taken by compaction or ingest
  // Counts level-0 tables put in place by flushes and ingests. A level-0 compaction reads
  // it before listing the tables: a change means a table appeared that its merge did not
  // see, so the memtable it copied must stay (it still outranks that table).
  uint64_t level0_installs = 0;
  // A flush put its table in place but could not cut the log, which still holds records
  // the table has: a restart replays them into the memtable, above any table installed
  // meanwhile. Cleared whenever the log is emptied or replaced.
  bool wal_holds_flushed = false;
};

// Tables that a read treats as one source: a single table, or a whole level whose
// tables have known, pairwise disjoint key ranges, in key order (a point read then
// binary-searches the level and a seek walks it table after table).
struct TableRun {
  std::vector<std::shared_ptr<SstReader>> tables;
  bool sorted = false;
  int level = 0;
  // The first table whose largest key is not below key (tables.size() when none).
  size_t find(ByteSpan key) const;
};

// The readers of the listed tables, grouped into runs from the newest to the oldest.
struct TableSet {
  std::vector<TableRun> newest_first;
};

// The memtable receiving writes and the one being flushed (or null).
struct MemPair {
  std::shared_ptr<MemTable> mem, imm;
};

struct DbShared {
  // Exclusive flock on the directory itself, held by every engine of it; declared first so
  // that it is released last, after the WAL and tables are closed.
  io::Fd dir_lock;
  std::filesystem::path dir;
  mutable std::shared_mutex mu;
  DbInner inner;
  // The memtable pair as readers see it, published whole so that a read takes both
  // without a lock. Replaced only with `mu` held exclusively, together with inner.mem and
  // inner.imm (which writers use under `mu`).
  Published<MemPair, hazard::kMemtables> mem_pub;
  // The newest memtable version whose write (a whole batch) is complete.
  std::atomic<uint64_t> published_seq{0};

  void memtables(std::shared_ptr<MemTable>* mem, std::shared_ptr<MemTable>* imm) const {
    auto p = mem_pub.load();
    *mem = p ? p->mem : nullptr;
    *imm = p ? p->imm : nullptr;
  }
  // Caller holds mu exclusively.
  void set_memtables(std::shared_ptr<MemTable> mem, std::shared_ptr<MemTable> imm) {
    inner.mem = mem;
    inner.imm = imm;
    mem_pub.publish(std::make_shared<const MemPair>(MemPair{std::move(mem), std::move(imm)}));
  }
  cache::BlockCache cache{kCacheBytes, kCacheShards};

  mutable std::shared_mutex readers_mu;
  mutable std::unordered_map<std::string, std::shared_ptr<SstReader>> readers;

  mutable std::shared_mutex paths_mu;
  mutable std::optional<std::vector<std::filesystem::path>> sst_paths;
  mutable uint64_t paths_gen = 0;
  // The table list built for paths_gen, or null until a read builds it again. Published
  // (changed with paths_mu held) so that reads pin it without taking paths_mu.
  mutable Published<TableSet, hazard::kTables> tables;

  // Tables of level 1 and deeper that reads searched in vain often enough to be merged
  // into the next level (oldest request first); the compaction thread takes them.
  std::mutex seek_mu;  // leaf
  std::vector<std::filesystem::path> seek_due;

  std::atomic<bool> compacting{false};
  std::mutex compact_lock;
  std::atomic<bool> flushing{false};
  std::mutex flush_mu;  // one flush at a time

  // Running background threads. Shared apart from the engine, so that a thread can drop
  // its engine handle (perhaps the last one, which closes the engine and releases the
  // directory) before it reports its end: whoever waited may then reopen at once.
  struct BgCount {
    std::mutex mu;
    std::condition_variable cv;
    int threads = 0;
  };
  std::shared_ptr<BgCount> bg = std::make_shared<BgCount>();

  void bg_begin() {
    std::lock_guard lk(bg->mu);
    ++bg->threads;
  }
  static void bg_end(BgCount& c) {
    std::lock_guard lk(c.mu);
    --c.threads;
    c.cv.notify_all();
  }
};

// Readers of the listed tables (newest first); `vanished` tells that a listed file
// was missing, in which case nothing was cached.
DbResult<std::shared_ptr<const TableSet>> table_set(const Database& db, const DbShared& s, bool* vanished);
// Writes the memtables' entries (the one being flushed first) to a fresh "vesk.wal".
// Brings back a log that became unusable. Caller holds mu exclusively.
DbResult<void> rewrite_wal_from_memtables(DbShared& s);
bool env_quiet();

bool starts_with_vanished(const std::string& e);

}  // namespace vesk_db
