/*
 * Pins the emission controller's behaviour with fixed figures, so that a change in its arithmetic
 * shows up as a wrong number. The controller's state moves in steps: calculate_block_reward
 * advances the era and blends the correction factor, add_paid_reward raises the issued totals, and
 * add_block or feed_settled_height fill the window of samples that smoothed_rate reads. The
 * chain-wide reward is checked apart from that local state. The last two tests send the state
 * through its JSON form and back, and list which damaged texts must be refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "ormek_emission/controller.hpp"

namespace ormek_emission {
namespace {

std::string str(const vesk_core::Bytes& b) { return std::string(b.begin(), b.end()); }
vesk_core::ByteSpan span(std::string_view s) { return vesk_core::as_bytes(s); }

// The factor compares what was issued with what should have been: above the target it drops under
// 1, below the target it rises over 1.
TEST(Emission, CorrectionFactorExamples) {
  struct Case {
    // Relative distance from the target: 0.25 means 1.25 trillion units issued against a target of
    // 1 trillion. The rows 0.25 and -0.25 lie equally far from 1 (0.675 and 1.325), while r = 10
    // still gives 0.01, so a large excess doesn't bring the factor to zero or below.
    double r;
    double want;
  } cases[] = {{0.0, 1.0}, {0.05, 0.96}, {0.25, 0.675}, {-0.25, 1.325}, {10.0, 0.01}, {-1.0, 3.8}};
  const u128 t = 1'000'000'000'000ull;
  for (const auto& c : cases) {
    u128 actual = u128(double(t) * (1.0 + c.r));
    EXPECT_NEAR(correction_factor_for(actual, t), c.want, 1e-12) << c.r;
  }
  // A target of zero has no ratio to take, so the answer is the neutral factor 1.
  EXPECT_EQ(correction_factor_for(12345, 0), 1.0);
  // The target is capped at the supply cap.
  EXPECT_EQ(correction_factor_for(kSupplyCap, kSupplyCap * 2), 1.0);
}

// The rows vary elapsed time, block rate and issued total around one base case: no time elapsed,
// rate 1.0 and nothing issued give 831,812,305.
TEST(Emission, RewardFigures) {
  EmissionController c(1'700'000'000);
  struct Case {
    const char* name;
    uint64_t elapsed;
    double rate;
    u128 total;
    // The supply rows need the reward cut to what is left: one unit below the cap pays 1, and 5
    // above the cap pays 0, where a plain unsigned subtraction would wrap to a huge amount. Time
    // ends just as sharply: one second before kEndOfIssuance still pays 100,000, and at
    // kEndOfIssuance the reward is 0.
    u128 want;
  } cases[] = {
      {"genesis reward", 0, 1.0, 0, 831'812'305},
      {"supply reached", 0, 1.0, kSupplyCap, 0},
      {"above the cap", 0, 1.0, kSupplyCap + 5, 0},
      {"one unit left", 0, 1.0, kSupplyCap - 1, 1},
      {"end of issuance", kEndOfIssuance, 1.0, 0, 0},
      {"last second: the floor", kEndOfIssuance - 1, 1.0, 0, 100'000},
      {"rate clamped low", 0, 0.0, 0, 20'000'000'000ull},
      {"rate clamped high", 0, 1e9, 0, 100'000},
  };
  for (const auto& x : cases) EXPECT_TRUE(c.adaptive_reward(x.elapsed, x.rate, x.total) == x.want) << x.name;
}

TEST(Emission, CalculateBlockRewardMovesEraAndBlendsFactor) {
  EmissionController c(1000);
  EXPECT_TRUE(c.calculate_block_reward(1000, 0) == 831'812'305);
  EXPECT_EQ(c.correction_factor(), 1.0);  // k = 1 every time keeps it exactly 1
  // Repeated calls at the genesis second must not let rounding creep into the factor, hence the
  // exact comparison.
  for (int i = 0; i < 10; ++i) c.calculate_block_reward(1000, 0);
  EXPECT_EQ(c.correction_factor(), 1.0);
  c.add_paid_reward(5'000);
  EXPECT_TRUE(c.total_emitted_this_era() == 5'000);
  // The last second of era 0: the era runs from genesis up to, but not including, genesis +
  // kEraSeconds, so the 5,000 already paid still counts here.
  c.calculate_block_reward(1000 + kEraSeconds - 1, 0);
  EXPECT_EQ(c.current_era(), 0u);
  EXPECT_TRUE(c.total_emitted_this_era() == 5'000);
  // The first second of era 1 clears the era total before the reward is computed.
  c.calculate_block_reward(1000 + kEraSeconds, 0);
  EXPECT_EQ(c.current_era(), 1u);
  EXPECT_TRUE(c.total_emitted_this_era() == 0);
  // Nothing issued yet half way through era 0: r = -1, k = 3.8.
  EmissionController d(0);
  d.calculate_block_reward(kEraSeconds / 2, 0);
  // One call takes a fifth of the new k and keeps four fifths of the old factor: 0.76 + 0.8 =
  // 1.56. The weight is spelled 1.0 - 0.8 because in doubles that differs from 0.2 in the last
  // bits, and EXPECT_EQ compares exactly.
  EXPECT_EQ(d.correction_factor(), 3.8 * (1.0 - 0.8) + 1.0 * 0.8);
}

// The issued total comes in as an argument here, so controllers with different local histories
// must agree on the reward.
TEST(Emission, ChainwideUsesChainTotals) {
  EmissionController c(0);
  c.add_paid_reward(kEraZeroBudget);  // local totals must not matter
  EXPECT_TRUE(c.chainwide_reward(0, 0, 1.0) == 831'812'305);
  EXPECT_TRUE(c.chainwide_reward(0, kSupplyCap, 1.0) == 0);
  // In era 1, the era's issuance is what passed era 0's budget.
  EmissionController fresh(0);
  // The issued total equals era 0's budget, so era 1 has issued nothing yet. The expected figure
  // is an integer division: 831,812,305 / 2 = 415,906,152.
  u128 at_era1 = fresh.chainwide_reward(kEraSeconds, kEraZeroBudget, 1.0);
  EXPECT_TRUE(at_era1 == 831'812'305 / 2);  // yearly halves, pace is ample
}

// add_block takes the height, the block's own timestamp and the time it was seen. The difference
// of the two times decides the on-time flag, and the second one is what the window stores.
TEST(Emission, RateWindow) {
  EmissionController c(0);
  // With no samples the rate falls back to 1.0 rather than dividing by an empty span.
  EXPECT_EQ(c.smoothed_rate(), 1.0);
  c.add_block(1, 100, 100);
  EXPECT_EQ(c.smoothed_rate(), 1.0);  // one on-time sample
  c.add_block(2, 100, 220);           // 120 s late: on time
  c.add_block(3, 100, 221);           // 121 s late: not on time
  EXPECT_EQ(c.on_time_count(), 2u);
  EXPECT_EQ(c.last_tracked_height(), 3u);
  // The span comes from the times seen, 221 - 100 = 121 s; the blocks' own timestamps are all 100
  // and would give no span.
  EXPECT_DOUBLE_EQ(c.smoothed_rate(), 2.0 / 121.0);
  // A sample exactly 1,800 s older than the newest stays; 1,801 s older goes.
  EmissionController w(0);
  w.add_block(1, 1000, 1000);
  w.add_block(2, 2800, 2800);
  EXPECT_EQ(w.rate_samples().size(), 2u);
  w.add_block(3, 2801, 2801);
  EXPECT_EQ(w.rate_samples().size(), 2u);
  EXPECT_EQ(w.rate_samples().front().first, 2800u);
  // Three on-time samples went in and one was dropped, so dropping a sample must lower this count
  // too.
  EXPECT_EQ(w.on_time_count(), 2u);
  // Clamped at 100,000 blocks per second.
  EmissionController fast(0);
  // The integer division puts 100,000 samples in second 50, another 100,000 in second 51 and one
  // in second 52, so the window spans 2 s.
  for (int i = 0; i < 200'001; ++i) fast.add_block(uint64_t(i), 50, 50 + uint64_t(i / 100'000));
  EXPECT_EQ(fast.smoothed_rate(), 100'000.0);
}

// feed_settled_height turns a jump of the settled height into one sample per new height, and moves
// last forward as it goes.
TEST(Emission, FeedSettledHeight) {
  struct Case {
    uint64_t gap;
    // A gap of 10,000 heights is still filled in; with 10,001 the whole gap yields no samples at
    // all, rather than a shortened run.
    size_t samples;
  } cases[] = {{10'000, 10'000}, {10'001, 0}, {0, 0}};
  for (const auto& x : cases) {
    EmissionController c(0);
    std::optional<uint64_t> last;
    c.feed_settled_height(last, 50, 0, 10);  // first call only records where it stands
    EXPECT_EQ(last, 50u);
    EXPECT_TRUE(c.rate_samples().empty());
    c.feed_settled_height(last, 50 + x.gap, 5, 200);
    EXPECT_EQ(c.rate_samples().size(), x.samples) << x.gap;
    // last moves even when the gap was too large to sample, so the next call starts from the new
    // height and does not meet the same gap again.
    EXPECT_EQ(last, 50 + x.gap);
    if (x.samples) {
      EXPECT_EQ(c.on_time_count(), 0u);  // 195 s late
      EXPECT_EQ(c.last_tracked_height(), 50 + x.gap);
    }
  }
  EmissionController c(0);
  std::optional<uint64_t> last = 9;
  // Heights 10, 11 and 12 are new after 9; each is 50 s late, within the 120 s allowed.
  c.feed_settled_height(last, 12, 100, 150);
  EXPECT_EQ(c.rate_samples().size(), 3u);
  EXPECT_EQ(c.on_time_count(), 3u);
  c.feed_settled_height(last, 11, 100, 150);  // not above last_fed: nothing changes
  EXPECT_EQ(last, 12u);
  EXPECT_EQ(c.rate_samples().size(), 3u);
}

TEST(Emission, StateFileRoundTrip) {
  const std::string example =
      R"({"genesis_timestamp":1700000000,"current_era":0,"total_emitted_this_era":1663624610,)"
      R"("total_cumulative_emission":1663624610,"correction_factor":0.9871,"last_tracked_height":2,)"
      R"("rate_samples":[[1700000100,true],[1700000160,true]]})";
  auto c = EmissionController::restore_from_bytes(span(example));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->on_time_count(), 2u);
  EXPECT_EQ(c->correction_factor(), 0.9871);
  // Compared as text, so key order, missing white space and the printing of the factor are all
  // part of the format. The on-time count has no key of its own and is rebuilt from the sample
  // flags.
  EXPECT_EQ(str(c->serialize_state()), example);

  EmissionController big(5);
  // The largest 128-bit value, written as a bare JSON number with all 39 digits; a reader going
  // through double would lose most of them. The era total stays 0, as this setter touches just the
  // cumulative one.
  big.set_total_cumulative_emission(~u128(0));
  big.add_block(7, 10, 200);
  auto s = str(big.serialize_state());
  EXPECT_EQ(s,
            R"({"genesis_timestamp":5,"current_era":0,"total_emitted_this_era":0,)"
            R"("total_cumulative_emission":340282366920938463463374607431768211455,"correction_factor":1.0,)"
            R"("last_tracked_height":7,"rate_samples":[[200,false]]})");
  auto back = EmissionController::restore_from_bytes(span(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, big);
}

// Unknown keys are skipped, but a missing or repeated known key fails. The array form lists the
// seven values in the order in which the object form writes its keys.
TEST(Emission, RestoreAcceptsAndRejects) {
  const std::string fields =
      R"("genesis_timestamp":1,"current_era":2,"total_emitted_this_era":3,"total_cumulative_emission":4,)"
      R"("correction_factor":1.5,"last_tracked_height":6)";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"complete", "{" + fields + R"(,"rate_samples":[]})", true},
      {"extra key", "{" + fields + R"(,"rate_samples":[],"extra":{"a":[1,2]}})", true},
      {"white space around", " \n{" + fields + R"(,"rate_samples":[]} )" "\t", true},
      {"array form", R"([1,2,3,4,1.5,6,[[7,false]]])", true},
      {"missing rate_samples", "{" + fields + "}", false},
      {"repeated key", "{" + fields + R"(,"rate_samples":[],"current_era":2})", false},
      {"trailing text", "{" + fields + R"(,"rate_samples":[]}x)", false},
      {"sample of three", "{" + fields + R"(,"rate_samples":[[1,true,3]]})", false},
      {"sample flag not bool", "{" + fields + R"(,"rate_samples":[[1,1]]})", false},
      {"negative timestamp", "{" + fields + R"(,"rate_samples":[[-1,true]]})", false},
      {"amount as string", R"([1,2,"3",4,1.5,6,[]])", false},
      {"amount over 128 bits", R"([1,2,340282366920938463463374607431768211456,4,1.5,6,[]])", false},
      {"fractional era", R"([1,2.5,3,4,1.5,6,[]])", false},
      {"short array", R"([1,2,3,4,1.5,6])", false},
      {"not json", "garbage", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EmissionController::restore_from_bytes(span(c.text)).has_value(), c.ok) << c.name;
  // The 7 and 8 are sample times, not heights: the last tracked height must come from its own
  // field, 6, and the on-time count from the single true flag.
  auto arr = EmissionController::restore_from_bytes(span(R"([1,2,3,4,1.5,6,[[7,false],[8,true]]])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->on_time_count(), 1u);
  EXPECT_EQ(arr->last_tracked_height(), 6u);
}

}  // namespace
}  // namespace ormek_emission
