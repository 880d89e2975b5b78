#include "vesk_turbo_sync/rate_control.hpp"

#include <gtest/gtest.h>

using namespace vesk_turbo_sync;

namespace {

TEST(RateControl, InflightLimitOfAFreshScorer) {
  const continuity::BandwidthContinuity fresh;
  EXPECT_EQ(inflight_limit(16, fresh), 10u);  // 16 * 1.25 * 0.5
  EXPECT_EQ(inflight_limit(1, fresh), 2u);    // 0.625, the lower clamp
  EXPECT_EQ(inflight_limit(16, 1.0, 1000.0), 64u);  // 16 * 2 * 2, the upper clamp
  EXPECT_EQ(inflight_limit(8, 0.5, 75.0), 15u);     // 8 * 1.25 * 1.5
  EXPECT_EQ(inflight_limit(8, 0.5, 0.0), 5u);       // rate held at 5: factor 0.5
}

TEST(RateControl, PacingStep) {
  struct {
    double rate;
    uint64_t ms;
  } cases[] = {{0.5, 100}, {0.0, 100}, {-3.0, 100}, {1.0, 100}, {9.0, 100}, {24.0, 41},
               {1000.0, 1}, {2000.0, 1}, {1e300, 1}};
  for (const auto& k : cases) EXPECT_EQ(pacing_step_ms(k.rate), k.ms) << k.rate;
}

TEST(RateControl, RequestCount) {
  EXPECT_EQ(request_count(6, 24.0, 16), 9u);   // factor 1.5
  EXPECT_EQ(request_count(6, 24.0, 3), 3u);    // the cap
  EXPECT_EQ(request_count(6, 50.0, 16), 6u);   // factor 1
  EXPECT_EQ(request_count(6, 70.0, 16), 4u);   // 4.8
  EXPECT_EQ(request_count(0, 70.0, 16), 1u);   // at least one
  EXPECT_EQ(request_count(16, 40.0, 16), 16u);
}

}  // namespace
