/*
 * Assembles the full report for one observation: base stress, peer coverage, commitment and
 * anticone are measured independently, then multiplied or folded into k_enhanced, phase,
 * provenance and tuning. The caveats are written last because they read the finished measurements.
 * Only the phase tracker carries state from one observation to the next, so the order of calls
 * affects previous_phase and the history but not the measurements.
 */
#include "vesk_kgauge/gauge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace vesk_kgauge {

std::string_view to_text(PhaseDriver d) { return d == PhaseDriver::Enhanced ? "enhanced" : "base"; }

// Coverage is 1 − e^(−peers/total), so 3 peers against a total of 1 give 0.950, and it approaches
// 1 without needing to see every node. The correction falls from 1 + coefficient at no coverage
// towards 1 at full coverage.
Observer observe_coverage(const Observables& obs, const KGaugeConfig& config) {
  Observer o;
  // Raised to at least 1, since a size of 0 would divide by zero below.
  o.n_total = double(std::max<uint64_t>(obs.network_size.n, 1));
  o.n_peers = obs.current.peer_count;
  if (o.n_peers != 0) o.omega = std::clamp(1.0 - std::exp(-(double(o.n_peers) / o.n_total)), 0.0, 1.0);
  // An infinite, NaN or negative coefficient turns the correction off (factor 1) and so can
  // neither shrink K nor make it non-finite.
  const double coefficient =
      std::isfinite(config.observer_coefficient) && config.observer_coefficient >= 0 ? config.observer_coefficient : 0.0;
  o.correction = 1.0 + coefficient * (1.0 - o.omega);
  switch (obs.network_size.kind) {
    case NetworkSizeKind::Known: o.provenance = Provenance::Measured; break;
    case NetworkSizeKind::Estimated: o.provenance = Provenance::Derived; break;
    case NetworkSizeKind::Placeholder: o.provenance = Provenance::Placeholder; break;
  }
  // Drives the n_total_hardcoded caveat, which warns that omega rests on an assumed size.
  o.n_total_is_guess = obs.network_size.kind == NetworkSizeKind::Placeholder;
  return o;
}

bool GaugeReport::has_caveat(std::string_view code) const {
  return std::any_of(caveats.begin(), caveats.end(), [&](const Caveat& c) { return c.code == code; });
}

// Weak evidence and weak provenance rule a report out whichever figure drives the phase. An inert
// enhancement matters only when the phase was taken from k_enhanced; with the base figure driving,
// the caveat is informational.
bool GaugeReport::is_actionable() const {
  if (base.confidence == Confidence::NoEvidence || base.confidence == Confidence::None) return false;
  if (provenance == Provenance::Placeholder || provenance == Provenance::Unavailable) return false;
  if (phase_driver == PhaseDriver::Base) return true;
  return !has_caveat("enhancement_inert");
}

