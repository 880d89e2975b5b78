// The no-progress watchdog on an injected clock (stall, wedge, self-heals then WEDGE,
// recent-only), the full resync and the reset after a self-heal.
#include <gtest/gtest.h>

#include "ormek_top_sync/block_sync/driver.hpp"
#include "support.hpp"

namespace {

using namespace ormek_top_sync::block_sync;
using namespace std::chrono_literals;

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.emplace(dir_.open());
    store_->set_base(1);
    lane_.verified_at = t0_;
  }
  // One step `secs` after the last verified progress.
  bool step(uint64_t secs, uint32_t served) {
    return run_watchdog(wd_, lane_, *store_, shared_, served, 45, t0_ + std::chrono::seconds(secs), log_);
  }
  void frontier(uint64_t synced, uint64_t best, uint32_t peers) {
    store_->synced = synced;
    store_->best_height = best;
    std::lock_guard lock(shared_.mu);
    shared_.state.set_peers(peers);
  }
  std::optional<std::string> spine_break() {
    std::lock_guard lock(shared_.mu);
    return shared_.state.spine_break;
  }
  sv_test::StoreDir dir_;
  std::optional<ormek_block_store::BlockStore> store_;
  SharedSyncState shared_;
  VerifyLane lane_;
  WatchdogLane wd_;
  SyncInstant t0_ = SyncInstant{} + 1h;
  std::vector<std::string> lines_;
  std::function<void(std::string)> log_ = [this](std::string l) { lines_.push_back(std::move(l)); };
};

TEST_F(WatchdogTest, VerdictTable) {
  struct Case {
    const char* name;
    uint64_t secs, synced, best;
    uint32_t peers, served;
    bool heal;
    std::optional<std::string> break_prefix;  // the logged line's start
  };
  const std::vector<Case> cases{
      {"44 s: nothing", 44, 5000, 6000, 1, 4, false, std::nullopt},
      {"hole, no peers: STALL", 45, 5000, 6000, 0, 4, false, "[sync] ✗ SPINE BREAK (STALL) — no-progress watchdog: "
                                                           "contiguous frontier stuck at height 5000 for 45s while a "
                                                           "higher block (6000) is already held"},
      {"wedge, 3 answers: nothing", 45, 5000, 5000, 1, 3, false, std::nullopt},
      {"wedge, no peers: nothing", 45, 5000, 5000, 0, 9, false, std::nullopt},
      {"wedge, 4 answers: heal", 45, 5000, 5000, 1, 4, true, std::nullopt},
      {"hole and served: heal", 45, 5000, 6000, 1, 4, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wd_ = {};
    lane_.break_reported = false;
    lines_.clear();
    frontier(c.synced, c.best, c.peers);
    EXPECT_EQ(step(c.secs, c.served), c.heal);
    if (c.heal) {
      EXPECT_EQ(store_->synced, 904u);
      ASSERT_EQ(lines_.size(), 1u);
      EXPECT_TRUE(wd_.heal_pending);
      wd_.heal_pending = false;
      EXPECT_EQ(lines_[0].rfind("[sync] 🔧 frontier WEDGE self-heal #1 — honest headers refuse to splice at h=5000 "
                                "(no-progress watchdog: contiguous frontier ",
                                0),
                0u)
          << lines_[0];
      EXPECT_NE(lines_[0].find("); rolled local frontier back to h=904, refetching clean"), std::string::npos);
      EXPECT_FALSE(spine_break());
    } else if (c.break_prefix) {
      ASSERT_EQ(lines_.size(), 1u);
      EXPECT_EQ(lines_[0].rfind(*c.break_prefix, 0), 0u) << lines_[0];
      EXPECT_EQ(spine_break(), lines_[0].substr(lines_[0].find("no-progress")));
      EXPECT_EQ(shared_.state.spine_break_height, c.synced);
      // Logged once while it lasts.
      step(c.secs + 1, c.served);
      EXPECT_EQ(lines_.size(), 1u);
    } else {
      EXPECT_TRUE(lines_.empty());
      EXPECT_FALSE(spine_break());
    }
  }
}

TEST_F(WatchdogTest, ThreeHealsThenWedgeBreak) {
  for (uint32_t n = 1; n <= 3; ++n) {
    frontier(5000, 5000, 2);
    ASSERT_TRUE(step(45, 4));
    EXPECT_EQ(wd_.wedge_heals, n);
    EXPECT_EQ(shared_.state.wedge_heals, n);
    // As in the driver: the heal restarted the stall clock and the refetch re-verified
    // the heights below the stuck one. A quiet step then keeps the episode's count.
    frontier(5000, 5000, 2);
    store_->verified = 5000;
    EXPECT_FALSE(step(10, 4));
    EXPECT_EQ(wd_.wedge_heals, n);
  }
  frontier(5000, 5000, 2);
  lines_.clear();
  EXPECT_FALSE(step(45, 4));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("[sync] ✗ SPINE BREAK (WEDGE) — no-progress watchdog: contiguous frontier WEDGED at "
                            "height 5000 for 45s — peers keep serving",
                            0),
            0u)
      << lines_[0];
  EXPECT_EQ(store_->synced, 5000u);  // no fourth rollback
  // Progress past the stuck height ends the episode: the count and the break clear.
  store_->verified = 5001;
  lane_.verified_at = t0_ + 40s;
  EXPECT_FALSE(step(45, 4));
  EXPECT_EQ(wd_.wedge_heals, 0u);
  EXPECT_EQ(shared_.state.wedge_heals, 0u);
  EXPECT_FALSE(spine_break());
  EXPECT_FALSE(lane_.break_reported);
}

