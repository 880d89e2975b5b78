// The process-wide gauge state and the windowing between two calls.
#include "ormek_api/kgauge.hpp"

namespace ormek_api::kgauge {

vesk_kgauge::KGaugeConfig node_config() {
  vesk_kgauge::KGaugeConfig c;
  c.target_block_rate = 1.0;
  c.kappa = 18.0;
  c.commit_depth_factor = 100.0;
  c.observer_coefficient = 1.0;
  c.reorg_epsilon = 1e-6;
  c.lambda_floor = 0.01;
  c.approaching_threshold = 5.0;
  c.critical_threshold = 10.0;
  c.phase_on_enhanced = false;
  return c;
}

Inner& inner::I() {
  static Inner state;
  return state;
}

std::optional<Reading> observe(Inner& state, const Counters& counters, std::vector<ObservedBlock> blocks,
                               vesk_kgauge::NetworkSizeKind kind, uint64_t n, uint64_t now_ms) {
  // The window is built before the lock: sorting the blocks needs nothing of the state.
  vesk_kgauge::BlockWindow window(std::move(blocks));
  vesk_core::MutexLock lock(state.mu);
  const std::optional<std::pair<Counters, uint64_t>> before = state.previous;
  state.previous.emplace(counters, now_ms);
  if (!before) return std::nullopt;
  const uint64_t elapsed_ms = now_ms > before->second ? now_ms - before->second : 0;
  const double window_secs = double(elapsed_ms) / 1000.0;
  if (!(window_secs > 0)) return std::nullopt;

  Reading r;
  r.observables.network_size = {kind, n};
  r.observables.window = std::move(window);
  r.observables.previous = before->first;
  r.observables.current = counters;
  r.observables.window_secs = window_secs;
  r.observables.kappa = 0;  // the gauge takes kappa from its configuration
  r.report = state.gauge.observe(r.observables);
  return r;
}

std::optional<Reading> observe(const Counters& counters, std::vector<ObservedBlock> blocks,
                               vesk_kgauge::NetworkSizeKind kind, uint64_t n, uint64_t now_ms) {
  return observe(inner::I(), counters, std::move(blocks), kind, n, now_ms);
}

}  // namespace ormek_api::kgauge
