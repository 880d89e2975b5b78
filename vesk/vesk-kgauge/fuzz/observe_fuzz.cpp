// libFuzzer target for KGauge::observe: the input is read as observables (counters,
// network size, window length and kappa as raw doubles, so NaN, infinities and
// subnormals occur) and up to 512 blocks; its first byte also picks whether the gauge's
// configuration is fuzzed too. Whatever comes in, the report keeps its promises: channel
// values finite and >= 0, K_base absent or finite, K_enhanced and the tracked values
// finite, the caveats in their fixed order.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vesk_kgauge/gauge.hpp"

using namespace vesk_kgauge;

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  template <class T>
  T take() {
    T v{};
    const size_t k = n < sizeof(T) ? n : sizeof(T);
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
};

Counters counters(Reader& r) {
  Counters c;
  c.mining_submitted = r.take<uint64_t>();
  c.mining_accepted = r.take<uint64_t>();
  c.p2p_bytes_in = r.take<uint64_t>();
  c.p2p_bytes_out = r.take<uint64_t>();
  c.peer_count = r.take<uint64_t>();
  c.local_height = r.take<uint64_t>();
  c.network_height = r.take<uint64_t>();
  return c;
}

// Small counters make the guarded divisions' edges likely; the top bit of the selector
// keeps the full range.
Counters near(Reader& r, const Counters& base) {
  Counters c = base;
  for (uint64_t* f : {&c.mining_submitted, &c.mining_accepted, &c.p2p_bytes_in, &c.p2p_bytes_out, &c.peer_count,
                      &c.local_height, &c.network_height})
    *f += uint64_t(r.take<int8_t>());
  return c;
}

constexpr std::string_view kOrder[] = {"no_evidence",         "partial_channels",  "n_total_hardcoded",
                                       "lambda_window_limited", "f_irrev_unavailable", "enhancement_inert",
                                       "dag_vacuous",          "colouring_inconsistent", "target_rate_mismatch"};

void check(const GaugeReport& r, const KGauge& g) {
  if (r.base.k_base && !std::isfinite(*r.base.k_base)) std::abort();
  for (const Aggregate* a : {&r.base.delta_h, &r.base.delta_s})
    for (const Channel& c : a->channels)
      if (c.value && !(std::isfinite(*c.value) && *c.value >= 0)) std::abort();
  if (!std::isfinite(r.k_enhanced)) std::abort();
  if (!std::isfinite(g.tracker().history().back())) std::abort();
  if (g.tracker().history().size() > PhaseTracker::kMaxHistory) std::abort();
  if (r.commitment.f_irrev && !(*r.commitment.f_irrev >= 0 && *r.commitment.f_irrev <= 1)) std::abort();
  if (!(r.observer.omega >= 0 && r.observer.omega <= 1)) std::abort();
  size_t at = 0;
  for (const Caveat& c : r.caveats) {
    while (at < std::size(kOrder) && kOrder[at] != c.code) ++at;
    if (at == std::size(kOrder)) std::abort();
    ++at;
  }
  (void)r.is_actionable();
  (void)r.anticone.summary();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  const uint8_t mode = r.take<uint8_t>();
  Observables obs;
  obs.network_size.kind = NetworkSizeKind(r.take<uint8_t>() % 3);
  obs.network_size.n = r.take<uint64_t>();
  obs.previous = counters(r);
  obs.current = (mode & 0x80) ? counters(r) : near(r, obs.previous);
  obs.window_secs = r.take<double>();
  obs.kappa = r.take<double>();
  std::vector<ObservedBlock> blocks;
  while (r.n >= 4 && blocks.size() < 512) {
    ObservedBlock b;
    const uint8_t flags = r.take<uint8_t>();
    b.height = (flags & 1) ? r.take<uint64_t>() : r.take<uint8_t>();
    b.producer[0] = r.take<uint8_t>() & 7;
    b.merge_parent_count = (flags & 2) ? r.take<uint32_t>() : r.take<uint8_t>() % 24;
    if (flags & 4) b.blue_score = r.take<uint8_t>();
    if (flags & 8) b.is_blue = (flags & 16) != 0;
    blocks.push_back(b);
  }
  obs.window = BlockWindow(std::move(blocks));

  // One long-lived gauge at the node's configuration (its history fills and trims over
  // the run), and one fresh gauge on a fuzzed configuration.
  static KGauge node{KGaugeConfig{}};
  check(node.observe(obs), node);
  if (mode & 1) {
    Reader c{data, size};
    c.take<uint8_t>();
    KGaugeConfig cfg;
    cfg.target_block_rate = c.take<double>();
    cfg.kappa = c.take<double>();
    cfg.commit_depth_factor = c.take<double>();
    cfg.observer_coefficient = c.take<double>();
    cfg.reorg_epsilon = c.take<double>();
    cfg.lambda_floor = c.take<double>();
    cfg.approaching_threshold = c.take<double>();
    cfg.critical_threshold = c.take<double>();
    cfg.phase_on_enhanced = (mode & 2) != 0;
    KGauge g{cfg};
    check(g.observe(obs), g);
  }
  return 0;
}
