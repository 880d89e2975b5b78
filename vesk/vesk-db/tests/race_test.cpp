// Deterministic interleavings of background work, forced through the engine's pause
// points (present in test builds only).
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "engine.hpp"
#include "test_util.hpp"
#include "vesk_db/db.hpp"

namespace vesk_db {
namespace {

using test::B;
using test::S;
using test::ScopedEnv;
using test::TempDir;

#ifdef VESK_DB_TEST_HOOKS

// Holds the first compaction that reaches `at` (by default: a level-0 compaction between
// its listing and its memtable copy) until release() (or destruction, so a failed
// assertion never leaves it hanging).
class Level0Pause {
 public:
  explicit Level0Pause(HookPoint at = HookPoint::kCompactListedLevel0) {
    set_test_hook([this, at](HookPoint p) {
      if (p != at || used_.exchange(true)) return;
      listed_.set_value();
      resume_.get_future().wait();
    });
  }
  ~Level0Pause() {
    release();
    set_test_hook(nullptr);
  }
  void wait_listed() { listed_.get_future().wait(); }
  void release() {
    if (!released_.exchange(true)) resume_.set_value();
  }

 private:
  std::atomic<bool> used_{false}, released_{false};
  std::promise<void> listed_, resume_;
};

std::string key(int i) { return "key" + std::to_string(100000 + i); }  // one width: name order = number order

// Even keys hold "new-<i>", odd keys are deleted: checked by point reads and a scan.
void expect_newest(const Database& db, int n, const char* when) {
  std::vector<std::pair<std::string, std::string>> want;
  for (int i = 0; i < n; ++i) {
    auto r = db.get(B(key(i)));
    ASSERT_TRUE(r.ok()) << r.error();
    if (i % 2 == 0) {
      ASSERT_TRUE(*r) << when << ": " << key(i) << " lost";
      EXPECT_EQ(S(**r), "new-" + std::to_string(i)) << when;
      want.emplace_back(key(i), "new-" + std::to_string(i));
    } else {
      EXPECT_FALSE(*r) << when << ": deleted " << key(i) << " came back as " << S(**r);
    }
  }
  std::vector<std::pair<std::string, std::string>> got;
  auto it = db.iter();
  while (auto p = it.next()) got.emplace_back(S(p->first), S(p->second));
  EXPECT_EQ(got, want) << when;
}

// A flush finishes between a level-0 compaction's listing and its memtable copy: its
// table is not among the merge inputs and keeps older values than the copied memtable.
// The compaction must not release that memtable, or the older values (and deleted keys)
// would win over the newest writes, also after a reopen and later compactions.
// A flush writes out the memtable a level-0 compaction is merging: the compaction stops
// merging it halfway (the flushed table holds all of it and ranks above the outputs), so
// its outputs keep older values for the rest of the keys. Reads, a reopen and a further
// compaction must still see the newest values and no deleted key.
TEST(CompactionRace, MemtableFlushedDuringMergeKeepsNewestValues) {
  ScopedEnv quiet("VESK_DB_QUIET", "1");
  TempDir dir;
  const int n = 20000;  // several memtable checks' worth of keys
  {
    auto db = *Database::open(dir.path());
    db.set_max_wal_bytes(0);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(db.put(B(key(i)), B("old-" + std::to_string(i))).ok());
    ASSERT_TRUE(db.flush().ok());
    for (int i = 0; i < n; ++i) {
      if (i % 2 == 0) ASSERT_TRUE(db.put(B(key(i)), B("new-" + std::to_string(i))).ok());
      else ASSERT_TRUE(db.del(B(key(i))).ok());
    }
    Level0Pause pause(HookPoint::kCompactMergeCheck);
    DbResult<void> compacted;
    std::thread compaction([&] { compacted = db.compact(); });
    pause.wait_listed();  // part of the memtable is merged
    ASSERT_TRUE(db.flush().ok());
    pause.release();
    compaction.join();
    ASSERT_TRUE(compacted.ok()) << compacted.error();
    // The merge did stop using the memtable: the level-1 output holds old values.
    size_t old_values = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("vesk_L01_", 0) != 0) continue;
      for (const auto& [k, v] : (*SstReader::open(e.path()))->pairs()) old_values += S(v).rfind("old-", 0) == 0;
    }
    EXPECT_GT(old_values, 0u);
    expect_newest(db, n, "after the compaction");
    ASSERT_TRUE(db.put(B("zz"), B("1")).ok());
    ASSERT_TRUE(db.del(B("zz")).ok());
    ASSERT_TRUE(db.compact().ok());
    expect_newest(db, n, "after a second compaction");
    db.wait_for_background();
  }
  auto db = *Database::open(dir.path());
  expect_newest(db, n, "after reopen");
}

