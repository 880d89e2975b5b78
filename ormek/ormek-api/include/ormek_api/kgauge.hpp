// GET /v1/kgauge (also /api/v1/kgauge): the network gauge computed by this node,
// published with the observables behind it. Every call samples the node's counters and
// its recent DAG blocks and measures the window since the previous call, whichever
// client made it: the window is shared by all clients.
//
// Threading: the process-wide gauge state (`inner::I`) sits behind one mutex, held for
// one whole observation, so concurrent calls are measured one after another, each
// against the sample the call before it left. The network summary, the DAG snapshot and
// the mining figures are read under their owners' locks before it is taken; no lock is
// held across another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ormek_api/app_state.hpp"
#include "vesk_core/thread_annotations.hpp"
#include "vesk_http/http.hpp"
#include "vesk_kgauge/gauge.hpp"

namespace ormek_api {

// The route's handler: 200, a bare JSON object (no envelope) with keys sorted.
vesk_http::Response kgauge_handler(const AppState& state, const vesk_http::Request& req);

namespace kgauge {

using vesk_kgauge::Counters;
using vesk_kgauge::ObservedBlock;

// The node's configuration of the gauge (fixed; no setting changes it).
vesk_kgauge::KGaugeConfig node_config();

// One report and the observables it was computed from.
struct Reading {
  vesk_kgauge::GaugeReport report;
  vesk_kgauge::Observables observables;
};

// The gauge state: the previous sample (counters, wall-clock ms), empty at start, and
// the gauge itself (window-base basis, the node's configuration).
struct Inner {
  vesk_core::Mutex mu;
  std::optional<std::pair<Counters, uint64_t>> previous GUARDED_BY(mu);
  vesk_kgauge::KGauge gauge GUARDED_BY(mu) = vesk_kgauge::KGauge(node_config());
};

namespace inner {
// The process-wide state, created on first use and kept for the life of the process.
Inner& I();
}  // namespace inner

// Stores (counters, now_ms) as the new previous sample on every call, then measures the
// window from the sample before it. Nothing on the first call (it set the baseline) or
// when the clock did not advance by at least a millisecond.
std::optional<Reading> observe(Inner& state, const Counters& counters, std::vector<ObservedBlock> blocks,
                               vesk_kgauge::NetworkSizeKind kind, uint64_t n, uint64_t now_ms);
// The same on the process-wide state.
std::optional<Reading> observe(const Counters& counters, std::vector<ObservedBlock> blocks,
                               vesk_kgauge::NetworkSizeKind kind, uint64_t n, uint64_t now_ms);

// What the gauge reads of the mining bridge: its tip's height and `stats`.
struct MiningFigures {
  uint64_t tip_height = 0;  // 0 without a tip
  uint64_t blocks_accepted = 0, shares_accepted = 0;
  std::vector<std::pair<std::string, uint64_t>> rejects;  // (reason key, count), in the bridge's order
};
// The bridge's figures at `now_ms`; all 0 and no rejects while the state holds no bridge.
MiningFigures mining_figures(const AppState& state, uint64_t now_ms);

// One call's reading of the node, taken before the gauge's lock.
struct NodeSample {
  Counters counters;
  std::vector<ObservedBlock> blocks;
  std::vector<std::pair<std::string, uint64_t>> rejects;
};
// The DAG snapshot's blocks, then the network summary's peer count and best announced
// height (both 0 without a network view), each under its owner's lock.
NodeSample sample_views(const AppState& state);
// Adds the mining figures: local height = the tip's, accepted = blocks + shares,
// submitted = every reject + accepted (both saturating); no traffic figures (0).
void add_mining(NodeSample& sample, MiningFigures mining);
// Both, in that order.
NodeSample sample_node(const AppState& state, MiningFigures mining);

// The whole answer for one call at `now_ms` on `state`: the ready object, or the
// not-ready one with its reason.
std::string answer_text(Inner& state, NodeSample sample, uint64_t now_ms);

// The ready answer of a reading (keys sorted; pure).
std::string ready_text(const Reading& reading, const std::vector<std::pair<std::string, uint64_t>>& rejects,
                       uint64_t now_ms);

}  // namespace kgauge
}  // namespace ormek_api
