// The gauge endpoint: what it reads of the node, and the JSON of its two answers.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ormek_api/dag_snapshot.hpp"
#include "ormek_api/envelope.hpp"
#include "ormek_api/kgauge.hpp"
#include "ormek_api/mining.hpp"
#include "ormek_api/network_view.hpp"
#include "ormek_api/shapes/gauge.hpp"
#include "ormek_api/shapes/mining.hpp"

namespace ormek_api {

namespace kgauge {

namespace {

namespace vk = vesk_kgauge;
namespace sh = shapes;

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// The answer's enumerations list their codes in the measure's order; the casts rely on it.
static_assert(uint8_t(vk::Provenance::Unavailable) == uint8_t(sh::Provenance::Unavailable));
static_assert(uint8_t(vk::Confidence::None) == uint8_t(sh::Confidence::None));
static_assert(uint8_t(vk::Shape::Unknown) == uint8_t(sh::DagShape::Unknown));
static_assert(uint8_t(vk::Phase::Critical) == uint8_t(sh::GaugePhase::Critical));
static_assert(uint8_t(vk::PhaseDriver::Enhanced) == uint8_t(sh::PhaseDriver::Enhanced));
static_assert(uint8_t(vk::NetworkSizeKind::Placeholder) == uint8_t(sh::NetworkSizeKind::Placeholder));
sh::Provenance of(vk::Provenance p) { return sh::Provenance(uint8_t(p)); }
sh::GaugePhase of(vk::Phase p) { return sh::GaugePhase(uint8_t(p)); }

sh::GaugeAggregate of(const vk::Aggregate& a) {
  sh::GaugeAggregate out;
  out.name = std::string(a.name);
  for (const vk::Channel& c : a.channels) out.channels.push_back({std::string(c.name), c.value, of(c.provenance), c.note});
  return out;
}

sh::CommitmentBasis of(const vk::CommitmentBasis& b) {
  switch (b.kind) {
    case vk::CommitmentBasis::Kind::WindowBase: return sh::basis::WindowBase{};
    case vk::CommitmentBasis::Kind::ReferenceDepth: return sh::basis::ReferenceDepth{b.arg};
    case vk::CommitmentBasis::Kind::ChainTip: break;
  }
  return sh::basis::ChainTip{};
}

sh::GaugeReport of(const vk::GaugeReport& r) {
  sh::GaugeReport out;
  out.base.k_base = r.base.k_base;
  out.base.delta_h = of(r.base.delta_h);
  out.base.delta_s = of(r.base.delta_s);
  out.base.tau_secs = r.base.tau_secs;
  out.base.confidence = sh::Confidence(uint8_t(r.base.confidence));
  out.base.provenance = of(r.base.provenance);
  out.observer = {r.observer.omega,      r.observer.n_peers,          r.observer.n_total, r.observer.correction,
                  of(r.observer.provenance), r.observer.n_total_is_guess};
  const vk::Commitment& c = r.commitment;
  out.commitment.d_commit = c.d_commit;
  out.commitment.basis = of(c.basis);
  out.commitment.lambda = c.lambda;
  out.commitment.lambda_clamped = c.lambda_clamped;
  out.commitment.commitment_multiplier = c.commitment_multiplier;
  out.commitment.lambda_ceiling = c.lambda_ceiling;
  out.commitment.f_irrev = c.f_irrev;
  out.commitment.f_irrev_note = c.f_irrev_note;
  out.commitment.reorg_depth_bound = c.reorg_depth_bound;
  out.commitment.window_blocks = c.window_blocks;
  out.commitment.provenance = of(c.provenance);
  const vk::AnticoneMeasure& a = r.anticone;
  out.anticone = {a.k_observed_max,
                  a.k_observed_mean,
                  a.merge_fraction,
                  a.kappa,
                  sh::DagShape(uint8_t(a.shape)),
                  a.distinct_producers,
                  a.colouring_inconsistencies,
                  a.blocks,
                  of(a.provenance)};
  out.k_enhanced = r.k_enhanced;
  out.phase_driver = sh::PhaseDriver(uint8_t(r.phase_driver));
  out.phase = of(r.phase);
  out.previous_phase = of(r.previous_phase);
  out.tuning = {r.tuning.max_solutions_per_block, r.tuning.vdf_multiplier, r.tuning.challenge_expiry_secs};
  out.provenance = of(r.provenance);
  for (const vk::Caveat& cv : r.caveats) out.caveats.push_back({std::string(cv.code), cv.detail});
  return out;
}

sh::GaugeCounters of(const vk::Counters& c) {
  return {c.mining_submitted, c.mining_accepted, c.p2p_bytes_in, c.p2p_bytes_out,
          c.peer_count,       c.local_height,    c.network_height};
}

sh::GaugeObservables of(const vk::Observables& o) {
  sh::GaugeObservables out;
  out.previous = of(o.previous);
  out.current = of(o.current);
  out.window_secs = o.window_secs;
  for (const vk::ObservedBlock& b : o.window.blocks())
    out.window.blocks.push_back({b.height, b.producer, b.merge_parent_count, b.blue_score, b.is_blue});
  out.network_size = {sh::NetworkSizeKind(uint8_t(o.network_size.kind)), o.network_size.n};
  out.kappa = o.kappa;
  return out;
}

}  // namespace

MiningFigures mining_figures(const AppState& state, uint64_t now_ms) {
  MiningFigures f;
  // The tip the bridge hands miners (0 before the first), its accepted work and refusals.
  if (!state.mining) return f;
  if (auto t = state.mining->current_tip()) f.tip_height = t->height;
  auto s = state.mining->stats(now_ms);
  f.blocks_accepted = s.blocks_accepted;
  f.shares_accepted = s.shares_accepted;
  f.rejects = std::move(s.rejects);
  return f;
}

NodeSample sample_views(const AppState& state) {
  NodeSample s;
  if (state.dag_snapshot) {
    const deruvarav::DagSnapshot snap = state.dag_snapshot->get();
    s.blocks.reserve(snap.blocks.size());
    for (const deruvarav::BlockSummary& b : snap.blocks) {
      ObservedBlock o;
      o.blue_score = b.blue_score;
      o.height = b.height;
      o.producer = b.producer;
      o.merge_parent_count = uint32_t(std::min<size_t>(b.merge_parents.size(), UINT32_MAX));
      o.is_blue = b.is_blue;
      s.blocks.push_back(o);
    }
  }
  if (state.network) {
    const NetworkSummary net = state.network->summary();
    s.counters.peer_count = net.peer_count;
    for (const auto& [peer, height] : net.peer_heights) s.counters.network_height = std::max(s.counters.network_height, height);
  }
  return s;
}

void add_mining(NodeSample& s, MiningFigures mining) {
  s.counters.local_height = mining.tip_height;
  s.counters.mining_accepted = saturating_add(mining.blocks_accepted, mining.shares_accepted);
  uint64_t rejected = 0;
  for (const auto& [reason, count] : mining.rejects) rejected = saturating_add(rejected, count);
  s.counters.mining_submitted = saturating_add(rejected, s.counters.mining_accepted);
  // The endpoint has no traffic figures: the traffic channel always lacks data here.
  s.counters.p2p_bytes_in = 0;
  s.counters.p2p_bytes_out = 0;
  s.rejects = std::move(mining.rejects);
}

NodeSample sample_node(const AppState& state, MiningFigures mining) {
  NodeSample s = sample_views(state);
  add_mining(s, std::move(mining));
  return s;
}

std::string ready_text(const Reading& reading, const std::vector<std::pair<std::string, uint64_t>>& rejects,
                       uint64_t now_ms) {
  const vk::GaugeReport& r = reading.report;
  sh::GaugeReady g;
  g.k_enhanced = r.k_enhanced;
  g.driving_value = r.phase_driver == vk::PhaseDriver::Enhanced ? r.k_enhanced : r.base.k_base.value_or(0.0);
  g.actionable = r.is_actionable();
  g.report = of(r);
  g.observables = of(reading.observables);
  g.reject_reasons = rejects;
  g.ts_ms = now_ms;
  vesk_codec::JsonValue v = sh::gauge_ready(g);
  // An absent or zero K_base has no ratio to speak of: the enhancement counts as none.
  const double k = r.base.k_base.value_or(0.0);
  const double ratio = std::fabs(k) < std::numeric_limits<double>::epsilon() ? 1.0 : r.k_enhanced / k;
  v.members["enhancement_ratio"] = vesk_codec::JsonValue::f64(ratio);
  return sh::value_text(v);
}

std::string answer_text(Inner& state, NodeSample sample, uint64_t now_ms) {
  // The network size is always an estimate: the connected peers and this node.
  const uint64_t n = sample.counters.peer_count + 1;
  std::optional<Reading> reading =
      observe(state, sample.counters, std::move(sample.blocks), vk::NetworkSizeKind::Estimated, n, now_ms);
  if (!reading) return sh::value_text(sh::gauge_not_ready(now_ms));
  return ready_text(*reading, sample.rejects, now_ms);
}

}  // namespace kgauge

vesk_http::Response kgauge_handler(const AppState& state, const vesk_http::Request&) {
  const uint64_t now = now_ms();
  // The clock, the DAG snapshot, the network view, then the mining bridge: each read
  // under its owner's lock, all before the gauge's.
  kgauge::NodeSample sample = kgauge::sample_views(state);
  kgauge::add_mining(sample, kgauge::mining_figures(state, now));
  return answer_bare(kgauge::answer_text(kgauge::inner::I(), std::move(sample), now));
}

}  // namespace ormek_api
