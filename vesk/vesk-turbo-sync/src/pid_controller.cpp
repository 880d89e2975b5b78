/*
 * Moves a rate by PID terms computed from measured throughput and retunes its own gains. An
 * accepted update_at call computes with the current gains, records a sample and, at every 50th
 * sample, runs tune, so new gains act from the following step. The integral, last error and last
 * update time carry over between calls.
 */
#include "vesk_turbo_sync/pid_controller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

namespace vesk_turbo_sync::pid_controller {

PIDRateController::PIDRateController(double sp, Instant now) : setpoint(sp), rate(0.5 * sp), last_update(now) {
  tune_samples.reserve(2 * kTuneEvery);
}

PIDRateController PIDRateController::for_continuity(Instant now) {
  PIDRateController c(48.0, now);
  c.kp = 0.6;
  c.ki = 0.08;
  c.kd = 0.15;
  c.rate = 24.0;
  c.min_rate = 5.0;
  c.max_rate = 1000.0;
  c.integral_limit = 1000.0;
  return c;
}

double PIDRateController::update_at(double measurement, Instant now) {
  const double dt = seconds_between(last_update, now);
  // Ignored calls leave last_update alone, so short gaps add up: calls 4 ms apart make a step on
  // the third, at 12 ms. The floor also keeps the division by dt below away from zero.
  if (dt < kMinStepSecs) return rate;
  const double error = setpoint - measurement;
  const double p = kp * error;
  integral = std::clamp(integral + error * dt, -integral_limit, integral_limit);
  const double i = ki * integral;
  const double d = kd * (error - last_error) / dt;
  // From the for_continuity state, a measurement of 0 after 1 s gives error 48, p = 28.8, i = 3.84
  // and d = 7.2, so the rate goes from 24 to 63.84.
  const double next = std::clamp(rate + p + i + d, min_rate, max_rate);

  if (history.size() >= kHistory) history.pop_front();
  history.push_back(PIDSample{error, next, measurement, now});
  if (auto_tune) {
    tune_samples.push_back(TuneSample{next, measurement, now});
    if (tune_samples.size() >= kTuneEvery) {
      tune();
      tune_samples.clear();
    }
  }
  last_error = error;
  last_update = now;
  rate = next;
  if (spdlog::should_log(spdlog::level::debug)) {
    spdlog::debug("🎛️ [PID] target={:.1f}, actual={:.1f}, error={:.1f}, P={:.2f}, I={:.2f}, D={:.2f}, rate={:.1f}",
                  setpoint, measurement, error, p, i, d, next);
  }
  return next;
}

// Oscillation analysis over the collected samples: the crossings of the mean give a
// period, the spread an amplitude; gains move a fifth of the way to the new estimate.
void PIDRateController::tune() {
  const size_t n = tune_samples.size();
  if (n == 0) return;
  double sum = 0.0;
  double lo = tune_samples[0].measurement;
  double hi = lo;
  for (const auto& s : tune_samples) {
    sum += s.measurement;
    lo = std::min(lo, s.measurement);
    hi = std::max(hi, s.measurement);
  }
  const double mean = sum / static_cast<double>(n);
  std::vector<Instant> crossings;
  bool above = tune_samples[0].measurement > mean;
  for (size_t k = 1; k < n; ++k) {
    const bool now_above = tune_samples[k].measurement > mean;
    if (now_above != above) {
      crossings.push_back(tune_samples[k].at);
      above = now_above;
    }
  }
  if (crossings.size() < 2 || !(lo < hi) || !(mean > 0.0)) return;
  double intervals = 0.0;
  for (size_t k = 1; k < crossings.size(); ++k) intervals += seconds_between(crossings[k - 1], crossings[k]);
  // Neighbouring crossings are half an oscillation apart, hence the factor 2. Samples alternating
  // between 40 and 60 once a second give mean 50, period 2 s, kp2 = 0.12, ki2 = 0.12 and kd2 =
  // 0.03.
  const double period = 2.0 * intervals / static_cast<double>(crossings.size() - 1);

  const double kp2 = 0.6 * (hi - lo) / (2.0 * mean);
  const double ki2 = period > 0.0 ? 2.0 * kp2 / period : ki;
  const double kd2 = period * kp2 * 0.125;
  constexpr double eps = std::numeric_limits<double>::epsilon();
  const auto off = [](double g, double g2) { return std::fabs(g2 - g) / g > 0.1; };
  // One gain that is off by more than a tenth moves all three. The eps tests come first because
  // off divides by the current gain.
  const bool due = kp <= eps || ki <= eps || kd <= eps || off(kp, kp2) || off(ki, ki2) || off(kd, kd2);
  if (!due) return;
  spdlog::info("🔧 [PID AUTO-TUNE] Adjusting gains: Kp={:.3f}→{:.3f}, Ki={:.3f}→{:.3f}, Kd={:.3f}→{:.3f}", kp, kp2,
               ki, ki2, kd, kd2);
  kp = 0.8 * kp + 0.2 * kp2;
  ki = 0.8 * ki + 0.2 * ki2;
  kd = 0.8 * kd + 0.2 * kd2;
}

}  // namespace vesk_turbo_sync::pid_controller
