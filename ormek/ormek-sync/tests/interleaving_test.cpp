// Forced interleavings of two mutations: the first is paused after its table change and
// before it persists, the second runs whole in between. Whatever the order, the durable
// keys and the mirror must end with the table's current state, because each persist and
// each mirror writes what it reads, not what its own change was.
#include <future>
#include <thread>

#include "ormek_sync/keys.hpp"
#include "ormek_sync/sync_store.hpp"
#include "support.hpp"

using namespace ormek_sync;

namespace {

#ifdef ORMEK_SYNC_TEST_HOOKS

// Runs `first` on its own thread, paused at its first pause point, runs `second` on this
// thread meanwhile, then lets `first` finish.
void interleave(SyncStore& store, const std::function<void()>& first, const std::function<void()>& second) {
  std::promise<void> paused, resume;
  auto resumed = resume.get_future().share();
  std::atomic<bool> once{false};
  store.set_test_hook([&](uint64_t) {
    if (once.exchange(true)) return;
    paused.set_value();
    resumed.wait();
  });
  std::thread t(first);
  paused.get_future().wait();
  second();
  resume.set_value();
  t.join();
  store.set_test_hook(nullptr);
}

bool has_key(const vesk_db::Database& db, uint64_t start) {
  const auto k = range_key(start);
  auto v = db.get(vesk_core::ByteSpan(k.data(), k.size()));
  EXPECT_TRUE(v.ok());
  return v->has_value();
}

TEST(Interleaving, AFetchRetriedBeforeItPersistsLeavesNoKey) {
  sync_test::ScratchDir dir;
  auto db = sync_test::open_db(dir.path());
  SyncStore store(100, db);
  interleave(
      store, [&] { store.mark_fetched_n(0, 100, 100); }, [&] { EXPECT_TRUE(store.retry_range(0)); });
  EXPECT_FALSE(store.state_of(0));
  EXPECT_FALSE(has_key(db, 0));
  EXPECT_TRUE(live_telemetry().rows.empty());
  EXPECT_EQ(live_telemetry().fetched_to, 100u);
}

TEST(Interleaving, AClaimOvertakenByAFetchKeepsTheFetchedKey) {
  sync_test::ScratchDir dir;
  auto db = sync_test::open_db(dir.path());
  SyncStore store(100, db);
  interleave(
      store, [&] { EXPECT_TRUE(store.claim(0, "pending")); }, [&] { store.mark_fetched_n(0, 100, 100); });
  EXPECT_TRUE(std::holds_alternative<Fetched>(*store.state_of(0)));
  EXPECT_TRUE(has_key(db, 0));
  ASSERT_EQ(live_telemetry().rows.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Fetched>(live_telemetry().rows[0].state));
}

TEST(Interleaving, WatermarksPersistedLateAreTheCurrentOnes) {
  sync_test::ScratchDir dir;
  auto db = sync_test::open_db(dir.path());
  SyncStore store(100, db);
  interleave(
      store, [&] { store.mark_verified_to(50); }, [&] { store.mark_fetched_n(300, 100, 100); });
  auto v = db.get(sync_test::key_bytes(kWatermarksKey));
  ASSERT_TRUE(v.ok() && v->has_value());
  EXPECT_EQ(decode_watermarks(**v), std::make_pair(uint64_t{400}, uint64_t{50}));
}

#else

TEST(Interleaving, NeedsTheTestBuild) { GTEST_SKIP() << "pause points are compiled into Sanitize and Debug builds"; }

#endif

}  // namespace
