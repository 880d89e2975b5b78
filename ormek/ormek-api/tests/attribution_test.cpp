#include "ormek_api/attribution.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace ormek_api::attribution {
namespace {

using Src = AttributionSource;
constexpr u128 kMax = ~u128(0);

// `fallbacks` ProducerFallback rows first, then RealSolve rows, each of value 1,000.
void fill(Ring& ring, uint64_t rows, uint64_t fallbacks) {
  for (uint64_t i = 0; i < rows; ++i)
    ring.record(i + 1, i < fallbacks ? Src::ProducerFallback : Src::RealSolve, 1, 1000, 0, 0, 0);
}

vesk_http::Request get(std::string query) {
  vesk_http::Request r;
  r.method = "GET";
  r.path = "/v1/mining/attribution";
  r.query = std::move(query);
  return r;
}

TEST(Attribution, AlarmNeedsTwoHundredFiftySixRowsAndMostValueToTheFallback) {
  struct Case {
    uint64_t rows, fallbacks;
    bool alarm;
  } cases[] = {{300, 200, true}, {255, 170, false}, {256, 171, true}, {300, 150, false}, {4096, 4096, true}};
  for (const auto& c : cases) {
    Ring ring;
    fill(ring, c.rows, c.fallbacks);
    AttributionSummary s = ring.summary(0);
    EXPECT_EQ(s.blocks, c.rows);
    EXPECT_EQ(s.alarm, c.alarm) << c.rows << " rows, " << c.fallbacks << " fallbacks";
  }
}

TEST(Attribution, ThreeHundredRowsTwoHundredFallbacksRaiseTheAlarmText) {
  Ring ring;
  fill(ring, 300, 200);
  AttributionSummary s = ring.summary(0);
  EXPECT_NEAR(s.producer_fallback_pct, 66.6667, 1e-3);
  EXPECT_EQ(s.producer_fallback_blocks, 200u);
  EXPECT_EQ(s.real_solve_blocks, 100u);
  EXPECT_EQ(s.height_lo, 1u);
  EXPECT_EQ(s.height_hi, 300u);
  EXPECT_EQ(verdict(s),
            "🚨 66.7% of emitted value went to the PRODUCER WALLET over the last 300 blocks — real miners are not "
            "being paid. This is the 93.8%/94% failure mode; check that a block-target solve is reachable at the "
            "current mint cadence, and that the share-pool payout is enabled.");

  Ring fewer;
  fill(fewer, 255, 170);
  AttributionSummary f = fewer.summary(0);
  EXPECT_FALSE(f.alarm);
  EXPECT_EQ(verdict(f),
            "66.7% of emitted value to the producer fallback over 255 blocks (85 real-solve, 0 share-pool, 170 "
            "fallback; mean 1.0 payees when paid). No shielded payouts in this window.");
}

TEST(Attribution, AlarmIsCheckedAtEveryFiveHundredTwelfthHeightOnly) {
  Ring ring;
  fill(ring, 300, 200);
  EXPECT_TRUE(alarm_at(ring, 512).has_value());
  EXPECT_TRUE(alarm_at(ring, 1024).has_value());
  EXPECT_TRUE(alarm_at(ring, 0).has_value());
  EXPECT_FALSE(alarm_at(ring, 511).has_value());
  EXPECT_FALSE(alarm_at(ring, 513).has_value());
  EXPECT_EQ(*alarm_at(ring, 512), verdict(ring.summary(0)));
  Ring quiet;
  fill(quiet, 300, 100);
  EXPECT_FALSE(alarm_at(quiet, 512).has_value());
}

TEST(Attribution, WindowTakesTheNewestRowsOfTheFourThousandNinetySixHeld) {
  Ring ring;
  for (uint64_t h = 1; h <= 5000; ++h) ring.record(h, Src::SharePool, 2, 1, 0, 0, 0);
  EXPECT_EQ(ring.size(), kRingCapacity);
  struct Case {
    uint64_t window, blocks, lo, hi;
  } cases[] = {{10, 10, 4991, 5000}, {0, 4096, 905, 5000}, {99'999, 4096, 905, 5000}, {4096, 4096, 905, 5000}, {1, 1, 5000, 5000}};
  for (const auto& c : cases) {
    AttributionSummary s = ring.summary(c.window);
    EXPECT_EQ(s.blocks, c.blocks) << c.window;
    EXPECT_EQ(s.height_lo, c.lo) << c.window;
    EXPECT_EQ(s.height_hi, c.hi) << c.window;
    EXPECT_EQ(s.mean_payees_when_paid, 2.0);
  }
}

TEST(Attribution, ShieldedPercentIsClampedAndRegisteredRisesToShielded) {
  Ring hi, lo, nan, reg;
  hi.record(1, Src::RealSolve, 1, 100, 1, 250.0f, 0);
  lo.record(1, Src::RealSolve, 1, 100, 0, -3.0f, 0);
  nan.record(1, Src::RealSolve, 1, 100, 0, std::nanf(""), 0);
  EXPECT_EQ(hi.summary(0).shielded_value_pct, 100.0);
  EXPECT_EQ(hi.summary(0).registered_blocks, 1u);  // 1 shielded payee counts as registered
  EXPECT_EQ(hi.summary(0).blocks_with_shielded_payees, 1u);
  EXPECT_EQ(lo.summary(0).shielded_value_pct, 0.0);
  EXPECT_EQ(nan.summary(0).shielded_value_pct, 0.0);

  reg.record(7, Src::RealSolve, 3, 100, 0, 0, 2);
  EXPECT_EQ(verdict(reg.summary(0)),
            "0.0% of emitted value to the producer fallback over 1 blocks (1 real-solve, 0 share-pool, 0 fallback; "
            "mean 3.0 payees when paid). 1 of 1 blocks paid wallets REGISTERED for shielded rewards, but the coinbase "
            "is TRANSPARENT at these heights, so every cut landed in /v1/balance and 0 private notes were minted — "
            "`shielded: true` in /v1/mining/miners means registered, not hidden.");
  Ring half;
  half.record(1, Src::SharePool, 2, 300, 1, 50.0f, 0);
  half.record(2, Src::RealSolve, 1, 100, 0, 0, 0);
  half.record(3, Src::ProducerFallback, 1, 1000, 1, 100.0f, 1);  // fallback rows carry no paid value
  EXPECT_EQ(half.summary(0).shielded_value_pct, 37.5);
  EXPECT_NE(verdict(half.summary(0)).find("37.5% of paid value went to SHIELDED miners"), std::string::npos);
}

TEST(Attribution, OnlyFallbackRowsGiveZeroMeanAndShieldedShare) {
  Ring ring;
  for (uint64_t h = 1; h <= 3; ++h) ring.record(h, Src::ProducerFallback, 1, 5, 0, 80.0f, 0);
  AttributionSummary s = ring.summary(0);
  EXPECT_EQ(s.mean_payees_when_paid, 0.0);
  EXPECT_EQ(s.shielded_value_pct, 0.0);
  EXPECT_EQ(s.producer_fallback_pct, 100.0);
  EXPECT_FALSE(s.alarm);
}

TEST(Attribution, ValueSumsSaturate) {
  Ring ring;
  ring.record(1, Src::RealSolve, 1, kMax - 5, 0, 0, 0);
  ring.record(2, Src::RealSolve, 1, 10, 0, 0, 0);
  ring.record(3, Src::ProducerFallback, 1, kMax, 0, 0, 0);
  AttributionSummary s = ring.summary(0);
  EXPECT_TRUE(s.real_solve_value == kMax);
  EXPECT_TRUE(s.producer_fallback_value == kMax);
  EXPECT_EQ(s.producer_fallback_pct, 100.0);  // the saturated total is the fallback's own value
}

TEST(AttributionEndpoint, EmptyRingAnswer) {
  Ring ring;
  auto r = mining_attribution(ring, get(""), 1234);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r.body,
            "{\"ok\":true,\"data\":{\"blocks\":0,\"height_lo\":0,\"height_hi\":0,\"real_solve_blocks\":0,"
            "\"share_pool_blocks\":0,\"producer_fallback_blocks\":0,\"real_solve_value\":\"0\",\"share_pool_value\":"
            "\"0\",\"producer_fallback_value\":\"0\",\"producer_fallback_pct\":0.0,\"mean_payees_when_paid\":0.0,"
            "\"blocks_with_shielded_payees\":0,\"shielded_value_pct\":0.0,\"alarm\":false,\"verdict\":\"no blocks "
            "minted by this node yet — nothing to attribute\"},\"ts\":1234}");
}

TEST(AttributionEndpoint, WindowQueryAndItsRefusals) {
  Ring ring;
  ring.record(10, Src::RealSolve, 1, u128(1) << 100, 0, 0, 0);
  ring.record(11, Src::SharePool, 4, 7, 0, 0, 0);
  auto one = mining_attribution(ring, get("window=1&other=x"), 5);
  EXPECT_EQ(one.body.substr(0, 60), "{\"ok\":true,\"data\":{\"blocks\":1,\"height_lo\":11,\"height_hi\":11,");
  auto all = mining_attribution(ring, get("window=0"), 5);
  EXPECT_NE(all.body.find("\"real_solve_value\":\"1267650600228229401496703205376\""), std::string::npos);
  struct Bad {
    const char* query;
    const char* body;
  } bad[] = {
      {"window=abc", "Failed to deserialize query string: invalid digit found in string"},
      {"window=", "Failed to deserialize query string: cannot parse integer from empty string"},
      {"window=-1", "Failed to deserialize query string: invalid digit found in string"},
      {"window=1&window=2", "Failed to deserialize query string: duplicate field `window`"},
  };
  for (const auto& b : bad) {
    auto r = mining_attribution(ring, get(b.query), 5);
    EXPECT_EQ(r.status, 400u) << b.query;
    EXPECT_EQ(r.body, b.body) << b.query;
  }
}

}  // namespace
}  // namespace ormek_api::attribution
