/*
 * Checks what a store makes of a directory when it opens it: which markers it accepts, how it
 * rebuilds a missing height index, and how that rebuild runs beside the store's own writes. Tests
 * seed a raw database in an inner scope, which must close before the store opens the same path,
 * because a directory in use is locked. Some call migrate_index directly; others let open start it
 * on a background thread and hold it through g_pause_point. That hook, the environment and the
 * current directory belong to the whole process, so each change is undone before the next test.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support.hpp"

using namespace ormek_block_store;
using bs_test::StoreFixture;
using bs_test::TempDir;

namespace {

Bytes be64(uint64_t v) { return StoreFixture::be64(v); }

// A failed ASSERT in a helper returns from the helper only; the calling test records the failure
// and goes on.
void put_raw(vesk_db::Database& db, ByteSpan k, ByteSpan v) { ASSERT_TRUE(db.put(k, v).ok()); }
template <size_t N>
void put_meta(vesk_db::Database& db, const std::array<uint8_t, N>& k, const Bytes& v) {
  put_raw(db, ByteSpan(k.data(), N), v);
}
// The row key and the stored hash are independent, so a test can tell which of the two ended up in
// the index or in the best marker.
void put_row(vesk_db::Database& db, std::string_view key, const ormek_header::OrmekBlockHeaderV0& h,
             std::string hash) {
  auto row = encode_stored_block({h, std::move(hash), 0}).value();
  put_raw(db, as_bytes(key), row);
}
std::optional<Bytes> get(const vesk_db::Database& db, ByteSpan k) { return db.get(k).value(); }
template <size_t N>
std::optional<Bytes> meta(const vesk_db::Database& db, const std::array<uint8_t, N>& k) {
  return get(db, ByteSpan(k.data(), N));
}

// Sets or, given null, unsets a variable for one scope and puts the former state back. It must be
// constructed before the store is opened, because open reads the switches.
struct Env {
  const char* name;
  std::optional<std::string> old;
  Env(const char* n, const char* v) : name(n) {
    // Copied into a string, because the pointer from getenv may go stale once setenv runs.
    if (const char* o = std::getenv(n)) old = o;
    if (v) ::setenv(n, v, 1); else ::unsetenv(n);
  }
  ~Env() {
    if (old) ::setenv(name, old->c_str(), 1); else ::unsetenv(name);
  }
};

}  // namespace

TEST(Migration, RowsAtFiveSevenSeven) {
  TempDir d("mig");
  auto db = vesk_db::Database::open(d.path).value();
  put_row(db, "a5", bs_test::bare_header(5), "h5");
  put_row(db, "b7", bs_test::bare_header(7, 1), "h7b");
  put_row(db, "c7", bs_test::bare_header(7, 2), "h7c");
  // A JSON row is no stored block: its height 9 gets no index entry and does not raise the best
  // above 7.
  put_raw(db, as_bytes("json"), as_bytes(R"({"h":9,"hash":"json","ts":0})"));
  auto [h, hash] = BlockStore::migrate_index(db);
  EXPECT_EQ(h, 7u);
  // Both b7 and c7 claim height 7; rows are taken in key order and the later key wins, for the
  // best as well as for the index.
  EXPECT_EQ(hash, "h7c");
  auto k5 = height_key(5), k7 = height_key(7), k9 = height_key(9);
  // An index entry holds the key of the row ("a5"), not the hash stored in it ("h5").
  EXPECT_EQ(get(db, ByteSpan(k5.data(), 9)), Bytes({'a', '5'}));
  EXPECT_EQ(get(db, ByteSpan(k7.data(), 9)), Bytes({'c', '7'}));
  EXPECT_FALSE(get(db, ByteSpan(k9.data(), 9)));
  // The marker is the height as 8 big-endian bytes followed directly by the hash text, with no
  // separator.
  Bytes best = be64(7);
  best.insert(best.end(), {'h', '7', 'c'});
  EXPECT_EQ(meta(db, kBestKey), best);
}

TEST(Migration, ExistingIndexOnlyRebuildsTheBest) {
  TempDir d("mig");
  auto db = vesk_db::Database::open(d.path).value();
  auto k1 = height_key(1);
  // One entry is enough to count as an existing index, even at a height that no row has. The pass
  // then derives the best from the rows and adds no entry for 3.
  put_raw(db, ByteSpan(k1.data(), 9), as_bytes("other"));
  put_row(db, "r3", bs_test::bare_header(3), "h3");
  EXPECT_EQ(BlockStore::migrate_index(db).first, 3u);
  auto k3 = height_key(3);
  EXPECT_FALSE(get(db, ByteSpan(k3.data(), 9)));

  TempDir e("mig");
  auto empty = vesk_db::Database::open(e.path).value();
  EXPECT_EQ(BlockStore::migrate_index(empty), (std::pair<uint64_t, std::string>{0, ""}));
  // An empty database still gets a marker, height 0 with no hash text, so that the next open has
  // nothing to migrate.
  EXPECT_EQ(meta(empty, kBestKey), Bytes(8, 0));
}

TEST(Migration, MarkerWrittenOnceAfterTheLastFlush) {
  TempDir d("mig");
  auto db = vesk_db::Database::open(d.path).value();
  // Two full batches and 100 rows over: the pause point fires twice, and the remainder belongs to
  // the final write.
  const uint64_t rows = 2 * kMigrateFlushRows + 100;
  std::vector<std::pair<Bytes, Bytes>> pairs;
  for (uint64_t i = 0; i < rows; ++i) {
    auto row = encode_stored_block({bs_test::bare_header(i), "h", 0}).value();
    // Starting at 1000000 keeps every key at seven digits, so byte order equals height order.
    // Plain numbers would put "r10" before "r2".
    std::string key = "r" + std::to_string(1000000 + i);
    pairs.emplace_back(Bytes(key.begin(), key.end()), std::move(row));
  }
  ASSERT_TRUE(db.ingest_sorted_bodies(pairs).ok());
  // The hook is a plain function pointer, so its lambda can capture nothing and reaches its state
  // through statics. They outlive the test body, hence the explicit resets before use.
  static std::atomic<int> flushes{0};
  static vesk_db::Database* seen = nullptr;
  static std::atomic<int> markers_seen{0};
  seen = &db;
  flushes = 0;
  markers_seen = 0;
  g_pause_point.store([](std::string_view p) {
    if (p != "migrate-flush") return;
    ++flushes;
    if (seen->get(ByteSpan(kBestKey.data(), 2)).value()) ++markers_seen;
  });
  auto [h, hash] = BlockStore::migrate_index(db);
  g_pause_point.store(nullptr);
  EXPECT_EQ(h, rows - 1);
  EXPECT_EQ(flushes.load(), 2);
  EXPECT_EQ(markers_seen.load(), 0);  // no marker until the pass is complete
  EXPECT_TRUE(meta(db, kBestKey));
  auto k = height_key(rows - 1);
  EXPECT_TRUE(get(db, ByteSpan(k.data(), 9)));
}

TEST(Open, EmptyAndMissingDirectories) {
  TempDir d("open");
  auto path = d.path / "nested" / "store";
  {
    auto s = BlockStore::open_blocking(path);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->best_height, 0u);
    EXPECT_TRUE(s->best_hash.empty());
    EXPECT_EQ(s->synced, 0u);
    EXPECT_EQ(meta(s->db, kBestKey), Bytes(8, 0));
    EXPECT_FALSE(meta(s->db, kSyncedKey));
  }
  // A second open of a directory in use fails with the engine's lock text.
  auto first = BlockStore::open(path);
  // This store has to stay alive across the second open, since it is what holds the lock.
  ASSERT_TRUE(first.ok());
  auto second = BlockStore::open(path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "lock " + path.string() + ": store is open elsewhere");

  TempDir bare("open");
  std::filesystem::create_directories(bare.path);
  // "plain" has no parent directory part, so the store must be created relative to the current
  // directory. The checks inside are EXPECTs, so a failure there still reaches the line that
  // restores the old directory.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(bare.path);
  {
    auto s = BlockStore::open_blocking("plain");
    EXPECT_TRUE(s.ok());
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::exists(bare.path / "plain" / "vesk.wal"));
}

TEST(Open, MetaValueLengths) {
  struct Case {
    size_t best_len;
    size_t anchor_len;
    size_t synced_len;
    bool migrates;
    bool anchor;
    uint64_t synced;
  };
  // A best marker under 8 bytes counts as missing and triggers the migration, while 8 bytes mean a
  // height with an empty hash. The anchor must be exactly 40 bytes. A synced value of 7 bytes is
  // ignored and reads as 0.
  const Case cases[] = {{7, 40, 8, true, true, 4}, {8, 39, 8, false, false, 4}, {9, 41, 7, false, false, 0}};
  for (const auto& c : cases) {
    TempDir d("meta");
    {
      auto db = vesk_db::Database::open(d.path).value();
      put_row(db, "row", bs_test::bare_header(2), "h2");
      Bytes best = be64(1);
      // From the 8 bytes of height 1, a length of 9 appends "x" as the hash, and a length of 7
      // drops the byte that holds the 1.
      best.resize(c.best_len, 'x');
      if (c.best_len < 8) best.resize(c.best_len);
      put_meta(db, kBestKey, best);
      Bytes anchor(c.anchor_len, 0);
      vesk_core::store_be64(anchor.data(), 3);
      put_meta(db, kAnchorKey, anchor);
      Bytes synced(c.synced_len, 0);
      synced[c.synced_len - 1] = 4;
      put_meta(db, kSyncedKey, synced);
    }
    auto s = BlockStore::open_blocking(d.path).value();
    // Height 2 can only come from the row, found by migrating; height 1 can only come from the
    // marker.
    EXPECT_EQ(s.best_height, c.migrates ? 2u : 1u) << c.best_len;
    // The subtraction is evaluated only for lengths of 8 and more; for 7 it would wrap around to a
    // huge count.
    EXPECT_EQ(s.best_hash, c.migrates ? "h2" : std::string(c.best_len - 8, 'x'));
    EXPECT_EQ(s.fold_anchor.has_value(), c.anchor) << c.anchor_len;
    EXPECT_EQ(s.synced, c.synced) << c.synced_len;
  }
}

TEST(Open, VerifiedIsCappedAtTheFrontier) {
  struct Case {
    uint64_t synced, verified;
    std::optional<uint64_t> anchor;
    uint64_t want;
  };
  // The cap is the higher of synced and anchor. With 50 and 100 it is 100, so 80 stands; without
  // an anchor it is 50 and cuts 80 down; with 120 and 100 it is 120, so 80 stands again.
  const Case cases[] = {{50, 80, 100, 80}, {50, 80, std::nullopt, 50}, {120, 80, 100, 80}};
  for (const auto& c : cases) {
    TempDir d("cap");
    {
      auto db = vesk_db::Database::open(d.path).value();
      // With a best marker in place, open does not start a migration.
      put_meta(db, kBestKey, be64(0));
      put_meta(db, kSyncedKey, be64(c.synced));
      put_meta(db, kVerifiedKey, be64(c.verified));
      if (c.anchor) {
        Bytes a(40, 0);
        vesk_core::store_be64(a.data(), *c.anchor);
        put_meta(db, kAnchorKey, a);
      }
    }
    auto s = BlockStore::open(d.path).value();
    EXPECT_EQ(s.verified, c.want);
    EXPECT_EQ(meta(s.db, kVerifiedKey), be64(c.verified));  // not written back
  }
}

TEST(Open, AdvancesOverIndexedHeightsAndReadsSwitches) {
  TempDir d("adv");
  {
    auto db = vesk_db::Database::open(d.path).value();
    put_meta(db, kBestKey, be64(0));
    for (uint64_t h : {0, 1, 2}) {
      auto k = height_key(h);
      put_raw(db, ByteSpan(k.data(), 9), as_bytes("x"));
    }
  }
  {
    Env sst("ORMEK_DB_SST_INGEST", "");
    Env cache("ORMEK_COMMIT_PARENT_CACHE", "FALSE");
    auto s = BlockStore::open(d.path).value();
    // Heights 0, 1 and 2 are indexed without a gap, so synced is 3: the first height not covered,
    // not the last one that is. Unlike the capped verified value, it is written back.
    EXPECT_EQ(s.synced, 3u);
    EXPECT_EQ(meta(s.db, kSyncedKey), be64(3));
    EXPECT_TRUE(s.sst_ingest);
    EXPECT_FALSE(s.link_cache.enabled);
    EXPECT_EQ(s.link_cache.capacity, kLinkCacheCapacity);
  }
  // Null unsets the variable even if the surrounding environment defines it, so the default is
  // what gets tested.
  Env sst("ORMEK_DB_SST_INGEST", nullptr);
  Env cache("ORMEK_COMMIT_PARENT_CACHE", "yes");
  auto s = BlockStore::open(d.path).value();
  EXPECT_FALSE(s.sst_ingest);
  EXPECT_TRUE(s.link_cache.enabled);
}

TEST(Open, BackgroundMigrationNeverLowersTheBest) {
  TempDir d("bg");
  {
    auto db = vesk_db::Database::open(d.path).value();
    auto c = bs_test::chain(0, 9);
    for (const auto& h : c) put_row(db, block_hash_text(h), h, block_hash_text(h));
  }
  std::string top;
  {
    auto s = BlockStore::open(d.path).value();
    // open returns without waiting for the pass, and its result does not appear in best_height by
    // itself.
    EXPECT_EQ(s.best_height, 0u);
    // The pass ends on its own thread; its end is visible through the shared record.
    while (s.migration_running()) std::this_thread::yield();
    // The next marker write adopts the migration's best instead of lowering the marker.
    s.persist_best();
    EXPECT_EQ(s.best_height, 9u);
    top = s.best_hash;
  }
  auto again = BlockStore::open(d.path).value();
  EXPECT_EQ(again.best_height, 9u);
  EXPECT_EQ(again.best_hash, top);
  EXPECT_TRUE(again.has_height(5));
}

namespace {

// Holds the background migration before its final marker write until released.
struct MigrationGate {
  // Static because the hook is a plain function pointer without an object. One gate at a time may
  // exist, and the constructor has to clear what the previous one left behind.
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline bool open = false;
  static inline bool reached = false;
  static void hook(std::string_view p) {
    if (p != "migrate-end") return;
    std::unique_lock lk(mu);
    // Runs on the migrating thread: it first wakes the test in wait_reached, then sleeps on the
    // same condition variable. Both waits test a flag, so a spurious wakeup or an early
    // notification does no harm.
    reached = true;
    cv.notify_all();
    cv.wait(lk, [] { return open; });
  }
  MigrationGate() {
    open = false;
    reached = false;
    g_pause_point.store(&MigrationGate::hook);
  }
  void wait_reached() {
    std::unique_lock lk(mu);
    cv.wait(lk, [] { return reached; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  ~MigrationGate() {
    // Release comes before the hook is removed, because a thread already inside the hook waits for
    // the flag and would not notice the removal.
    release();
    g_pause_point.store(nullptr);
  }
};

// Gives nothing for a marker that is absent or shorter than 8 bytes. An 8-byte marker gives its
// height with an empty hash.
std::optional<std::pair<uint64_t, std::string>> best_marker(const vesk_db::Database& db) {
  auto v = meta(db, kBestKey);
  if (!v || v->size() < 8) return std::nullopt;
  return std::pair<uint64_t, std::string>{vesk_core::load_be64(v->data()), std::string(as_text(ByteSpan(*v).subspan(8)))};
}

}  // namespace

TEST(Open, StoreWritesDuringMigrationKeepTheHigherBest) {
  for (bool reset : {false, true}) {
    TempDir d("held");
    {
      auto db = vesk_db::Database::open(d.path).value();
      for (const auto& h : bs_test::chain(0, 9)) put_row(db, block_hash_text(h), h, block_hash_text(h));
    }
    MigrationGate gate;
    auto s = BlockStore::open(d.path).value();
    gate.wait_reached();
    ASSERT_TRUE(s.migration_running());
    // The pass has already found 9 as its best but not written it, so this write puts 20 in
    // competition with a result that is still pending.
    ASSERT_TRUE(s.put_block_raw(20, "high").value());
    EXPECT_EQ(s.best_height, 20u);
    EXPECT_FALSE(best_marker(s.db));  // held back while the pass runs
    if (reset) s.reset_watermarks();
    gate.release();
    while (s.migration_running()) std::this_thread::yield();
    if (reset) {
      // Neither the pass's 9 nor the store's earlier 20 may come back: a reset made while the pass
      // is held still decides the final marker.
      EXPECT_EQ(best_marker(s.db), (std::pair<uint64_t, std::string>{0, ""}));
    } else {
      EXPECT_EQ(best_marker(s.db), (std::pair<uint64_t, std::string>{20, "high"}));
      s.persist_best();
      EXPECT_EQ(s.best_height, 20u);  // the migration's 9 is lower: nothing adopted
    }
  }
}

namespace {

// Thrown from the pause point to end a pass midway. Its own type lets EXPECT_THROW tell it from a
// real error.
struct CutShort {};

// Rows 0..n-1 under keys in height order, no index and no marker.
void fill_rows(vesk_db::Database& db, uint64_t n) {
  std::vector<std::pair<Bytes, Bytes>> pairs;
  for (uint64_t i = 0; i < n; ++i) {
    auto row = encode_stored_block({bs_test::bare_header(i), "h" + std::to_string(i), 0}).value();
    std::string key = "r" + std::to_string(1000000 + i);
    pairs.emplace_back(Bytes(key.begin(), key.end()), std::move(row));
  }
  ASSERT_TRUE(db.ingest_sorted_bodies(pairs).ok());
}

}  // namespace

// A pass cut short after a flush left index entries; the redo took them for an older
// index, queued nothing, wrote the best marker, and the rest of the rows stayed unindexed.
TEST(Migration, RedoneAfterACutFinishesWithItsOwnProgressMarker) {
  TempDir d("redo");
  // One full batch and a remainder, so the first pass is cut right after its only full flush.
  const uint64_t rows = kMigrateFlushRows + 300;
  {
  auto db = vesk_db::Database::open(d.path).value();
  fill_rows(db, rows);
  // Two rows at one height after the cut: the later key still wins on the redo.
  put_row(db, "r9999998", bs_test::bare_header(7, 1), "h7b");
  put_row(db, "r9999999", bs_test::bare_header(7, 2), "h7c");
  g_pause_point.store([](std::string_view p) {
    if (p == "migrate-flush") throw CutShort{};
  });
  EXPECT_THROW(BlockStore::migrate_index(db), CutShort);
  g_pause_point.store(nullptr);
  EXPECT_FALSE(meta(db, kBestKey));
  // The progress marker is the key of the last row in the flushed batch, here row
  // kMigrateFlushRows - 1 because rows count from 0.
  const std::string last_flushed = "r" + std::to_string(1000000 + kMigrateFlushRows - 1);
  EXPECT_EQ(meta(db, kMigrateKey), Bytes(last_flushed.begin(), last_flushed.end()));

  auto [h, hash] = BlockStore::migrate_index(db);
  EXPECT_EQ(h, rows - 1);
  // Both ends of the range and both sides of the cut, where a redo that resumed one row off would
  // leave a gap.
  for (uint64_t i : {uint64_t{0}, kMigrateFlushRows - 1, kMigrateFlushRows, rows - 1}) {
    auto k = height_key(i);
    const std::string key = "r" + std::to_string(1000000 + i);
    EXPECT_EQ(get(db, ByteSpan(k.data(), 9)), Bytes(key.begin(), key.end())) << i;
  }
  auto k7 = height_key(7);
  // The first pass had flushed r1000007 for height 7, so the redo must replace an entry of its own
  // earlier part and not treat it as a conflict.
  EXPECT_EQ(get(db, ByteSpan(k7.data(), 9)), Bytes({'r', '9', '9', '9', '9', '9', '9', '9'}));
  EXPECT_FALSE(meta(db, kMigrateKey));
  EXPECT_TRUE(meta(db, kBestKey));
  }
  // Finished: the next open finds the marker and does not migrate again.
  auto s = BlockStore::open(d.path).value();
  EXPECT_FALSE(s.migration);
  EXPECT_EQ(s.best_height, rows - 1);
  EXPECT_TRUE(s.has_height(rows - 1));
}

namespace {

// Holds the background migration after its walk, before its last flush, until released.
struct WalkGate {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline bool open = false, reached = false;
  static void hook(std::string_view p) {
    if (p != "migrate-walked") return;
    std::unique_lock lk(mu);
    reached = true;
    cv.notify_all();
    cv.wait(lk, [] { return open; });
  }
  WalkGate() {
    open = reached = false;
    g_pause_point.store(&WalkGate::hook);
  }
  void wait_reached() {
    std::unique_lock lk(mu);
    cv.wait(lk, [] { return reached; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  ~WalkGate() {
    release();
    g_pause_point.store(nullptr);
  }
};

}  // namespace

// The background pass wrote its queued entries blind: a block the store indexed meanwhile
// (best 0, so its cached test read nothing) was replaced by an older row's hash.
TEST(Migration, BackgroundEntriesTakeTheStoresConflictTest) {
  for (bool cache : {false, true}) {
    SCOPED_TRACE(cache ? "link cache on" : "link cache off");
    TempDir d("bgguard");
    auto c = bs_test::chain(0, 9);
    {
      auto db = vesk_db::Database::open(d.path).value();
      for (const auto& h : c) put_row(db, block_hash_text(h), h, block_hash_text(h));
    }
    Env env("ORMEK_COMMIT_PARENT_CACHE", cache ? "1" : nullptr);
    WalkGate gate;
    // The gate is installed first, since the pass starts inside open and could otherwise run past
    // the pause point.
    auto s = BlockStore::open(d.path).value();
    gate.wait_reached();
    auto other = bs_test::bare_header(5, 4);
    // Accepted because height 5 has no entry yet; the old row's entry is still in the queue.
    ASSERT_EQ(s.put_blocks_bulk_trusted(std::vector<ormek_header::OrmekBlockHeaderV0>{other}), 1u);
    gate.release();
    while (s.migration_running()) std::this_thread::yield();
    EXPECT_EQ(s.reader().hash_at_height(5), block_hash_text(other));
    // The conflict costs only height 5: other queued entries are still written.
    EXPECT_EQ(s.reader().hash_at_height(6), block_hash_text(c[6]));
    EXPECT_FALSE(meta(s.db, kMigrateKey));
  }
}
