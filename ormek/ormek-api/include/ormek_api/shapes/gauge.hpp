// The network gauge's ready answer (GET /v1/kgauge, sent bare): the gauge report, the
// observables behind it and the values the handler derives from them. The handler builds
// it as a generic value, so every object in it lists its keys in ascending byte order;
// the records below give the members, `gauge_ready` the written form. The answer while the
// window holds one sample is `gauge_not_ready` (mining.hpp).
#pragma once

#include <variant>

#include "ormek_api/shapes/common.hpp"

namespace ormek_api::shapes {

// How a figure was obtained; carried by the report and most of its parts.
enum class Provenance : uint8_t { Measured, Derived, Protocol, Placeholder, Unavailable };
constexpr auto vesk_codec_describe(vesk_codec::Tag<Provenance>) {
  return vesk_codec::unit_enum<Provenance>("Provenance", "measured", "derived", "protocol", "placeholder",
                                           "unavailable");
}
enum class Confidence : uint8_t { Full, Partial, NoEvidence, None };
constexpr auto vesk_codec_describe(vesk_codec::Tag<Confidence>) {
  return vesk_codec::unit_enum<Confidence>("Confidence", "full", "partial", "no_evidence", "none");
}
enum class DagShape : uint8_t { LinearChain, NarrowDag, WideDag, Unknown };
constexpr auto vesk_codec_describe(vesk_codec::Tag<DagShape>) {
  return vesk_codec::unit_enum<DagShape>("DagShape", "linear_chain", "narrow_dag", "wide_dag", "unknown");
}
enum class GaugePhase : uint8_t { Stable, Approaching, Critical };
constexpr auto vesk_codec_describe(vesk_codec::Tag<GaugePhase>) {
  return vesk_codec::unit_enum<GaugePhase>("GaugePhase", "stable", "approaching", "critical");
}
// Which bound drives the phase.
enum class PhaseDriver : uint8_t { Base, Enhanced };
constexpr auto vesk_codec_describe(vesk_codec::Tag<PhaseDriver>) {
  return vesk_codec::unit_enum<PhaseDriver>("PhaseDriver", "base", "enhanced");
}
enum class NetworkSizeKind : uint8_t { Known, Estimated, Placeholder };
constexpr auto vesk_codec_describe(vesk_codec::Tag<NetworkSizeKind>) {
  return vesk_codec::unit_enum<NetworkSizeKind>("NetworkSizeKind", "known", "estimated", "placeholder");
}

// One channel of an aggregate; `value` is null when the channel has none (or not finite).
struct GaugeChannel {
  std::string name;
  std::optional<double> value;
  Provenance provenance = Provenance::Unavailable;
  std::string note;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<GaugeChannel>) {
  using T = GaugeChannel;
  using namespace codec;
  return vesk_codec::record<T>("Channel", ORMEK_SHAPE_FIELD(T, name, Text), ORMEK_SHAPE_FIELD(T, value, Optional<F64>),
                               ORMEK_SHAPE_FIELD(T, provenance, Nested), ORMEK_SHAPE_FIELD(T, note, Text));
}
struct GaugeAggregate {
  std::string name;
  std::vector<GaugeChannel> channels;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<GaugeAggregate>) {
  using T = GaugeAggregate;
  using namespace codec;
  return vesk_codec::record<T>("Aggregate", ORMEK_SHAPE_FIELD(T, name, Text),
                               ORMEK_SHAPE_FIELD(T, channels, List<Nested>));
}

struct BaseMeasurement {
  std::optional<double> k_base;
  GaugeAggregate delta_h, delta_s;
  double tau_secs = 0;
  Confidence confidence = Confidence::None;
  Provenance provenance = Provenance::Unavailable;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<BaseMeasurement>) {
  using T = BaseMeasurement;
  using namespace codec;
  return vesk_codec::record<T>("BaseMeasurement", ORMEK_SHAPE_FIELD(T, k_base, Optional<F64>),
                               ORMEK_SHAPE_FIELD(T, delta_h, Nested), ORMEK_SHAPE_FIELD(T, delta_s, Nested),
                               ORMEK_SHAPE_FIELD(T, tau_secs, F64), ORMEK_SHAPE_FIELD(T, confidence, Nested),
                               ORMEK_SHAPE_FIELD(T, provenance, Nested));
}

struct ObserverMeasurement {
  double omega = 0;
  uint64_t n_peers = 0;
  double n_total = 0, correction = 0;
  Provenance provenance = Provenance::Unavailable;
  bool n_total_is_guess = false;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<ObserverMeasurement>) {
  using T = ObserverMeasurement;
  using namespace codec;
  return vesk_codec::record<T>("ObserverMeasurement", ORMEK_SHAPE_FIELD(T, omega, F64),
                               ORMEK_SHAPE_FIELD(T, n_peers, U64), ORMEK_SHAPE_FIELD(T, n_total, F64),
                               ORMEK_SHAPE_FIELD(T, correction, F64), ORMEK_SHAPE_FIELD(T, provenance, Nested),
                               ORMEK_SHAPE_FIELD(T, n_total_is_guess, Bool));
}

// The depth the commitment is measured from: {"basis":"window_base"},
// {"basis":"reference_depth","arg":N} or {"basis":"chain_tip"}.
namespace basis {
struct WindowBase {};
struct ReferenceDepth {
  uint64_t arg = 0;
};
struct ChainTip {};
constexpr auto vesk_codec_describe(vesk_codec::Tag<WindowBase>) { return vesk_codec::record<WindowBase>("WindowBase"); }
constexpr auto vesk_codec_describe(vesk_codec::Tag<ReferenceDepth>) {
  return vesk_codec::record<ReferenceDepth>("ReferenceDepth",
                                            vesk_codec::field<&ReferenceDepth::arg, vesk_codec::U64>("arg"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ChainTip>) { return vesk_codec::record<ChainTip>("ChainTip"); }
}  // namespace basis
struct CommitmentBasis : std::variant<basis::WindowBase, basis::ReferenceDepth, basis::ChainTip> {
  using variant::variant;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<CommitmentBasis>) {
  using namespace vesk_codec;
  return internal_enum<CommitmentBasis>("CommitmentBasis", "basis", variant<basis::WindowBase>("window_base"),
                                        variant<basis::ReferenceDepth>("reference_depth"),
                                        variant<basis::ChainTip>("chain_tip"));
}

struct CommitmentMeasurement {
  uint64_t d_commit = 0;
  CommitmentBasis basis;
  double lambda = 0, lambda_clamped = 0, commitment_multiplier = 0, lambda_ceiling = 0;
  std::optional<double> f_irrev;
  std::string f_irrev_note;
  uint64_t reorg_depth_bound = 0, window_blocks = 0;
  Provenance provenance = Provenance::Unavailable;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<CommitmentMeasurement>) {
  using T = CommitmentMeasurement;
  using namespace codec;
  return vesk_codec::record<T>(
      "CommitmentMeasurement", ORMEK_SHAPE_FIELD(T, d_commit, U64), ORMEK_SHAPE_FIELD(T, basis, Nested),
      ORMEK_SHAPE_FIELD(T, lambda, F64), ORMEK_SHAPE_FIELD(T, lambda_clamped, F64),
      ORMEK_SHAPE_FIELD(T, commitment_multiplier, F64), ORMEK_SHAPE_FIELD(T, lambda_ceiling, F64),
      ORMEK_SHAPE_FIELD(T, f_irrev, Optional<F64>), ORMEK_SHAPE_FIELD(T, f_irrev_note, Text),
      ORMEK_SHAPE_FIELD(T, reorg_depth_bound, U64), ORMEK_SHAPE_FIELD(T, window_blocks, U64),
      ORMEK_SHAPE_FIELD(T, provenance, Nested));
}

struct AnticoneMeasurement {
  uint64_t k_observed_max = 0;
  double k_observed_mean = 0, merge_fraction = 0, kappa = 0;
  DagShape shape = DagShape::Unknown;
  uint64_t distinct_producers = 0, colouring_inconsistencies = 0, blocks = 0;
  Provenance provenance = Provenance::Unavailable;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<AnticoneMeasurement>) {
  using T = AnticoneMeasurement;
  using namespace codec;
  return vesk_codec::record<T>(
      "AnticoneMeasurement", ORMEK_SHAPE_FIELD(T, k_observed_max, U64), ORMEK_SHAPE_FIELD(T, k_observed_mean, F64),
      ORMEK_SHAPE_FIELD(T, merge_fraction, F64), ORMEK_SHAPE_FIELD(T, kappa, F64), ORMEK_SHAPE_FIELD(T, shape, Nested),
      ORMEK_SHAPE_FIELD(T, distinct_producers, U64), ORMEK_SHAPE_FIELD(T, colouring_inconsistencies, U64),
      ORMEK_SHAPE_FIELD(T, blocks, U64), ORMEK_SHAPE_FIELD(T, provenance, Nested));
}

struct GaugeTuning {
  uint64_t max_solutions_per_block = 0;
  double vdf_multiplier = 0;
  uint64_t challenge_expiry_secs = 0;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<GaugeTuning>) {
  using T = GaugeTuning;
  using namespace codec;
  return vesk_codec::record<T>("Tuning", ORMEK_SHAPE_FIELD(T, max_solutions_per_block, U64),
                               ORMEK_SHAPE_FIELD(T, vdf_multiplier, F64),
                               ORMEK_SHAPE_FIELD(T, challenge_expiry_secs, U64));
}
struct GaugeCaveat {
  std::string code, detail;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<GaugeCaveat>) {
  using T = GaugeCaveat;
  using namespace codec;
  return vesk_codec::record<T>("Caveat", ORMEK_SHAPE_FIELD(T, code, Text), ORMEK_SHAPE_FIELD(T, detail, Text));
}

// The gauge report (`report` of the ready answer).
struct GaugeReport {
  BaseMeasurement base;
  ObserverMeasurement observer;
  CommitmentMeasurement commitment;
  AnticoneMeasurement anticone;
  double k_enhanced = 0;
  PhaseDriver phase_driver = PhaseDriver::Base;
  GaugePhase phase = GaugePhase::Stable, previous_phase = GaugePhase::Stable;
  GaugeTuning tuning;
  Provenance provenance = Provenance::Unavailable;
  std::vector<GaugeCaveat> caveats;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<GaugeReport>) {
  using T = GaugeReport;
  using namespace codec;
  return vesk_codec::record<T>(
      "GaugeReport", ORMEK_SHAPE_FIELD(T, base, Nested), ORMEK_SHAPE_FIELD(T, observer, Nested),
      ORMEK_SHAPE_FIELD(T, commitment, Nested), ORMEK_SHAPE_FIELD(T, anticone, Nested),
      ORMEK_SHAPE_FIELD(T, k_enhanced, F64), ORMEK_SHAPE_FIELD(T, phase_driver, Nested),
      ORMEK_SHAPE_FIELD(T, phase, Nested), ORMEK_SHAPE_FIELD(T, previous_phase, Nested),
      ORMEK_SHAPE_FIELD(T, tuning, Nested), ORMEK_SHAPE_FIELD(T, provenance, Nested),
      ORMEK_SHAPE_FIELD(T, caveats, List<Nested>));
}

// Node counters sampled at each end of the window.
struct GaugeCounters {
  uint64_t mining_submitted = 0, mining_accepted = 0, p2p_bytes_in = 0, p2p_bytes_out = 0, peer_count = 0,
           local_height = 0, network_height = 0;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<GaugeCounters>) {
  using T = GaugeCounters;
  using namespace codec;
  return vesk_codec::record<T>(
      "Counters", ORMEK_SHAPE_FIELD(T, mining_submitted, U64), ORMEK_SHAPE_FIELD(T, mining_accepted, U64),
      ORMEK_SHAPE_FIELD(T, p2p_bytes_in, U64), ORMEK_SHAPE_FIELD(T, p2p_bytes_out, U64),
      ORMEK_SHAPE_FIELD(T, peer_count, U64), ORMEK_SHAPE_FIELD(T, local_height, U64),
      ORMEK_SHAPE_FIELD(T, network_height, U64));
}
struct GaugeWindowBlock {
  uint64_t height = 0;
  Hash32 producer{};
  uint64_t merge_parent_count = 0;
  std::optional<uint64_t> blue_score;
  std::optional<bool> is_blue;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<GaugeWindowBlock>) {
  using T = GaugeWindowBlock;
  using namespace codec;
  return vesk_codec::record<T>("WindowBlock", ORMEK_SHAPE_FIELD(T, height, U64), ORMEK_SHAPE_FIELD(T, producer, B32),
                               ORMEK_SHAPE_FIELD(T, merge_parent_count, U64),
                               ORMEK_SHAPE_FIELD(T, blue_score, Optional<U64>),
                               ORMEK_SHAPE_FIELD(T, is_blue, Optional<Bool>));
}
struct GaugeWindow {
  std::vector<GaugeWindowBlock> blocks;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<GaugeWindow>) {
  using T = GaugeWindow;
  using namespace codec;
  return vesk_codec::record<T>("Window", ORMEK_SHAPE_FIELD(T, blocks, List<Nested>));
}
struct NetworkSize {
  NetworkSizeKind kind = NetworkSizeKind::Placeholder;
  uint64_t n = 0;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<NetworkSize>) {
  using T = NetworkSize;
  using namespace codec;
  return vesk_codec::record<T>("NetworkSize", ORMEK_SHAPE_FIELD(T, kind, Nested), ORMEK_SHAPE_FIELD(T, n, U64));
}
// The observables behind the report (`observables` of the ready answer).
struct GaugeObservables {
  GaugeCounters previous, current;
  double window_secs = 0;
  GaugeWindow window;
  NetworkSize network_size;
  double kappa = 0;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<GaugeObservables>) {
  using T = GaugeObservables;
  using namespace codec;
  return vesk_codec::record<T>("Observables", ORMEK_SHAPE_FIELD(T, previous, Nested),
                               ORMEK_SHAPE_FIELD(T, current, Nested), ORMEK_SHAPE_FIELD(T, window_secs, F64),
                               ORMEK_SHAPE_FIELD(T, window, Nested), ORMEK_SHAPE_FIELD(T, network_size, Nested),
                               ORMEK_SHAPE_FIELD(T, kappa, F64));
}

// Everything of the ready answer but its constant `ok` and `ready` (both true). The
// derived values are the handler's; a value that is not finite is written as null.
struct GaugeReady {
  double k_enhanced = 0, driving_value = 0;
  bool actionable = false;
  GaugeReport report;
  GaugeObservables observables;
  std::vector<std::pair<std::string, uint64_t>> reject_reasons;
  uint64_t ts_ms = 0;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<GaugeReady>) {
  using T = GaugeReady;
  using namespace codec;
  return vesk_codec::record<T>("GaugeReady", ORMEK_SHAPE_FIELD(T, k_enhanced, F64),
                               ORMEK_SHAPE_FIELD(T, driving_value, F64), ORMEK_SHAPE_FIELD(T, actionable, Bool),
                               ORMEK_SHAPE_FIELD(T, report, Nested), ORMEK_SHAPE_FIELD(T, observables, Nested),
                               ORMEK_SHAPE_FIELD(T, reject_reasons, ReasonCounts), ORMEK_SHAPE_FIELD(T, ts_ms, U64));
}

// The ready answer as a generic value ({"actionable":..,"driving_value":..,"k_enhanced":..,
// "observables":{..},"ok":true,"ready":true,"reject_reasons":[..],"report":{..},"ts_ms":N}),
// every object's keys sorted; write it with value_text.
vesk_codec::JsonValue gauge_ready(const GaugeReady& answer);

}  // namespace ormek_api::shapes