TEST_F(WatchdogTest, AFallenVerifiedWatermarkRestartsTheStallClock) {
  // Verified up to 100,000 before a wipe; the store now verifies from its base again.
  lane_.verified_seen = 100'000;
  frontier(5000, 5000, 1);
  EXPECT_FALSE(step(45, 4));
  EXPECT_EQ(store_->synced, 5000u);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(lane_.verified_seen, store_->verified);
  EXPECT_FALSE(step(89, 4));
  EXPECT_TRUE(step(90, 4));  // 45 s without progress since the wipe
}

TEST_F(WatchdogTest, RollbackStopsAtBaseAndRecentOnlyShowsNothing) {
  frontier(1001, 1001, 1);
  EXPECT_TRUE(step(45, 4));
  EXPECT_EQ(store_->synced, 1u);

  wd_ = {};
  lines_.clear();
  frontier(5000, 6000, 0);
  shared_.state.recent_only = true;
  shared_.state.spine_break = "old";
  EXPECT_FALSE(step(600, 4));
  EXPECT_TRUE(lines_.empty());
  EXPECT_FALSE(spine_break());
}

// A driver context over a real store and bookkeeping store, no swarm.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.emplace(dir_.open());
    store_->set_base(1);
    sv_test::put_trusted(*store_, sv_test::good_chain(1, 50));
    ctx_.store = &*store_;
    ctx_.shared = std::make_shared<SharedSyncState>();
    ctx_.flags = std::make_shared<SessionFlags>();
    ctx_.sync_store = std::make_shared<ormek_sync::SyncStore>(10, store_->db);
    ctx_.config.sync_base = 1;
    ctx_.log = [this](std::string l) { lines_.push_back(std::move(l)); };
  }
  sv_test::StoreDir dir_;
  std::optional<ormek_block_store::BlockStore> store_;
  DriverContext ctx_;
  std::vector<std::string> lines_;
  SyncInstant now_ = SyncInstant{} + 1h;
};

TEST_F(RecoveryTest, TwoResyncRequestsGiveOneResync) {
  ctx_.flags->full_resync_request = true;
  ctx_.flags->full_resync_request = true;
  ctx_.shared->state.synced_to = 51;
  int cleared = 0;
  const std::function<void()> clear_skeleton = [&] { ++cleared; };
  testing::internal::CaptureStderr();
  full_resync_check(ctx_, clear_skeleton);
  full_resync_check(ctx_, clear_skeleton);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "⟳ RESYNC — watermarks zeroed (synced_to 51 → 0), range claims cleared; sync restarts from base\n");
  EXPECT_EQ(store_->synced, 0u);
  EXPECT_EQ(ctx_.shared->state.synced_to, 0u);
  EXPECT_EQ(cleared, 1);  // the earlier snapshot's skeleton goes with the watermarks
}

TEST_F(RecoveryTest, ResetAfterHealRestartsClocksAndAnswers) {
  ctx_.answer_book.frontier_served = 7;
  ctx_.book.cooldown_until["p"] = now_;
  ctx_.answer_book.cooldown_until["p"] = now_;
  ctx_.watchdog.heal_pending = true;
  reset_after_self_heal(ctx_, now_);
  EXPECT_FALSE(ctx_.watchdog.heal_pending);
  EXPECT_EQ(ctx_.answer_book.frontier_served, 0u);
  EXPECT_TRUE(ctx_.book.cooldown_until.empty());
  EXPECT_TRUE(ctx_.answer_book.cooldown_until.empty());
  EXPECT_EQ(ctx_.lane.verified_at, now_);
  EXPECT_EQ(ctx_.lane.verified_seen, store_->verified);
  EXPECT_EQ(ctx_.book.last_advance, now_);
  EXPECT_EQ(ctx_.synced_at_advance, 51u);
}

}  // namespace
