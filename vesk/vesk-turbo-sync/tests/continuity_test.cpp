#include "vesk_turbo_sync/continuity.hpp"

#include <cmath>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using vesk_turbo_sync::Instant;
using vesk_turbo_sync::continuity::BandwidthContinuity;

namespace {

const Instant t0 = Instant{} + 1000s;
const std::vector<std::string> kNone;

TEST(Continuity, StartValues) {
  BandwidthContinuity c(t0);
  EXPECT_EQ(c.sustained_bps, 0.0);
  EXPECT_EQ(c.continuity_score, 0.5);
  EXPECT_EQ(c.parallelism, 0u);
  EXPECT_EQ(c.window, 4096u);
  EXPECT_TRUE(c.peers.empty());
  EXPECT_EQ(c.pid.rate, 24.0);
}

// bps 0 one second in: score 0.4, parallelism floor(6.4) = 6; w = floor(0.92 * 4096) =
// 3768; the controller (error 48: P 28.8, I 3.84, D 7.2) goes to 63.84, so pid_window =
// floor(63.84 * 1024) = 65372 and W = (3768 + 65372) / 2 = 34570; the plan's window is
// floor(34570 * 0.65) = 22470.
TEST(Continuity, ZeroThroughputOnAFreshScorer) {
  BandwidthContinuity c(t0);
  const auto plan = c.update_for_continuity_at(0.0, std::nullopt, 0, 12, t0 + 1s);
  EXPECT_EQ(c.sustained_bps, 0.0);
  EXPECT_DOUBLE_EQ(c.continuity_score, 0.4);
  EXPECT_EQ(plan.parallelism, 6u);
  EXPECT_DOUBLE_EQ(c.pid.rate, 63.84);
  EXPECT_EQ(c.window, 34570u);
  EXPECT_EQ(plan.window, 22470u);
  EXPECT_EQ(plan.rate, 0.0);
  EXPECT_FALSE(plan.best_peer);
  EXPECT_EQ(c.last_update, t0 + 1s);
}

// Within 10 ms of construction the controller holds 24: pid_window = 24576 and
// W = (3768 + 24576) / 2 = 14172, returned as floor(14172 * 0.65) = 9211.
TEST(Continuity, WindowFollowsTheControllerHeldRate) {
  BandwidthContinuity c(t0);
  const auto plan = c.update_for_continuity_at(0.0, std::nullopt, 0, 12, t0 + 1ms);
  EXPECT_EQ(c.window, 14172u);
  EXPECT_EQ(plan.window, 9211u);
}

TEST(Continuity, ParallelismFollowsTheScore) {
  struct Case {
    double sustained_before, bps, score;
    uint64_t parallelism;
  } cases[] = {
      {0.0, 0.0, 0.4, 6},
      {5e7, 5e7, 1.0, 16},       // full score
      {0.0, 6e7, 0.108, 2},      // floor(1.728) = 1, raised to 2
      {0.0, 1.25e8, 0.225, 3},   // floor(3.6) = 3 stays
  };
  for (const auto& k : cases) {
    BandwidthContinuity c(t0);
    c.sustained_bps = k.sustained_before;
    const auto plan = c.update_for_continuity_at(k.bps, std::nullopt, 0, 5, t0 + 1s);
    EXPECT_NEAR(c.continuity_score, k.score, 1e-12) << k.bps;
    EXPECT_EQ(plan.parallelism, k.parallelism) << k.bps;
    EXPECT_EQ(c.parallelism, k.parallelism);
  }
}

TEST(Continuity, WindowStaysWithinItsBounds) {
  BandwidthContinuity c(t0);
  c.pid.auto_tune = false;
  // A saturated controller (1,000) and a full score push W to (65536 + 1024000) / 2.
  c.sustained_bps = 5e7;
  c.window = 65536;
  c.pid.rate = 1000.0;
  c.pid.min_rate = 1000.0;
  const auto plan = c.update_for_continuity_at(5e7, std::nullopt, 0, 5, t0 + 1s);
  EXPECT_EQ(c.window, (65536u + 1024000u) / 2);
  EXPECT_EQ(plan.window, static_cast<uint64_t>(std::floor(544768 * 0.65)));
  // A controller at 0 leaves w alone, held at 1,024 from below.
  BandwidthContinuity d(t0);
  d.window = 100;
  d.pid.min_rate = 0.0;
  d.pid.rate = 0.0;
  d.pid.setpoint = 0.0;
  d.update_for_continuity_at(0.0, std::nullopt, 0, 5, t0 + 1s);
  EXPECT_EQ(d.window, 1024u);
}

TEST(Continuity, PeerRecordsGrowAndKeepEightSamples) {
  BandwidthContinuity c(t0);
  c.update_for_continuity_at(1000.0, std::string_view("a"), 64, 7, t0 + 1s);
  const auto& m = c.peers.at("a");
  EXPECT_EQ(m.samples, (std::vector<uint32_t>{7, 7}));
  EXPECT_EQ(m.first_seen, t0 + 1s);
  EXPECT_DOUBLE_EQ(m.throughput, 1000.0);
  EXPECT_DOUBLE_EQ(m.reliability, 1.0);
  EXPECT_DOUBLE_EQ(m.momentum, 0.55);
  EXPECT_EQ(m.successes, 1u);
  EXPECT_EQ(m.bytes, 64u);
  for (int k = 0; k < 20; ++k) c.update_for_continuity_at(2000.0, std::string_view("a"), 1, uint32_t(k), t0 + 2s + k * 1s);
  const auto& n = c.peers.at("a");
  EXPECT_EQ(n.samples, (std::vector<uint32_t>{12, 13, 14, 15, 16, 17, 18, 19}));
  EXPECT_EQ(n.successes, 21u);
  EXPECT_EQ(n.bytes, 84u);
  EXPECT_EQ(n.first_seen, t0 + 1s);
  EXPECT_LE(n.momentum, 1.0);
}

TEST(Continuity, BestPeerIsTheLargestThroughputTimesReliability) {
  BandwidthContinuity c(t0);
  auto p = c.update_for_continuity_at(1000.0, std::string_view("slow"), 0, 5, t0 + 1s);
  EXPECT_EQ(p.best_peer, "slow");
  p = c.update_for_continuity_at(5000.0, std::string_view("fast"), 0, 5, t0 + 2s);
  EXPECT_EQ(p.best_peer, "fast");
  p = c.update_for_continuity_at(10.0, std::nullopt, 0, 5, t0 + 3s);
  EXPECT_EQ(p.best_peer, "fast");
  EXPECT_EQ(c.peers.size(), 2u);
}

TEST(Continuity, EqualBestValuesGoToTheRecordMetLater) {
  BandwidthContinuity c(t0);
  for (const char* name : {"p1", "p2", "p3", "p4", "p5"})
    c.update_for_continuity_at(1000.0, std::string_view(name), 0, 5, t0 + 1s);
  std::string last;
  for (const auto& [name, _] : c.peers) last = name;
  const auto plan = c.update_for_continuity_at(0.0, std::nullopt, 0, 5, t0 + 2s);
  EXPECT_EQ(plan.best_peer, last);
}

TEST(Continuity, RecordSuccessIsAnAnonymousObservation) {
  BandwidthContinuity c(t0);
  c.record_success_at(1000, 0ns, t0 + 1s);
  c.record_success_at(1000, -5ms, t0 + 1s);
  EXPECT_EQ(c.sustained_bps, 0.0);
  EXPECT_TRUE(c.pid.history.empty());
  c.record_success_at(1000, 500ms, t0 + 1s);  // 2,000 bytes per second
  EXPECT_DOUBLE_EQ(c.sustained_bps, 300.0);
  EXPECT_TRUE(c.peers.empty());
  EXPECT_EQ(c.pid.history.size(), 1u);
}

TEST(Ranking, EmptyInputsGiveNothing) {
  BandwidthContinuity c(t0);
  EXPECT_TRUE(c.select_best_peers_at(kNone, 3, t0).empty());
  EXPECT_TRUE(c.select_best_peers_at(std::vector<std::string>{"a"}, 0, t0).empty());
  EXPECT_FALSE(c.select_best_peer_at(kNone, t0));
}

TEST(Ranking, AnEmptyMapKeepsTheGivenOrder) {
  BandwidthContinuity c(t0);
  const std::vector<std::string> cands{"c", "a", "b"};
  EXPECT_EQ(c.select_best_peers_at(cands, 5, t0), cands);
  EXPECT_EQ(c.select_best_peers_at(cands, 2, t0), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(c.select_best_peer_at(cands, t0), "c");
}

TEST(Ranking, UnknownPeersComeFirstThenQuality) {
  BandwidthContinuity c(t0);
  c.update_for_continuity_at(1000.0, std::string_view("slow"), 0, 5, t0 + 1s);
  c.update_for_continuity_at(9000.0, std::string_view("fast"), 0, 5, t0 + 1s);
  const std::vector<std::string> cands{"slow", "fast", "new"};
  EXPECT_EQ(c.select_best_peers_at(cands, 3, t0 + 1s), (std::vector<std::string>{"new", "fast", "slow"}));
}

TEST(Ranking, EqualScoresKeepTheGivenOrder) {
  BandwidthContinuity c(t0);
  c.update_for_continuity_at(1000.0, std::string_view("x"), 0, 5, t0 + 1s);
  c.update_for_continuity_at(1000.0, std::string_view("y"), 0, 5, t0 + 1s);
  EXPECT_EQ(c.select_best_peers_at(std::vector<std::string>{"y", "x"}, 2, t0 + 2s),
            (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(c.select_best_peers_at(std::vector<std::string>{"x", "y"}, 2, t0 + 2s),
            (std::vector<std::string>{"x", "y"}));
}

// A record's recency halves every 30 s of its age: a fast peer first seen 300 s ago
// (factor 2^-10) ranks below a half as fast one seen now.
TEST(Ranking, OldRecordsFade) {
  BandwidthContinuity c(t0);
  c.update_for_continuity_at(2000.0, std::string_view("old"), 0, 5, t0);
  c.update_for_continuity_at(1000.0, std::string_view("young"), 0, 5, t0 + 300s);
  EXPECT_EQ(c.select_best_peers_at(std::vector<std::string>{"old", "young"}, 2, t0 + 300s),
            (std::vector<std::string>{"young", "old"}));
}

// Equal throughput, but one peer's samples spread by 100: its quality term is divided by 3.
TEST(Ranking, SpreadSamplesRankLower) {
  BandwidthContinuity c(t0);
  for (uint32_t s : {0u, 200u, 0u, 200u}) c.update_for_continuity_at(1000.0, std::string_view("jittery"), 0, s, t0);
  for (int k = 0; k < 4; ++k) c.update_for_continuity_at(1000.0, std::string_view("steady"), 0, 100, t0);
  EXPECT_DOUBLE_EQ(c.peers.at("steady").sample_deviation(), 0.0);
  EXPECT_GT(c.peers.at("jittery").sample_deviation(), 90.0);
  EXPECT_EQ(c.select_best_peer_at(std::vector<std::string>{"jittery", "steady"}, t0), "steady");
}

}  // namespace
