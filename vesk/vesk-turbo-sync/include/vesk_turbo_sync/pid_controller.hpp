// A PID controller with a self-tuning step: fed with measured throughput, its output is
// the sync's current "rate". The terms are added to the previous output, so the rate
// moves step by step within [min_rate, max_rate].
//
// Not thread-safe: one owner uses an instance at a time (the sync session keeps it
// inside its status record's mutex). Copies carry the whole state, history included.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "vesk_turbo_sync/clock.hpp"

namespace vesk_turbo_sync::pid_controller {

struct PIDSample {
  double error = 0.0;
  double rate = 0.0;
  double measurement = 0.0;
  Instant at{};
};

struct TuneSample {
  double rate = 0.0;
  double measurement = 0.0;
  Instant at{};
};

struct PIDRateController {
  static constexpr size_t kHistory = 100;     // newest samples kept in `history`
  static constexpr size_t kTuneEvery = 50;    // accepted updates between tuning steps
  static constexpr double kMinStepSecs = 0.01;  // updates closer together are ignored

  double kp = 0.5;
  double ki = 0.1;
  double kd = 0.05;
  double setpoint = 0.0;
  double rate = 0.0;
  double integral = 0.0;
  double last_error = 0.0;
  double min_rate = 10.0;
  double max_rate = 10000.0;
  double integral_limit = 1000.0;
  bool auto_tune = true;
  std::vector<TuneSample> tune_samples;
  std::deque<PIDSample> history;  // written, never read back by the controller
  Instant last_update{};

  // Gains 0.5/0.1/0.05, rate = setpoint / 2, limits 10 to 10,000.
  explicit PIDRateController(double setpoint, Instant now = Clock::now());
  // The controller a fresh continuity scorer owns: gains 0.6/0.08/0.15, setpoint 48
  // (393,216 bytes per second in units of 8,192), rate 24, limits 5 to 1,000.
  static PIDRateController for_continuity(Instant now = Clock::now());

  // One control step with `measurement`; returns the new rate. Within 10 ms of the last
  // accepted update it returns the rate unchanged and records nothing.
  double update(double measurement) { return update_at(measurement, Clock::now()); }
  double update_at(double measurement, Instant now);

 private:
  void tune();
};

}  // namespace vesk_turbo_sync::pid_controller
