// The tip oracle: reconciliation of readings (seed adoption, strikes), back-off, and the
// loop over scripted readings and sleeps.
#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ormek_top_sync/block_sync/tip_oracle.hpp"

namespace {

using namespace ormek_top_sync::block_sync;
using std::chrono::milliseconds;

const SyncInstant kT0 = SyncInstant() + std::chrono::hours(1);

P2PSyncState with_heights(uint64_t tip, uint64_t h, bool confirmed) {
  P2PSyncState s;
  s.network_tip = tip;
  s.oracle_confirmed = confirmed;
  s.synced_to = s.downloaded_to = s.stored_to = s.verified_to = s.base = h;
  return s;
}

void expect_store_heights(const P2PSyncState& s, uint64_t h) {
  EXPECT_EQ(s.synced_to, h);
  EXPECT_EQ(s.downloaded_to, h);
  EXPECT_EQ(s.stored_to, h);
  EXPECT_EQ(s.verified_to, h);
  EXPECT_EQ(s.base, h);
}

TEST(TipReconciler, FirstDifferingReadingAdoptsOverSeed) {
  struct Case {
    uint64_t seed, reading;
    std::string log;
  };
  const std::vector<Case> cases = {
      {1'000'000, 997'000,
       "[tipfetch] first oracle confirmation this session — adopting 997000 over unverified seed 1000000 (seed looks "
       "poisoned — seed dropped, block store kept)"},
      {1'000'000, 999'000,
       "[tipfetch] first oracle confirmation this session — adopting 999000 over unverified seed 1000000"},
      {1'000'000, 997'999,
       "[tipfetch] first oracle confirmation this session — adopting 997999 over unverified seed 1000000 (seed looks "
       "poisoned — seed dropped, block store kept)"},
      {1'000'000, 998'000,
       "[tipfetch] first oracle confirmation this session — adopting 998000 over unverified seed 1000000"},
      {0, 500, "[tipfetch] first oracle confirmation this session — adopting 500 over unverified seed 0"},
  };
  for (const auto& c : cases) {
    P2PSyncState s = with_heights(c.seed, 999'500, false);
    TipReconciler r;
    const OracleStep step = r.apply(s, c.reading, kT0);
    EXPECT_EQ(step.log, c.log);
    EXPECT_TRUE(step.clear_cache);
    EXPECT_TRUE(step.save);
    EXPECT_EQ(s.network_tip, c.reading);
    EXPECT_TRUE(s.oracle_confirmed);
    EXPECT_EQ(s.oracle_at, kT0);
    // An unsigned reading moves the target only: the store's mirrored heights stay.
    expect_store_heights(s, 999'500);
  }
}

TEST(TipReconciler, SeedEqualToReadingConfirmsNothing) {
  P2PSyncState s = with_heights(5'000, 10, false);
  TipReconciler r;
  const OracleStep step = r.apply(s, 5'000, kT0);
  EXPECT_FALSE(step.save);
  EXPECT_FALSE(step.clear_cache);
  EXPECT_FALSE(step.log);
  EXPECT_EQ(s.oracle_tip, 5'000u);
  EXPECT_EQ(s.oracle_at, kT0);
  EXPECT_FALSE(s.oracle_confirmed);
  // A higher reading then raises and confirms.
  EXPECT_TRUE(r.apply(s, 5'100, kT0).save);
  EXPECT_EQ(s.network_tip, 5'100u);
  EXPECT_TRUE(s.oracle_confirmed);
}

TEST(TipReconciler, ThreeStrikesLowerTheTargetOnly) {
  P2PSyncState s = with_heights(500'000, 480'000, true);
  TipReconciler r;
  for (int i = 0; i < 2; ++i) {
    const OracleStep step = r.apply(s, 430'000, kT0);
    EXPECT_FALSE(step.save);
    EXPECT_EQ(s.network_tip, 500'000u);
    EXPECT_EQ(s.oracle_tip, 430'000u);
    EXPECT_EQ(r.strikes(), uint32_t(i + 1));
  }
  const OracleStep third = r.apply(s, 430'000, kT0);
  EXPECT_TRUE(third.save);
  EXPECT_TRUE(third.clear_cache);
  EXPECT_EQ(s.network_tip, 430'000u);
  EXPECT_TRUE(s.chain_reset_pending);
  EXPECT_EQ(r.strikes(), 0u);
  expect_store_heights(s, 480'000);
}

TEST(TipReconciler, ConsistentReadingClearsStrikes) {
  P2PSyncState s = with_heights(500'000, 1, true);
  TipReconciler r;
  r.apply(s, 430'000, kT0);
  r.apply(s, 430'000, kT0);
  EXPECT_EQ(r.strikes(), 2u);
  const OracleStep mid = r.apply(s, 499'000, kT0);
  EXPECT_FALSE(mid.save);
  EXPECT_EQ(r.strikes(), 0u);
  r.apply(s, 430'000, kT0);
  EXPECT_EQ(s.network_tip, 500'000u);
  EXPECT_FALSE(s.chain_reset_pending);
}

TEST(TipReconciler, ReadingTable) {
  struct Case {
    uint64_t tip, reading;
    uint64_t oracle_tip;  // after one reading (starting at 1)
    uint32_t strikes;
    uint64_t network_tip;
  };
  const std::vector<Case> cases = {
      {500'000, 480'000, 480'000, 0, 500'000},       // within 65,536: consistent
      {500'000, 434'464, 434'464, 0, 500'000},       // exactly 65,536 below: consistent
      {500'000, 434'463, 434'463, 1, 500'000},       // one more: a strike
      {1'000'000, 300'000, 1, 1, 1'000'000},         // far below and under half: oracle_tip kept
      {1'000'000, 500'000, 500'000, 1, 1'000'000},   // half: oracle_tip taken, still a strike
      {500'000, 600'000, 600'000, 0, 600'000},       // above: raised
      {UINT64_MAX, UINT64_MAX - 10, UINT64_MAX - 10, 0, UINT64_MAX},
  };
  for (const auto& c : cases) {
    P2PSyncState s = with_heights(c.tip, 0, true);
    s.oracle_tip = 1;
    TipReconciler r;
    r.apply(s, c.reading, kT0);
    EXPECT_EQ(s.oracle_tip, c.oracle_tip) << c.tip << " " << c.reading;
    EXPECT_EQ(r.strikes(), c.strikes) << c.tip << " " << c.reading;
    EXPECT_EQ(s.network_tip, c.network_tip) << c.tip << " " << c.reading;
  }
}

TEST(TipOracle, BackoffDoublesToSixtyAndSuccessPollsFast) {
  std::vector<uint64_t> seq;
  uint64_t b = 0;
  for (int i = 0; i < 6; ++i) seq.push_back(b = next_backoff_secs(b));
  EXPECT_EQ(seq, (std::vector<uint64_t>{4, 8, 16, 32, 60, 60}));
  EXPECT_EQ(oracle_poll_interval(14), milliseconds(500));
  EXPECT_EQ(oracle_poll_interval(15), milliseconds(800));
}

TEST(TipOracle, LoopSleepsBackoffsPersistsAndEndsOnStop) {
  auto shared = std::make_shared<SharedSyncState>();
  shared->state.network_tip = 100;  // seeded
  std::atomic<bool> stop{false};
  std::deque<std::optional<uint64_t>> readings = {std::nullopt, std::nullopt, std::nullopt, 120,
                                                  std::nullopt, 130};
  std::vector<milliseconds> sleeps;
  std::vector<std::string> events;
  TipOracleSeams seams;
  seams.fetch = [&]() -> std::optional<uint64_t> {
    if (readings.empty()) {
      stop = true;
      return std::nullopt;
    }
    auto r = readings.front();
    readings.pop_front();
    return r;
  };
  seams.sleep = [&](milliseconds d) {
    sleeps.push_back(d);
    return !stop.load();
  };
  seams.persist_tip = [&](uint64_t h) { events.push_back("persist " + std::to_string(h)); };
  seams.clear_persisted_tip = [&] { events.push_back("clear"); };
  seams.log = [&](std::string l) { events.push_back(l); };
  seams.now = [] { return kT0; };
  run_tip_oracle(shared, stop, seams);
  EXPECT_EQ(sleeps, (std::vector<milliseconds>{milliseconds(4000), milliseconds(8000), milliseconds(16000),
                                               milliseconds(500), milliseconds(4000), milliseconds(500),
                                               milliseconds(4000)}));
  EXPECT_EQ(events, (std::vector<std::string>{
                        "[tipfetch] first oracle confirmation this session — adopting 120 over unverified seed 100",
                        "clear", "persist 120", "persist 130"}));
  EXPECT_EQ(shared->state.network_tip, 130u);
}

}  // namespace
