/*
 * Classifies a stream of values into three phases by two thresholds, keeping a bounded history and
 * counters, and maps each phase to fixed tuning figures.
 */
#include "vesk_kgauge/phase.hpp"

#include <algorithm>
#include <cmath>

namespace vesk_kgauge {

std::string_view to_text(Phase p) {
  switch (p) {
    case Phase::Stable: return "stable";
    case Phase::Approaching: return "approaching";
    case Phase::Critical: break;
  }
  return "critical";
}

std::pair<Phase, Phase> PhaseTracker::observe(double value, double approaching_threshold,
                                              double critical_threshold) {
  // Replaced before it is stored, so the history holds finite values only.
  if (!std::isfinite(value)) value = 0.0;
  history_.push_back(value);
  if (history_.size() > kMaxHistory) {
    // Dropping a quarter at once avoids erasing on every later call; at least one entry goes even
    // for a tiny limit.
    const size_t drop = std::max<size_t>(kMaxHistory / 4, 1);
    history_.erase(history_.begin(), history_.begin() + std::ptrdiff_t(drop));
  }
  ++observations_;
  Phase next = Phase::Stable;
  // The higher phase is tested first and both thresholds are inclusive. A NaN threshold is never
  // reached.
  if (value >= critical_threshold) next = Phase::Critical;
  else if (value >= approaching_threshold) next = Phase::Approaching;
  const Phase before = phase_;
  if (next != before) ++transitions_;
  phase_ = next;
  return {next, before};
}

Tuning tuning_for(Phase p) {
  switch (p) {
    case Phase::Stable: return {250, 1.0, 120};
    case Phase::Approaching: return {150, 1.25, 90};
    case Phase::Critical: break;
  }
  return {50, 1.5, 60};
}

}  // namespace vesk_kgauge