TEST(CompactionRace, FlushBetweenListingAndCaptureKeepsNewestValues) {
  ScopedEnv quiet("VESK_DB_QUIET", "1");
  TempDir dir;
  const int n = 50;
  {
    auto db = *Database::open(dir.path());
    db.set_max_wal_bytes(0);  // flushes only when the test asks
    for (int i = 0; i < n; ++i) ASSERT_TRUE(db.put(B(key(i)), B("first-" + std::to_string(i))).ok());
    ASSERT_TRUE(db.flush().ok());  // the table the compaction will list
    for (int i = 0; i < n; ++i) ASSERT_TRUE(db.put(B(key(i)), B("older-" + std::to_string(i))).ok());

    Level0Pause pause;
    DbResult<void> compacted;
    std::thread compaction([&] { compacted = db.compact(); });
    pause.wait_listed();
    // The flush's table appears after the listing; the writes after it go to a fresh
    // memtable, which the compaction then copies.
    ASSERT_TRUE(db.flush().ok());
    for (int i = 0; i < n; ++i) {
      if (i % 2 == 0) ASSERT_TRUE(db.put(B(key(i)), B("new-" + std::to_string(i))).ok());
      else ASSERT_TRUE(db.del(B(key(i))).ok());
    }
    pause.release();
    compaction.join();
    ASSERT_TRUE(compacted.ok()) << compacted.error();
    expect_newest(db, n, "after the compaction");
    // A further compaction (the one of the step 6) and a flush keep the result.
    ASSERT_TRUE(db.compact().ok());
    expect_newest(db, n, "after a second compaction");
    ASSERT_TRUE(db.flush().ok());
    ASSERT_TRUE(db.compact().ok());
    expect_newest(db, n, "after flush and compaction");
    db.wait_for_background();
  }
  auto db = *Database::open(dir.path());
  expect_newest(db, n, "after reopen");
  ASSERT_TRUE(db.compact().ok());
  expect_newest(db, n, "after reopen and compaction");
}

// The same interleaving with an ingest in place of the flush: the ingested table is not
// among the inputs either.
TEST(CompactionRace, IngestBetweenListingAndCaptureKeepsMemtable) {
  ScopedEnv quiet("VESK_DB_QUIET", "1");
  TempDir dir;
  auto db = *Database::open(dir.path());
  db.set_max_wal_bytes(0);
  ASSERT_TRUE(db.put(B("a"), B("table")).ok());
  ASSERT_TRUE(db.flush().ok());
  Level0Pause pause;
  DbResult<void> compacted;
  std::thread compaction([&] { compacted = db.compact(); });
  pause.wait_listed();
  ASSERT_TRUE(db.ingest_sorted_bodies({{B("a"), B("ingested")}, {B("b"), B("ingested")}}).ok());
  ASSERT_TRUE(db.put(B("a"), B("memtable")).ok());
  pause.release();
  compaction.join();
  ASSERT_TRUE(compacted.ok()) << compacted.error();
  auto r = db.get(B("a"));
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ(S(**r), "memtable");
  db.wait_for_background();
}

