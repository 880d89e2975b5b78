/*
 * Tests the range ledger against a real database in a scratch directory and a clock moved by hand.
 * The tests look at it from three sides: the table through the store's own readers, the raw keys
 * in the database, and the process-wide telemetry. Since the last store to mirror wins, a
 * throwaway store with a distinctive chunk is mirrored before some calls; if that chunk still
 * shows afterwards, the call did not mirror. Except for the race of claims near the end, each test
 * drives its stores from one thread.
 */
#include "ormek_sync/sync_store.hpp"

#include <cmath>
#include <thread>

#include "ormek_sync/keys.hpp"
#include "support.hpp"

using namespace ormek_sync;
using sync_test::ManualClock;
using sync_test::ScratchDir;

namespace {

// Reads the key past the store, so a test can also see what is on disk for a range that the table
// has dropped.
std::optional<vesk_core::Bytes> raw_range(const vesk_db::Database& db, uint64_t start) {
  const auto k = range_key(start);
  auto v = db.get(vesk_core::ByteSpan(k.data(), k.size()));
  EXPECT_TRUE(v.ok());
  return *v;
}

void put_range(vesk_db::Database& db, uint64_t start, vesk_core::Bytes value) {
  const auto k = range_key(start);
  ASSERT_TRUE(db.put(vesk_core::ByteSpan(k.data(), k.size()), value).ok());
}

std::optional<vesk_core::Bytes> raw_watermarks(const vesk_db::Database& db) {
  auto v = db.get(sync_test::key_bytes(kWatermarksKey));
  EXPECT_TRUE(v.ok());
  return *v;
}

// Spelled out instead of taken from the key header, so that a changed mark byte fails these tests.
const vesk_core::Bytes kF{'f'};

// Another store's mirror, so a test can tell whether a later call mirrored.
void mirror_marker(uint64_t chunk) { SyncStore(chunk, std::nullopt).mirror(); }

// Members are destroyed in reverse order: the store goes first, then the database handle, and the
// directory is removed last. In the other order its files would be deleted while the database was
// still open.
class SyncStoreTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  vesk_db::Database db = sync_test::open_db(dir.path());
  ManualClock clock;
  SyncStore store{100, db, clock.fn()};
};

TEST(SyncStoreNoDb, ChunkZeroBecomesOne) {
  SyncStore s = SyncStore::with_db(0, std::nullopt);
  EXPECT_EQ(s.chunk(), 1u);
  ASSERT_TRUE(s.claim(41, "pending"));
  const auto t = s.snapshot();
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0].start, 41u);
  EXPECT_EQ(t.rows[0].end, 42u);
  EXPECT_EQ(t.chunk, 1u);
}

TEST(SyncStoreNoDb, WorksInMemoryAndLoadsNothing) {
  mirror_marker(7777);
  SyncStore s(10, std::nullopt);
  const uint64_t starts[] = {0, 10, 20};
  EXPECT_EQ(s.load(starts), 0u);
  EXPECT_EQ(live_telemetry().chunk, 7777u);  // load without a database does not mirror
  EXPECT_TRUE(s.claim(0, "p"));
  s.mark_fetched_n(10, 10, 10);
  s.mark_verified_to(5);
  EXPECT_EQ(s.fetched_to(), 20u);
  EXPECT_EQ(s.verified_to(), 5u);
  // A watermark of 5 drops neither range, as they end at 10 and 20.
  EXPECT_EQ(s.outstanding(), 2u);
  EXPECT_EQ(live_telemetry().chunk, 10u);
}

