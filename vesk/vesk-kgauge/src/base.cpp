#include "vesk_kgauge/base.hpp"

#include <cmath>

namespace vesk_kgauge {

// With no default label, compilers can warn about an enumerator that has no case; None and any
// out-of-range value reach the final return.
std::string_view to_text(Confidence c) {
  switch (c) {
    case Confidence::Full: return "full";
    case Confidence::Partial: return "partial";
    case Confidence::NoEvidence: return "no_evidence";
    case Confidence::None: break;
  }
  return "none";
}

// A channel whose result was not finite counts as missing too, since only the value is tested. The
// views own no text, so they must not outlive the names they refer to.
std::vector<std::string_view> Aggregate::missing_channels() const {
  std::vector<std::string_view> out;
  for (const Channel& c : channels)
    if (!c.value) out.push_back(c.name);
  return out;
}

// Tests presence, not size: a channel holding 0.0 counts as a value, while an aggregate without
// channels has none.
bool Aggregate::has_value() const {
  for (const Channel& c : channels)
    if (c.value) return true;
  return false;
}

namespace {

// A channel whose raw result is computed only under its condition: a finite result is
// the value (never below 0), a non-finite one leaves it without a value but with the
// "measured" note, a failed condition gives the "missing" note.
Channel channel(std::string_view name, bool condition, double raw, std::string_view measured,
                std::string_view missing) {
  Channel c;
  c.name = name;
  if (!condition) {
    c.note = std::string(missing);
    return c;
  }
  // Set before the finiteness test, so a non-finite result still says what was measured.
  c.note = std::string(measured);
  if (std::isfinite(raw)) {
    // The clamp matters when accepted outruns submitted: 5 accepted of 4 gives 1 − 1.25 = −0.25,
    // stored as 0.
    c.value = std::fmax(raw, 0.0);
    c.provenance = Provenance::Derived;
  }
  return c;
}

double sum_present(const Aggregate& a) {
  double s = 0;
  for (const Channel& c : a.channels)
    if (c.value) s += *c.value;
  return s;
}

}  // namespace

Base compute_base(const Observables& obs, const KGaugeConfig& config) {
  const Counters& p = obs.previous;
  const Counters& c = obs.current;
  Base b;

  // delta takes the older reading first. With 4 submitted and 2 accepted, rejection is 1 − 2/4 =
  // 0.5.
  const uint64_t d_sub = delta(p.mining_submitted, c.mining_submitted);
  const uint64_t d_acc = delta(p.mining_accepted, c.mining_accepted);
  const double rejection = d_sub ? 1.0 - double(d_acc) / double(d_sub) : 0.0;

  const double d_in = double(delta(p.p2p_bytes_in, c.p2p_bytes_in));
  const double d_out = double(delta(p.p2p_bytes_out, c.p2p_bytes_out));
  // Guards the division below; with traffic the ratio lies between 0 (balanced) and 1 (one
  // direction only).
  const bool traffic = d_in != 0.0 || d_out != 0.0;
  const double asymmetry = traffic ? std::fabs(d_in - d_out) / (d_in + d_out) : 0.0;

  // Going from 4 peers to 0 gives 1, but growth is unbounded: 1 to 5 gives 4.
  const bool churn_known = p.peer_count != 0;
  const double churn =
      churn_known ? std::fabs(double(c.peer_count) - double(p.peer_count)) / double(p.peer_count) : 0.0;

  // Height 0 means no peer height is known. The gap is absolute, so being ahead counts like being
  // behind: 90 against 95 gives 5/95 = 0.053.
  const bool divergence_known = c.network_height != 0;
  const double divergence =
      divergence_known ? std::fabs(double(c.network_height) - double(c.local_height)) / double(c.network_height)
                       : 0.0;

  const double target = config.target_block_rate;
  // Both comparisons are false for NaN, so a NaN target or window makes the channel missing
  // instead of spreading NaN.
  const bool rate_known = target > 0 && obs.window_secs > 0;
  const double rate_dev =
      rate_known ? std::fabs(double(delta(p.local_height, c.local_height)) / obs.window_secs - target) / target : 0.0;

  b.delta_h.name = "delta_h";
  b.delta_h.channels = {
      channel("rejection_ratio", c.mining_submitted > p.mining_submitted, rejection,
              "share of submitted mining solutions this node rejected",
              "no mining solutions were submitted in this window"),
      channel("traffic_asymmetry", traffic, asymmetry, "imbalance between P2P bytes in and out",
              "no P2P traffic in this window"),
      channel("peer_churn", churn_known, churn, "relative change in connected peer count",
              "no previous peer count to compare against"),
  };
  b.delta_s.name = "delta_s";
  b.delta_s.channels = {
      channel("sync_divergence", divergence_known, divergence,
              "relative gap between local height and best known peer height",
              "no peer height has been observed — this is unknown, NOT in-sync"),
      channel("block_rate_deviation", rate_known, rate_dev, "relative deviation of observed block rate from target",
              "no target block rate or no window duration configured"),
  };

  // A zero, negative or NaN window falls back to 60, which keeps the divisor of k_base positive.
  b.tau_secs = obs.window_secs > 0 ? obs.window_secs : 60.0;
  const bool both = b.delta_h.has_value() && b.delta_s.has_value();
  if (both) {
    const double product = sum_present(b.delta_h) * sum_present(b.delta_s);
    if (std::isfinite(product) && product >= 0) {
      const double k = kTwoPi * std::sqrt(product) / b.tau_secs;
      // Dividing by a tiny tau_secs can overflow; k_base then stays empty even though both sides
      // have values.
      if (std::isfinite(k)) b.k_base = k;
    }
  }

  // A changed peer count or network height is not evidence, so k_base can be above 0 while
  // confidence is NoEvidence.
  const bool evidence = c.mining_submitted > p.mining_submitted || c.p2p_bytes_in > p.p2p_bytes_in ||
                        c.p2p_bytes_out > p.p2p_bytes_out || c.local_height > p.local_height;
  if (!evidence) b.confidence = Confidence::NoEvidence;
  else if (!both) b.confidence = Confidence::None;
  else if (b.delta_h.missing_channels().empty() && b.delta_s.missing_channels().empty())
    b.confidence = Confidence::Full;
  else b.confidence = Confidence::Partial;

  // Follows the channels, not k_base: the provenance is set even if the final product was dropped
  // as non-finite.
  if (both) {
    Provenance w = Provenance::Measured;
    for (const Aggregate* a : {&b.delta_h, &b.delta_s})
      for (const Channel& ch : a->channels)
        if (ch.value) w = worst(w, ch.provenance);
    b.provenance = w;
  } else {
    b.provenance = Provenance::Unavailable;
  }
  return b;
}

}  // namespace vesk_kgauge
