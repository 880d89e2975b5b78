/*
 * Measures how settled the chain is from a block depth chosen by the basis, and how much of the
 * observed window lies beyond the reorg bound. compute() turns the depth into lambda, floors it
 * and inverts it into the multiplier that KGauge::observe applies to K. Out-of-range settings are
 * replaced by usable values on the way, so the multiplier stays finite.
 */
#include "vesk_kgauge/commitment.hpp"

#include <cmath>

namespace vesk_kgauge {

std::string_view to_text(CommitmentBasis::Kind k) {
  switch (k) {
    case CommitmentBasis::Kind::WindowBase: return "window_base";
    case CommitmentBasis::Kind::ReferenceDepth: return "reference_depth";
    case CommitmentBasis::Kind::ChainTip: break;
  }
  return "chain_tip";
}

namespace commitment {

namespace {

// A non-negative double to u64: NaN and negatives give 0, values past the range the maximum.
uint64_t saturating_u64(double x) {
  // Written as a negation so that NaN, which fails every comparison, lands here too.
  if (!(x > 0)) return 0;
  // The literal is 2^64; converting a double that large to uint64_t would be undefined behaviour.
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return uint64_t(x);
}

// 1 − e^(−depth/tau), held to [0, 1]; 0 for no depth or an infinite tau.
double settled_share(uint64_t depth, double tau) {
  if (depth == 0 || std::isinf(tau)) return 0.0;
  // Depth 100 with tau 1800 gives 1 − e^(−1/18) = 0.0540.
  const double l = 1.0 - std::exp(-(double(depth) / tau));
  return std::fmin(std::fmax(l, 0.0), 1.0);
}

}  // namespace

// With kappa 18 and epsilon 1e-6, log2(1e6) = 19.93 rounds up to 20 and the bound is 360. Unusable
// settings give 0.
uint64_t reorg_depth_bound(double kappa, double reorg_epsilon) {
  if (!(std::isfinite(kappa) && kappa > 0 && reorg_epsilon > 0 && reorg_epsilon < 1)) return 0;
  return saturating_u64(std::ceil(kappa * std::ceil(std::log2(1.0 / reorg_epsilon))));
}

// fmax drops a NaN operand, so a NaN floor becomes 1e-9. The result lies in [1e-9, 1] and can be
// divided by.
double lambda_floor(const KGaugeConfig& config) { return std::fmin(std::fmax(config.lambda_floor, 1e-9), 1.0); }

Commitment compute(const Observables& obs, const KGaugeConfig& config, const CommitmentBasis& basis) {
  Commitment c;
  c.basis = basis;
  c.reorg_depth_bound = reorg_depth_bound(config.kappa, config.reorg_epsilon);
  // At least 1, also when the product is NaN, because fmax then returns the other operand.
  const double tau = std::fmax(config.commit_depth_factor * config.kappa, 1.0);
  switch (basis.kind) {
    case CommitmentBasis::Kind::WindowBase:
      c.d_commit = delta(obs.previous.local_height, obs.current.local_height);
      break;
    case CommitmentBasis::Kind::ReferenceDepth: c.d_commit = basis.arg; break;
    case CommitmentBasis::Kind::ChainTip: c.d_commit = 0; break;
  }
  c.lambda = settled_share(c.d_commit, tau);
  // The same rule from the same depth: the window caps what Lambda can reach.
  c.lambda_ceiling = settled_share(c.d_commit, tau);
  c.lambda_clamped = std::fmax(lambda_floor(config), c.lambda);
  // Lies between 1 and 1/floor; a floor of 0.01 allows at most 100.
  c.commitment_multiplier = 1.0 / c.lambda_clamped;

  const auto& blocks = obs.window.blocks();
  c.window_blocks = blocks.size();
  if (blocks.empty()) {
    c.f_irrev_note = std::string(kNoWindowNote);
  } else if (blocks.size() <= c.reorg_depth_bound) {
    c.f_irrev_note = std::string(kShortWindowNote);
  } else {
    // The last block is the highest only because BlockWindow sorts by height.
    const uint64_t tip = blocks.back().height;
    uint64_t deep = 0;
    // The comparison is strict: with a bound of 360, a block exactly 360 below the tip is not
    // counted.
    for (const ObservedBlock& b : blocks)
      if (delta(b.height, tip) > c.reorg_depth_bound) ++deep;
    c.f_irrev = double(deep) / double(blocks.size());
    c.f_irrev_note = std::string(kIrrevNote);
  }
  c.provenance = Provenance::Protocol;
  return c;
}

}  // namespace commitment
}  // namespace vesk_kgauge
