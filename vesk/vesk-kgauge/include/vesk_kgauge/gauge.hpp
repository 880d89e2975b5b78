// The network gauge (K-gauge): one observation of a window turns the observables into a
// stress figure K with an honest account of how far it can be trusted: the base reading,
// the observer-coverage correction, the commitment multiplier, the anticone measure, the
// enhanced figure, a phase step with its tuning, and caveats that say why the number must
// not be over-read.
//
// Threading: KGauge::observe advances the phase tracker and must not run concurrently on
// one gauge (the owner serialises calls); everything else is pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vesk_kgauge/anticone.hpp"
#include "vesk_kgauge/base.hpp"
#include "vesk_kgauge/commitment.hpp"
#include "vesk_kgauge/observables.hpp"
#include "vesk_kgauge/phase.hpp"

namespace vesk_kgauge {

// Which figure the phase follows.
enum class PhaseDriver : uint8_t { Base, Enhanced };
std::string_view to_text(PhaseDriver d);  // "base", "enhanced"

// How much of the network this node sees, and the correction that follows from it.
struct Observer {
  double omega = 0;
  uint64_t n_peers = 0;
  double n_total = 1;
  double correction = 1;
  Provenance provenance = Provenance::Placeholder;
  bool n_total_is_guess = false;
};
Observer observe_coverage(const Observables& obs, const KGaugeConfig& config);

struct Caveat {
  std::string_view code;
  std::string detail;
  bool operator==(const Caveat&) const = default;
};

struct GaugeReport {
  Base base;
  Commitment commitment;
  std::vector<Caveat> caveats;  // in their fixed order of evaluation
  Observer observer;
  AnticoneMeasure anticone;
  double k_enhanced = 0;
  Tuning tuning;
  PhaseDriver phase_driver = PhaseDriver::Base;
  Phase phase = Phase::Stable, previous_phase = Phase::Stable;
  Provenance provenance = Provenance::Unavailable;

  // Whether the report may drive a decision: not without evidence, not on placeholder or
  // unavailable figures, not when an enhanced driver is inert.
  bool is_actionable() const;
  bool has_caveat(std::string_view code) const;
};

class KGauge {
 public:
  explicit KGauge(KGaugeConfig config) : config_(config) {}

  // One window's report; advances the phase tracker and nothing else. Never fails: any
  // input, finite or not, gives a report.
  GaugeReport observe(const Observables& obs);

  const KGaugeConfig& config() const { return config_; }
  const CommitmentBasis& basis() const { return basis_; }
  const PhaseTracker& tracker() const { return tracker_; }

 private:
  CommitmentBasis basis_;  // window_base
  PhaseTracker tracker_;
  KGaugeConfig config_;
};

}  // namespace vesk_kgauge