// Each step starts from the state the one before it left, so the order of the rows matters and a
// step cannot be moved on its own.
TEST_F(SyncStoreTest, Transitions) {
  struct Step {
    const char* what;
    std::function<void(SyncStore&)> op;
    std::optional<int> want;  // state index at 500 afterwards: 0 Claimed, 1 Fetched; none untracked
  } steps[] = {
      {"claim", [](SyncStore& s) { EXPECT_TRUE(s.claim(500, "pending")); }, 0},
      {"claim again", [](SyncStore& s) { EXPECT_FALSE(s.claim(500, "other")); }, 0},
      {"note", [](SyncStore& s) { s.note_peer(500, "peer-a"); }, 0},
      {"release claim", [](SyncStore& s) { s.release(500); }, std::nullopt},
      {"fetch untracked", [](SyncStore& s) { s.mark_fetched_n(500, 100, 100); }, 1},
      {"claim fetched", [](SyncStore& s) { EXPECT_FALSE(s.claim(500, "p")); }, 1},
      {"note fetched", [](SyncStore& s) { s.note_peer(500, "p"); }, 1},
      {"release fetched", [](SyncStore& s) { s.release(500); }, 1},
      {"sweep", [](SyncStore& s) { EXPECT_TRUE(s.sweep_timeouts(0).empty()); }, 1},
      {"retry fetched", [](SyncStore& s) { EXPECT_TRUE(s.retry_range(500)); }, std::nullopt},
      {"retry untracked", [](SyncStore& s) { EXPECT_FALSE(s.retry_range(500)); }, std::nullopt},
      {"claim", [](SyncStore& s) { EXPECT_TRUE(s.claim(500, "p")); }, 0},
      {"fetch claimed", [](SyncStore& s) { s.mark_fetched_n(500, 100, 1); }, 1},
      {"retain above", [](SyncStore& s) { s.retain_from(501); }, std::nullopt},
      {"retain leaves the key", [this](SyncStore&) { EXPECT_EQ(raw_range(db, 500), kF); }, std::nullopt},
      {"claim", [](SyncStore& s) { EXPECT_TRUE(s.claim(500, "p")); }, 0},
      {"retain at", [](SyncStore& s) { s.retain_from(500); }, 0},
      {"clear", [](SyncStore& s) { s.clear_ranges(); }, std::nullopt},
      {"claim", [](SyncStore& s) { EXPECT_TRUE(s.claim(500, "p")); }, 0},
      {"verify past claim", [](SyncStore& s) { s.mark_verified_to(600); }, std::nullopt},
  };
  for (const auto& st : steps) {
    st.op(store);
    const auto got = store.state_of(500);
    if (!st.want) {
      EXPECT_FALSE(got) << st.what;
    } else {
      ASSERT_TRUE(got) << st.what;
      EXPECT_EQ(static_cast<int>(got->index()), *st.want) << st.what;
    }
    // After the persisting operations only a fetched range has a durable key; retain_from,
    // clear_ranges and mark_verified_to leave the keys as they were.
    const std::string_view what = st.what;
    // The step's name selects the check, so the first word of a new row decides whether its
    // durable key is compared.
    if (what.starts_with("claim") || what.starts_with("release") || what.starts_with("retry") ||
        what.starts_with("fetch")) {
      EXPECT_EQ(raw_range(db, 500).has_value(), got && std::holds_alternative<Fetched>(*got)) << st.what;
    }
  }
}

TEST_F(SyncStoreTest, ClaimOfAFetchedRangeKeepsIt) {
  store.mark_fetched_n(0, 100, 100);
  EXPECT_FALSE(store.claim(0, "p"));
  EXPECT_TRUE(std::holds_alternative<Fetched>(*store.state_of(0)));
  EXPECT_EQ(raw_range(db, 0), kF);
}

TEST_F(SyncStoreTest, ClaimDeletesAStaleKey) {
  put_range(db, 300, kF);
  // A key on disk does not block a claim, because only the table is asked. Persisting the claim
  // then deletes the key, so a restart would not restore the range as fetched.
  EXPECT_TRUE(store.claim(300, "pending"));
  EXPECT_FALSE(raw_range(db, 300));
}

TEST_F(SyncStoreTest, NotePeerNamesOnceAndCountsTo255) {
  ASSERT_TRUE(store.claim(0, "pending"));
  // The counter is full after 255 notes; the last 45 leave both it and the name as they are.
  for (int k = 0; k < 300; ++k) store.note_peer(0, "peer-" + std::to_string(k));
  const auto c = std::get<Claimed>(*store.state_of(0));
  EXPECT_EQ(c.attempts, 255);
  EXPECT_EQ(c.peer, "peer-0");
  // An untracked start: nothing happens and nothing is mirrored.
  mirror_marker(4242);
  store.note_peer(900, "x");
  EXPECT_FALSE(store.state_of(900));
  EXPECT_EQ(live_telemetry().chunk, 4242u);
}

