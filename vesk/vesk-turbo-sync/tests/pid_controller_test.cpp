#include "vesk_turbo_sync/pid_controller.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using vesk_turbo_sync::Instant;
using vesk_turbo_sync::pid_controller::PIDRateController;

namespace {

const Instant t0 = Instant{} + 1000s;

TEST(PidController, ConstructorsHoldTheirSettings) {
  PIDRateController c(100.0, t0);
  EXPECT_EQ(c.kp, 0.5);
  EXPECT_EQ(c.ki, 0.1);
  EXPECT_EQ(c.kd, 0.05);
  EXPECT_EQ(c.rate, 50.0);
  EXPECT_EQ(c.min_rate, 10.0);
  EXPECT_EQ(c.max_rate, 10000.0);
  EXPECT_EQ(c.integral_limit, 1000.0);
  EXPECT_TRUE(c.auto_tune);
  auto d = PIDRateController::for_continuity(t0);
  EXPECT_EQ(d.kp, 0.6);
  EXPECT_EQ(d.ki, 0.08);
  EXPECT_EQ(d.kd, 0.15);
  EXPECT_EQ(d.setpoint, 48.0);
  EXPECT_EQ(d.rate, 24.0);
  EXPECT_EQ(d.min_rate, 5.0);
  EXPECT_EQ(d.max_rate, 1000.0);
}

// Worked by hand: setpoint 100, rate 50.
//   t+1 s, 80: e=20, P=10, integral 20 -> I=2, D=0.05*20/1=1 -> 63
//   t+1.5 s, 90: e=10, P=5, integral 25 -> I=2.5, D=0.05*(10-20)/0.5=-1 -> 69.5
TEST(PidController, StepsAddTheTermsToThePreviousRate) {
  PIDRateController c(100.0, t0);
  EXPECT_DOUBLE_EQ(c.update_at(80.0, t0 + 1s), 63.0);
  EXPECT_DOUBLE_EQ(c.integral, 20.0);
  EXPECT_DOUBLE_EQ(c.update_at(90.0, t0 + 1500ms), 69.5);
  EXPECT_DOUBLE_EQ(c.integral, 25.0);
  EXPECT_DOUBLE_EQ(c.last_error, 10.0);
  ASSERT_EQ(c.history.size(), 2u);
  EXPECT_DOUBLE_EQ(c.history[1].error, 10.0);
  EXPECT_DOUBLE_EQ(c.history[1].rate, 69.5);
  EXPECT_DOUBLE_EQ(c.history[1].measurement, 90.0);
  EXPECT_EQ(c.tune_samples.size(), 2u);
}

TEST(PidController, UpdatesWithin10msChangeNothing) {
  PIDRateController c(100.0, t0);
  const double first = c.update_at(80.0, t0 + 1s);
  const auto integral = c.integral;
  EXPECT_EQ(c.update_at(5.0, t0 + 1005ms), first);
  EXPECT_EQ(c.integral, integral);
  EXPECT_EQ(c.history.size(), 1u);
  EXPECT_EQ(c.last_update, t0 + 1s);
  // The clock reading earlier counts as no time at all.
  EXPECT_EQ(c.update_at(5.0, t0), first);
}

TEST(PidController, IntegralAndOutputStayWithinTheirLimits) {
  PIDRateController c(100.0, t0);
  EXPECT_DOUBLE_EQ(c.update_at(-5000.0, t0 + 1s), 2955.0);  // 50 + 2550 + 100 + 255
  c.update_at(-50000.0, t0 + 2s);
  EXPECT_EQ(c.integral, 1000.0);
  EXPECT_EQ(c.rate, 10000.0);
  auto d = PIDRateController::for_continuity(t0);
  for (int k = 1; k <= 30; ++k) d.update_at(1e6, t0 + k * 1s);
  EXPECT_EQ(d.rate, 5.0);
  EXPECT_EQ(d.integral, -1000.0);
}

TEST(PidController, MeasurementAtTheSetpointHoldsTheRate) {
  auto d = PIDRateController::for_continuity(t0);
  for (int k = 1; k <= 120; ++k) EXPECT_EQ(d.update_at(48.0, t0 + k * 1s), 24.0);
  EXPECT_EQ(d.history.size(), PIDRateController::kHistory);
}

TEST(PidController, RisingMeasurementCrossesOnceAndLeavesTheGains) {
  PIDRateController c(100.0, t0);
  for (int k = 1; k <= 49; ++k) c.update_at(k, t0 + k * 1s);
  EXPECT_EQ(c.tune_samples.size(), 49u);
  c.update_at(50, t0 + 50s);
  EXPECT_TRUE(c.tune_samples.empty());
  EXPECT_EQ(c.kp, 0.5);
  EXPECT_EQ(c.ki, 0.1);
  EXPECT_EQ(c.kd, 0.05);
}

// 10, 30, 10, ... one second apart: mean 20, 49 crossings 48 s apart in all, so the
// period is 2 s; candidates kp'=0.6*20/40=0.3, ki'=2*0.3/2=0.3, kd'=2*0.3/8=0.075, and
// each gain moves a fifth of the way there.
TEST(PidController, OscillationRetunesTheGains) {
  PIDRateController c(20.0, t0);
  for (int k = 1; k <= 50; ++k) c.update_at(k % 2 ? 10.0 : 30.0, t0 + k * 1s);
  EXPECT_TRUE(c.tune_samples.empty());
  EXPECT_DOUBLE_EQ(c.kp, 0.46);
  EXPECT_DOUBLE_EQ(c.ki, 0.14);
  EXPECT_DOUBLE_EQ(c.kd, 0.055);
}

TEST(PidController, WithoutAutoTuneNoSamplesAreKept) {
  PIDRateController c(20.0, t0);
  c.auto_tune = false;
  for (int k = 1; k <= 60; ++k) c.update_at(k % 2 ? 10.0 : 30.0, t0 + k * 1s);
  EXPECT_TRUE(c.tune_samples.empty());
  EXPECT_EQ(c.kp, 0.5);
}

}  // namespace
