#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support.hpp"

using namespace ormek_block_store;
using bs_test::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

// Holds the opener at one pause point until released, or throws there.
struct Gate {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline std::string point;
  static inline bool open = false;
  static inline bool fail = false;
  static void hook(std::string_view p) {
    std::unique_lock lk(mu);
    if (p != point) return;
    if (fail) throw std::runtime_error("boom");
    cv.wait(lk, [] { return open; });
  }
  Gate(std::string p, bool throws = false) {
    std::lock_guard lk(mu);
    point = std::move(p);
    open = false;
    fail = throws;
    g_pause_point.store(&Gate::hook);
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  ~Gate() {
    release();
    g_pause_point.store(nullptr);
  }
};

void wait_until_free(const std::filesystem::path& dir) {
  for (int i = 0; i < 2000; ++i) {
    if (BlockStore::open(dir).ok()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  FAIL() << "a late store still holds " << dir;
}

const WatchdogTiming kFast{std::chrono::milliseconds(20), 5, 45};

uint64_t units_since(Clock::time_point t0) {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count() / 20);
}

}  // namespace

TEST(Watchdog, QuickOpenIsHandedBackEvenWithTimeoutZero) {
  TempDir d("wd");
  auto progress = OpenProgress::make();
  auto s = BlockStore::open_with_timeout_and_progress(d.path, 0, progress, {std::chrono::milliseconds(60000), 5, 45});
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(progress->snapshot().finished);
}

TEST(Watchdog, TimeoutFiresBetweenTAndTPlusTheWait) {
  TempDir d("wd");
  for (uint64_t t : {0, 7}) {
    Gate gate("open");
    const auto t0 = Clock::now();
    auto s = BlockStore::open_with_timeout(d.path, t, kFast);
    const uint64_t took = units_since(t0);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "open timed out after " + std::to_string(t) +
                             "s (incompatible or locked store \xE2\x80\x94 falling back to a fresh store)");
    EXPECT_GE(took, std::max<uint64_t>(t, 5));
    // The upper bound only tells a watchdog that fires from one that never does: a sanitizer
    // build on a loaded machine can lose several hundred units (20 ms each) to scheduling.
    EXPECT_LE(took, t + 5 + 500);
  }
}

TEST(Watchdog, StallOnlyWhileReplayIsUnfinished) {
  TempDir d("wd");
  {
    auto db = vesk_db::Database::open(d.path).value();
    ASSERT_TRUE(db.put(as_bytes("k"), as_bytes("v")).ok());
  }
  {
    Gate gate("replay");  // the replay reports (0, size) and then hangs
    auto progress = OpenProgress::make();
    const auto t0 = Clock::now();
    auto s = BlockStore::open_with_timeout_and_progress(d.path, 1000, progress, kFast);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "open stalled \xE2\x80\x94 no progress for 45s (corrupt or incompatible store \xE2\x80\x94 "
                         "falling back to a fresh store)");
    EXPECT_GE(units_since(t0), 45u);
    EXPECT_GT(progress->snapshot().total, 0u);
    gate.release();
    while (!progress->snapshot().finished) std::this_thread::yield();
  }
  {
    // Held before the engine opens: nothing to replay yet, so only the timeout applies.
    Gate gate("open");
    auto s = BlockStore::open_with_timeout_and_progress(d.path, 60, OpenProgress::make(), kFast);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("open timed out after 60s"), std::string::npos) << s.error();
  }
  wait_until_free(d.path);  // the late opener above lets go of the directory
  {
    // No deadline at 2^62 - 1: a held replay is neither timed out nor stalled until released.
    Gate gate("replay");
    auto progress = OpenProgress::make();
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * 60));  // past the stall window
      gate.release();
    });
    auto s = BlockStore::open_with_timeout_and_progress(d.path, kNoTimeout, progress, kFast);
    releaser.join();
    EXPECT_TRUE(s.ok()) << s.error();
  }
}

TEST(Watchdog, OpenerThatThrowsIsReported) {
  TempDir d("wd");
  Gate gate("open", true);
  auto s = BlockStore::open_with_timeout(d.path, 100, kFast);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "open watchdog thread died unexpectedly");
}

TEST(Watchdog, LateStoreIsClosed) {
  TempDir d("wd");
  auto progress = OpenProgress::make();
  {
    Gate gate("open");
    auto s = BlockStore::open_with_timeout_and_progress(d.path, 0, progress, kFast);
    ASSERT_FALSE(s.ok());
    EXPECT_FALSE(progress->snapshot().finished);
  }  // released: the late open now completes
  while (!progress->snapshot().finished) std::this_thread::yield();
  // The late store is dropped by its opener, so the directory opens again.
  wait_until_free(d.path);
}
