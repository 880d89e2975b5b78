// The phase step: stable, approaching or critical by two thresholds (no hysteresis), a
// bounded history of the values seen, and the mining tuning each phase recommends.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <utility>

namespace vesk_kgauge {

enum class Phase : uint8_t { Stable, Approaching, Critical };
std::string_view to_text(Phase p);  // "stable", "approaching", "critical"

// Not thread-safe; its owner serialises observe.
class PhaseTracker {
 public:
  static constexpr size_t kMaxHistory = 256;

  // Records `value` (0 when not finite), trims the oldest quarter once the history runs
  // past kMaxHistory, and moves to the phase the thresholds give. Returns (new, previous).
  std::pair<Phase, Phase> observe(double value, double approaching_threshold, double critical_threshold);

  const std::deque<double>& history() const { return history_; }
  Phase phase() const { return phase_; }
  uint64_t transitions() const { return transitions_; }
  uint64_t observations() const { return observations_; }

 private:
  std::deque<double> history_;  // oldest first
  uint64_t transitions_ = 0;
  uint64_t observations_ = 0;
  Phase phase_ = Phase::Stable;
};

// What the gauge recommends to the miners in a phase; reported, never applied.
struct Tuning {
  uint64_t max_solutions_per_block = 0;
  double vdf_multiplier = 0;
  uint64_t challenge_expiry_secs = 0;
  bool operator==(const Tuning&) const = default;
};
Tuning tuning_for(Phase p);

}  // namespace vesk_kgauge