// A point read lists the tables, then a compaction moves the newest table's keys to a
// new output and deletes it before the read opens it. The read must not fall through to
// an older table that still holds an older value of the key: it lists the tables again.
TEST(ReadRace, TableDeletedAfterListingIsNotSkippedForOlderValue) {
  ScopedEnv quiet("VESK_DB_QUIET", "1");
  TempDir dir;
  auto db = *Database::open(dir.path());
  db.set_max_wal_bytes(0);
  ASSERT_TRUE(db.put(B("k"), B("old")).ok());
  ASSERT_TRUE(db.flush().ok());
  ASSERT_TRUE(db.put(B("filler"), B("x")).ok());  // a level-0 compaction runs when the memtable holds data
  ASSERT_TRUE(db.compact().ok());  // "old" now lives on level 1
  ASSERT_TRUE(db.put(B("k"), B("new")).ok());
  ASSERT_TRUE(db.flush().ok());    // "new" in a level-0 table no read has opened yet
  ASSERT_TRUE(db.put(B("other"), B("x")).ok());

  std::promise<void> listed, resume;
  auto resume_f = resume.get_future().share();
  std::atomic<std::thread::id> reader_id{};
  std::atomic<bool> used{false};
  set_test_hook([&](HookPoint p) {
    if (p != HookPoint::kReadListedTables || std::this_thread::get_id() != reader_id.load() || used.exchange(true)) return;
    listed.set_value();
    resume_f.wait();
  });
  DbResult<std::optional<Bytes>> got = Err(std::string("not run"));
  std::thread reader([&] {
    reader_id = std::this_thread::get_id();
    got = db.get(B("k"));
  });
  while (reader_id.load() == std::thread::id()) std::this_thread::yield();
  // The reader may take its list before the hook sees its id; either way it pauses once.
  auto listed_f = listed.get_future();
  if (listed_f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    resume.set_value();
    reader.join();
    set_test_hook(nullptr);
    FAIL() << "the read never reached its pause point";
  }
  auto c = db.compact();  // merges the level-0 table (and the memtable) into level 1
  resume.set_value();
  reader.join();
  set_test_hook(nullptr);
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_EQ(S(**got), "new");
  db.wait_for_background();
}