TEST_F(SyncStoreTest, ReleaseRewritesAFetchedKeyAndDeletesOthers) {
  store.mark_fetched_n(0, 100, 100);
  // Removed past the store, so finding the key again below proves that release() wrote it anew
  // from the table.
  ASSERT_TRUE(db.del(vesk_core::ByteSpan(range_key(0).data(), kRangeKeyLen)).ok());
  store.release(0);
  EXPECT_EQ(raw_range(db, 0), kF);

  put_range(db, 700, kF);
  mirror_marker(4343);
  store.release(700);  // untracked
  EXPECT_FALSE(raw_range(db, 700));
  EXPECT_EQ(live_telemetry().chunk, 100u);  // still mirrors
}

TEST_F(SyncStoreTest, FetchedToRisesByAtMostOneChunk) {
  store.mark_fetched_n(1000, 5000, 100);
  EXPECT_EQ(store.fetched_to(), 1100u);
  store.mark_fetched_n(0, 40, 40);  // lower: fetched_to stays
  EXPECT_EQ(store.fetched_to(), 1100u);
  // Ten below the top, a chunk of 100 would wrap around to 89; the sum saturates instead.
  store.mark_fetched_n(UINT64_MAX - 10, 100, 0);
  EXPECT_EQ(store.fetched_to(), UINT64_MAX);
  // 100 + 40 + 0: the counter adds up the third argument, which is not capped by the chunk as the
  // second is.
  EXPECT_EQ(store.fetched_blocks(), 140u);
  EXPECT_EQ(decode_watermarks(*raw_watermarks(db)), std::make_pair(UINT64_MAX, uint64_t{0}));
}