namespace {

// Gives an empty string for no names; the separator is added only once something has been written.
std::string joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Appended in this fixed order; every number is the same report's.
std::vector<Caveat> caveats_of(const GaugeReport& r, const Observables& obs, const KGaugeConfig& config) {
  std::vector<Caveat> out;
  if (r.base.confidence == Confidence::NoEvidence)
    out.push_back({"no_evidence",
                   "nothing moved during the window: no shares, no bytes, no blocks. K = 0 here means 'no data', not "
                   "'healthy'."});

  // delta_h names come before delta_s names, and the caveat text lists them in that order.
  std::vector<std::string_view> missing = r.base.delta_h.missing_channels();
  for (std::string_view n : r.base.delta_s.missing_channels()) missing.push_back(n);
  const size_t channels = r.base.delta_h.channels.size() + r.base.delta_s.channels.size();
  if (!missing.empty())
    out.push_back({"partial_channels",
                   fmt::format("{} of {} stress channels had no data ({}). K is a lower bound: the missing channels "
                               "could only add stress.",
                               missing.size(), channels, joined(missing))});

  if (r.observer.n_total_is_guess)
    out.push_back({"n_total_hardcoded",
                   fmt::format("Omega_node used a hardcoded n_total = {:.0f} (paper L11). With {} peers this reports "
                               "Omega = {:.3f}; if the real network is smaller, coverage is better than shown and the "
                               "observer correction is inflating K by {:.2f}x for no reason.",
                               r.observer.n_total, r.observer.n_peers, r.observer.omega, r.observer.correction)});

  const Commitment& c = r.commitment;
  // With tau 1800 the ceiling reaches 0.9 at a depth of about 4145 blocks; shallower depths raise
  // this caveat.
  if (c.lambda_ceiling < 0.9)
    out.push_back({"lambda_window_limited",
                   fmt::format("Lambda_commit = {:.4f} is capped by the measurement window (ceiling {:.4f}), not by "
                               "chain health. It will sit near this value permanently and inflate K_enhanced by "
                               "~{:.1f}x regardless of how settled the chain is. Use CommitmentBasis::ReferenceDepth "
                               "for a chain-health reading.",
                               c.lambda, c.lambda_ceiling, c.commitment_multiplier)});

  if (!c.f_irrev)
    out.push_back({"f_irrev_unavailable", fmt::format("f_irrev not reported: {}. Window holds {} blocks, D_reorg = {}.",
                                                      c.f_irrev_note, c.window_blocks, c.reorg_depth_bound)});

  // An absent k_base counts as zero, as it does in observe(). The small tolerance also takes in
  // values that are zero but for rounding.
  const bool k_zero = !r.base.k_base || std::fabs(*r.base.k_base) < 1e-12;
  // Either poor coverage or poor commitment is enough: multiplying by zero hides both from
  // k_enhanced.
  if (k_zero && (r.observer.omega < 0.5 || c.lambda < 0.5))
    out.push_back({"enhancement_inert",
                   fmt::format("K_base is exactly 0, so Eq. 25 yields K_enhanced = 0 no matter how bad coverage or "
                               "commitment get (Omega = {:.3f}, Lambda = {:.3f}). The enhancement is multiplicative "
                               "and cannot flag a partition on an otherwise-quiet node. Read Omega and Lambda "
                               "directly instead of relying on K_enhanced here.",
                               r.observer.omega, c.lambda)});

  const AnticoneMeasure& a = r.anticone;
  // One producer is enough to raise this, whatever the shape, so a wide DAG from a single source
  // is flagged as well.
  if (a.shape == Shape::LinearChain || a.shape == Shape::Unknown || a.distinct_producers <= 1)
    out.push_back(
        {"dag_vacuous", fmt::format("{} — DAG-shaped health signals carry no information in this window.", a.summary())});

  if (a.colouring_inconsistencies > 0)
    out.push_back({"colouring_inconsistent",
                   fmt::format("{} blocks report is_blue = false while their blue_score advances. The chain's own "
                               "colouring is self-contradictory; anything derived from it is suspect.",
                               a.colouring_inconsistencies)});

  const double target = config.target_block_rate;
  // Without a positive window and target there is no ratio to form; NaN fails these tests too.
  if (obs.window_secs > 0 && target > 0) {
    const double observed = double(delta(obs.previous.local_height, obs.current.local_height)) / obs.window_secs;
    const double ratio = observed / target;
    // A window without new blocks is skipped, as a rate of 0 says nothing about the target. The
    // bounds are exclusive: ratios of exactly 0.2 and 5.0 pass without a caveat.
    if (observed > 0 && (ratio < 0.2 || ratio > 5.0))
      out.push_back({"target_rate_mismatch",
                     fmt::format("observed {:.2f} blocks/s against a configured target of {:.2f} blocks/s ({:.1f}x). "
                                 "If the chain is healthy, the target is wrong and the block-rate channel is "
                                 "manufacturing stress.",
                                 observed, target, ratio)});
  }
  return out;
}

}  // namespace

// The four measurements may run in any order, but the phase needs k_enhanced, the tuning needs the
// phase, and the caveats need every measurement. Each call adds one value to the tracker, so
// calling twice with the same input still counts as two observations.
GaugeReport KGauge::observe(const Observables& obs) {
  GaugeReport r;
  r.base = compute_base(obs, config_);
  r.observer = observe_coverage(obs, config_);
  r.commitment = commitment::compute(obs, config_, basis_);
  r.anticone = anticone::measure(obs.window, config_.kappa);

  // The enhancement never exceeds 1/floor times K_base, and a non-finite product falls
  // back to K_base itself.
  const double k = r.base.k_base.value_or(0.0);
  // For lambda 0.054 and correction 1.05 this is about 18.5 × 1.05 = 19.4 times K, under a cap of
  // 100 with floor 0.01. Once lambda sits at the floor the cap absorbs the whole correction.
  const double raw = r.commitment.commitment_multiplier * k * r.observer.correction;
  r.k_enhanced = std::isfinite(raw) ? std::fmin(raw, k / commitment::lambda_floor(config_)) : k;

  r.phase_driver = config_.phase_on_enhanced ? PhaseDriver::Enhanced : PhaseDriver::Base;
  // An absent k_base arrives here as 0, so with positive thresholds a report without data reads as
  // Stable; confidence is what tells the two apart.
  const double driving = config_.phase_on_enhanced ? r.k_enhanced : k;
  std::tie(r.phase, r.previous_phase) =
      tracker_.observe(driving, config_.approaching_threshold, config_.critical_threshold);

  r.provenance = r.base.provenance;
  // The enhanced figure also rests on coverage and commitment, so it can be no better than the
  // weakest of the three sources.
  if (config_.phase_on_enhanced)
    r.provenance = worst(worst(r.base.provenance, r.observer.provenance), Provenance::Protocol);
  r.tuning = tuning_for(r.phase);
  r.caveats = caveats_of(r, obs, config_);
  return r;
}

}  // namespace vesk_kgauge