// Pauses the first point read of one thread at `at` until release().
class ReadPause {
 public:
  explicit ReadPause(HookPoint at) {
    set_test_hook([this, at](HookPoint p) {
      if (p != at || std::this_thread::get_id() != reader_.load() || used_.exchange(true)) return;
      reached_.set_value();
      resume_.get_future().wait();
    });
  }
  ~ReadPause() {
    release();
    set_test_hook(nullptr);
  }
  // Runs db.get(k) on a thread of its own (the one thread the pause applies to).
  std::future<DbResult<std::optional<Bytes>>> start(const Database& db, std::string k) {
    return std::async(std::launch::async, [this, &db, k] {
      reader_ = std::this_thread::get_id();
      return db.get(B(k));
    });
  }
  bool wait_reached() { return reached_.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
  void release() {
    if (!released_.exchange(true)) resume_.set_value();
  }

 private:
  std::atomic<std::thread::id> reader_{};
  std::atomic<bool> used_{false}, released_{false};
  std::promise<void> reached_, resume_;
};

// A point read holds the memtables it began with, not a lock: a flush that swaps them,
// writes them out and drops them meanwhile must leave the read's memtable readable.
TEST(ReadRace, PointReadKeepsItsMemtablesThroughFlushes) {
  ScopedEnv quiet("VESK_DB_QUIET", "1");
  TempDir dir;
  auto db = *Database::open(dir.path());
  db.set_max_wal_bytes(0);
  ASSERT_TRUE(db.put(B("k"), B("in the memtable")).ok());
  ReadPause pause(HookPoint::kReadPinnedMemtables);
  auto read = pause.start(db, "k");
  ASSERT_TRUE(pause.wait_reached()) << "the read never reached its pause point";
  ASSERT_TRUE(db.flush().ok());  // the read's memtable is now a table's, and let go
  ASSERT_TRUE(db.put(B("k"), B("newer")).ok());
  ASSERT_TRUE(db.flush().ok());
  pause.release();
  auto got = read.get();
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_EQ(S(**got), "in the memtable");  // what was stored when the read began
  auto now = db.get(B("k"));
  ASSERT_TRUE(now.ok() && *now);
  EXPECT_EQ(S(**now), "newer");
  db.wait_for_background();
}

// A point read pins the published table list: a compaction that replaces and deletes the
// listed tables meanwhile must neither free the list under it nor lose the key.
TEST(ReadRace, PointReadKeepsItsTableListThroughACompaction) {
  ScopedEnv quiet("VESK_DB_QUIET", "1");
  TempDir dir;
  auto db = *Database::open(dir.path());
  db.set_max_wal_bytes(0);
  ASSERT_TRUE(db.put(B("k"), B("v")).ok());
  ASSERT_TRUE(db.flush().ok());
  ASSERT_TRUE(db.put(B("k2"), B("v2")).ok());
  ASSERT_TRUE(db.flush().ok());
  ASSERT_TRUE(db.put(B("filler"), B("x")).ok());  // a level-0 compaction runs when the memtable holds data
  ASSERT_TRUE(db.get(B("absent")).ok());          // lists the tables and publishes the list
  ReadPause pause(HookPoint::kReadPinnedTables);
  auto read = pause.start(db, "k");
  ASSERT_TRUE(pause.wait_reached()) << "the read never reached its pause point";
  auto c = db.compact();  // both level-0 tables merged into level 1 and deleted
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE(db.get(B("absent")).ok());  // another read lists and publishes the new tables
  pause.release();
  auto got = read.get();
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_EQ(S(**got), "v");
  db.wait_for_background();
}

// While a flush writes its memtable out, the raw walk meets two memtables: a visitor that
// ends the one being flushed (its keys of interest are behind it) still sees the live one.
TEST(ReadRace, RawWalkEndedInTheFlushedMemtableStillWalksTheLiveOne) {
  ScopedEnv quiet("VESK_DB_QUIET", "1");
  TempDir dir;
  auto db = *Database::open(dir.path());
  db.set_max_wal_bytes(0);
  ASSERT_TRUE(db.put(B("a1"), B("1")).ok());
  ASSERT_TRUE(db.put(B("z"), B("row")).ok());
  Level0Pause pause(HookPoint::kFlushWritingTable);
  auto flushed = std::async(std::launch::async, [&] { return db.flush(); });
  pause.wait_listed();
  ASSERT_TRUE(db.put(B("a2"), B("2")).ok());  // lands in the new live memtable
  auto walk = [&](auto&& runner) {
    std::vector<std::string> seen;
    std::mutex mu;
    auto visit = [&](ByteSpan k, ByteSpan) {
      std::lock_guard lk(mu);
      if (!k.empty() && k[0] > 'a') return false;
      seen.push_back(S(Bytes(k.begin(), k.end())));
      return true;
    };
    runner(visit);
    return seen;
  };
  const std::vector<std::string> want{"a1", "a2"};
  EXPECT_EQ(walk([&](auto& v) { ASSERT_TRUE(db.for_each_raw(v).ok()); }), want);
  EXPECT_EQ(walk([&](auto& v) {
              auto r = db.for_each_raw_sources(nullptr, [&](size_t, ByteSpan k, ByteSpan x) { return v(k, x); },
                                               [](size_t n, const std::function<void(size_t)>& job) {
                                                 for (size_t i = 0; i < n; ++i) job(i);
                                               });
              ASSERT_TRUE(r.ok());
            }),
            want);
  pause.release();
  ASSERT_TRUE(flushed.get().ok());
  db.wait_for_background();
}

#else
TEST(CompactionRace, NeedsTestHooks) { GTEST_SKIP() << "pause points are compiled into Sanitize and Debug builds only"; }
#endif

}  // namespace
}  // namespace vesk_db