TEST_F(SyncStoreTest, WatermarksOnDiskAreByteExact) {
  store.mark_fetched_n(0, 1, 1);
  store.mark_verified_to(2);
  const vesk_core::Bytes want{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(raw_watermarks(db), want);
}

TEST_F(SyncStoreTest, VerifiedToDropsRangesEndingAtOrBelowIt) {
  store.mark_fetched_n(0, 100, 100);    // ends at 100
  store.mark_fetched_n(100, 100, 100);  // ends at 200
  // Starts need not be multiples of the chunk. This one overlaps the range at 100 and puts an end
  // just one past the watermark set next.
  ASSERT_TRUE(store.claim(101, "p"));   // ends at 201
  store.mark_verified_to(200);
  EXPECT_EQ(store.verified_to(), 200u);
  EXPECT_FALSE(store.state_of(0));
  EXPECT_FALSE(store.state_of(100));
  EXPECT_TRUE(store.state_of(101));
  EXPECT_EQ(store.tracked(), 1u);
  // The dropped ranges' keys stay in the database.
  EXPECT_EQ(raw_range(db, 0), kF);
  EXPECT_EQ(raw_range(db, 100), kF);

  // Not above: no write, no mirror.
  ASSERT_TRUE(db.del(sync_test::key_bytes(kWatermarksKey)).ok());
  mirror_marker(4444);
  // 200 equals the watermark and 150 lies below it. Both calls must return before they persist or
  // mirror, or the deleted key would come back and the marker would be gone.
  store.mark_verified_to(200);
  store.mark_verified_to(150);
  EXPECT_FALSE(raw_watermarks(db));
  EXPECT_EQ(live_telemetry().chunk, 4444u);
  EXPECT_EQ(store.verified_to(), 200u);
}

TEST_F(SyncStoreTest, VerifiedAtTheTopDropsTheSaturatedRange) {
  store.mark_fetched_n(UINT64_MAX, 1, 1);  // end saturates at the top
  store.mark_verified_to(UINT64_MAX);
  EXPECT_EQ(store.tracked(), 0u);
}

TEST_F(SyncStoreTest, SweepRemovesOldClaimsOnly) {
  ASSERT_TRUE(store.claim(300, "p"));
  clock.advance(500);
  ASSERT_TRUE(store.claim(100, "p"));
  store.mark_fetched_n(200, 100, 100);
  clock.advance(500);  // claim 300 is 1,000 ms old, claim 100 500 ms
  // Claim 300 is exactly as old as the timeout and goes, since the limit is inclusive; the fetched
  // range at 200 does not time out.
  EXPECT_EQ(store.sweep_timeouts(1000), (std::vector<uint64_t>{300}));
  EXPECT_EQ(store.sweep_timeouts(1000), (std::vector<uint64_t>{}));
  // A clock that went back makes every age 0.
  clock.set(0);
  EXPECT_TRUE(store.sweep_timeouts(1).empty());
  // A timeout of 0 takes even a claim of age 0, as 0 >= 0.
  EXPECT_EQ(store.sweep_timeouts(0), (std::vector<uint64_t>{100}));
  EXPECT_TRUE(std::holds_alternative<Fetched>(*store.state_of(200)));
  EXPECT_EQ(store.outstanding(), 1u);
}

TEST_F(SyncStoreTest, SweepOfNothingDoesNotMirror) {
  store.mark_fetched_n(0, 100, 1);
  mirror_marker(4545);
  EXPECT_TRUE(store.sweep_timeouts(0).empty());
  EXPECT_EQ(live_telemetry().chunk, 4545u);
}

TEST_F(SyncStoreTest, OutstandingCountsClaimsAndFetched) {
  EXPECT_TRUE(store.may_fetch(1));
  ASSERT_TRUE(store.claim(0, "p"));
  store.mark_fetched_n(100, 100, 100);
  EXPECT_EQ(store.outstanding(), 2u);
  EXPECT_EQ(store.tracked(), 2u);
  // The limit is exclusive: with 2 outstanding, a limit of 2 is already reached, while 3 leaves
  // room for one more.
  EXPECT_FALSE(store.may_fetch(2));
  EXPECT_TRUE(store.may_fetch(3));
}

TEST_F(SyncStoreTest, SnapshotRowsAndRate) {
  EXPECT_EQ(store.snapshot().blocks_per_sec, 0.0);
  // Only the third argument feeds the rate: 1 here and 1,149 below make the 1,150 blocks.
  store.mark_fetched_n(0, 100, 1);
  EXPECT_TRUE(std::isnan(store.snapshot().blocks_per_sec));  // under 250 ms in
  clock.advance(2000);
  ASSERT_TRUE(store.claim(100, "pending"));
  store.note_peer(100, "peer-b");
  clock.advance(300);
  store.mark_fetched_n(200, 100, 1149);
  const auto t = store.snapshot();
  EXPECT_DOUBLE_EQ(t.blocks_per_sec, 500.0);  // 1,150 blocks in 2.3 s
  EXPECT_EQ(t.fetched_blocks, 1150u);
  EXPECT_EQ(t.fetched_to, 300u);
  EXPECT_EQ(t.chunk, 100u);
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[0].start, 0u);
  EXPECT_EQ(t.rows[0].age_ms, 2300u);
  // The clock starts at 1,000,000 and had advanced by 2,000 when the claim was made. The note
  // changes the name and the count but leaves the claim's time alone.
  EXPECT_EQ(t.rows[1].state, RangeState(Claimed{"peer-b", 1'002'000, 1}));
  EXPECT_EQ(t.rows[1].age_ms, 300u);
  EXPECT_EQ(t.rows[1].end, 200u);
  EXPECT_EQ(t.rows[2].age_ms, 0u);
}

TEST(SyncStoreNoDb, FreshSnapshotRates) {
  ManualClock clock;
  SyncStore s(10, std::nullopt, clock.fn());
  s.mark_fetched_n(0, 10, 1);
  // The clock has not moved, so there is no time to divide by; the store below has no blocks and
  // reports 0.0 whatever the time.
  EXPECT_TRUE(std::isnan(s.snapshot().blocks_per_sec));
  SyncStore none(10, std::nullopt, clock.fn());
  EXPECT_EQ(none.snapshot().blocks_per_sec, 0.0);
}

