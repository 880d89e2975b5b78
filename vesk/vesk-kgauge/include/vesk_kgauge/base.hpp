// The base reading: five stress channels in two aggregates (delta_h: rejection_ratio,
// traffic_asymmetry, peer_churn; delta_s: sync_divergence, block_rate_deviation),
// combined into K_base. A channel without data has no value, never 0.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_kgauge/observables.hpp"

namespace vesk_kgauge {

enum class Confidence : uint8_t { Full, Partial, NoEvidence, None };
std::string_view to_text(Confidence c);  // "full", "partial", "no_evidence", "none"

struct Channel {
  std::optional<double> value;  // finite and >= 0 when present
  std::string_view name;
  std::string note;
  Provenance provenance = Provenance::Unavailable;
  bool operator==(const Channel&) const = default;
};

struct Aggregate {
  std::vector<Channel> channels;
  std::string_view name;
  // Names of the channels without a value, in channel order.
  std::vector<std::string_view> missing_channels() const;
  bool has_value() const;
  bool operator==(const Aggregate&) const = default;
};

struct Base {
  std::optional<double> k_base;
  Aggregate delta_h, delta_s;
  double tau_secs = 0;
  Confidence confidence = Confidence::None;
  Provenance provenance = Provenance::Unavailable;
};

inline constexpr double kTwoPi = 6.283185307179586;

// Pure; never fails: every division is guarded.
Base compute_base(const Observables& obs, const KGaugeConfig& config);

}  // namespace vesk_kgauge