TEST_F(SyncStoreTest, LiveTelemetryRecomputesAges) {
  ASSERT_TRUE(store.claim(0, "pending"));
  store.mark_fetched_n(100, 100, 100);
  const uint64_t at = clock.ms->load();
  // The store's clock stands still and the mirrored ages are 0, so the 5,000 can only come from
  // recomputing against the time passed in.
  auto t = live_telemetry_at(at + 5000);
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0].age_ms, 5000u);
  EXPECT_EQ(t.rows[1].age_ms, 5000u);
  EXPECT_EQ(live_telemetry_at(at - 1).rows[0].age_ms, 0u);
}

// A session's store, its database closed and opened again from its files, as after a
// restart: fetched ranges and watermarks come back, claims do not.
TEST(SyncStoreResume, FetchedRangesAndWatermarksSurviveARestart) {
  ScratchDir dir;
  ManualClock clock;
  {
    // The store is given the only handle to this database, so the end of the block closes it
    // before the same directory is opened again.
    SyncStore first(100, sync_test::open_db(dir.path()), clock.fn());
    first.mark_fetched_n(0, 100, 100);
    first.mark_fetched_n(200, 100, 100);
    ASSERT_TRUE(first.claim(100, "p"));
    first.mark_verified_to(50);
  }
  SyncStore next(100, sync_test::open_db(dir.path()), clock.fn());
  std::vector<uint64_t> starts;
  for (uint64_t k = 0; k < 512; ++k) starts.push_back(k * 100);
  // Of the 512 starts only 0 and 200 have a key. The claim at 100 wrote none, and the watermark of
  // 50 lies below the end of the first range, which therefore was not dropped.
  EXPECT_EQ(next.load(starts), 2u);
  EXPECT_EQ(next.fetched_to(), 300u);
  EXPECT_EQ(next.verified_to(), 50u);
  EXPECT_TRUE(std::holds_alternative<Fetched>(*next.state_of(0)));
  EXPECT_FALSE(next.state_of(100));
  EXPECT_TRUE(std::holds_alternative<Fetched>(*next.state_of(200)));
  EXPECT_EQ(live_telemetry().rows.size(), 2u);
}

TEST_F(SyncStoreTest, LoadTakesAnyValueAndOverwritesAClaim) {
  put_range(db, 100, {'x', 'y'});
  ASSERT_TRUE(store.claim(100, "p"));  // deletes the key ...
  put_range(db, 100, {'z'});           // ... which another writer puts back
  const uint64_t starts[] = {0, 100, 200};
  // Only the presence of a key counts, so a value the store itself would not write still restores
  // the range.
  EXPECT_EQ(store.load(starts), 1u);
  EXPECT_TRUE(std::holds_alternative<Fetched>(*store.state_of(100)));
  EXPECT_EQ(store.fetched_to(), 0u);  // no watermarks key: unchanged
}

TEST_F(SyncStoreTest, LoadIgnoresAWatermarksValueOfAnotherLength) {
  store.mark_fetched_n(0, 100, 100);
  store.mark_verified_to(10);
  for (size_t len : {0, 1, 15, 17, 32}) {
    if (len == 0) continue;  // an empty value is the engine's deletion
    ASSERT_TRUE(db.put(sync_test::key_bytes(kWatermarksKey), vesk_core::Bytes(len, 0xFF)).ok());
    // A new store starts with both watermarks at 0, so anything taken from the 0xFF bytes would
    // show at once.
    SyncStore s(100, db, clock.fn());
    EXPECT_EQ(s.load({}), 0u);
    EXPECT_EQ(s.fetched_to(), 0u) << len;
    EXPECT_EQ(s.verified_to(), 0u) << len;
  }
}

TEST_F(SyncStoreTest, ConcurrentClaimsOfOneStartHaveOneWinner) {
  // Six threads race in each of 50 rounds, as a single round may well run without any overlap.
  for (uint64_t start = 0; start < 50; ++start) {
    std::atomic<int> wins{0};
    std::vector<std::thread> ts;
    for (int k = 0; k < 6; ++k)
      ts.emplace_back([&, k] { wins += store.claim(start * 100, "t" + std::to_string(k)) ? 1 : 0; });
    for (auto& t : ts) t.join();
    EXPECT_EQ(wins.load(), 1);
  }
  EXPECT_EQ(store.tracked(), 50u);
}

}  // namespace
