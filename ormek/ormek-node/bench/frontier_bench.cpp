// The producer's frontier fast path, side by side in one run:
//   BM_FrontierTick/0   one DAG-mode produce tick (final depth 8) that builds
//                       the frontier in full: the applied tip carried through every
//                       unsettled own block
//   BM_FrontierTick/1   the same with the fast path (the kept frontier advanced by the last
//                       block; a full rebuild every 256th reuse)
// Both mint on fakes (no swarm, a log in memory); the ratio is printed at exit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "../tests/runtime_support.hpp"
#include "ormek_node/arms/dag_road.hpp"

namespace ormek_node {
namespace {

using namespace runtime_testing;

struct QuietDagPorts : arms::DagPorts {
  Instant now() override { return Instant{} + std::chrono::hours(1); }
  std::vector<std::string> connected_peers() override { return {}; }
  void fetch_parents(const std::string&, std::vector<vesk_core::Hash32>) override {}
  vesk_core::Result<void, std::string> publish(const char*, vesk_core::Bytes) override { return {}; }
  void applied(const ormek_pipeline::block::ChainTip&) override {}
};

// Wall-clock microseconds per tick of each variant, for the closing ratio.
struct Ratio {
  std::map<int64_t, double> us;
  ~Ratio() {
    if (us.count(0) && us.count(1) && us[1] > 0)
      std::printf("\n== frontier fast path: full build %.1f us/tick, fast path %.1f us/tick: %.2fx\n", us[0], us[1],
                  us[0] / us[1]);
  }
} g_ratio;

void BM_FrontierTick(benchmark::State& st) {
  ::setenv("ORMEK_DAG_FINAL_DEPTH", "8", 1);
  const bool fast = st.range(0) != 0;
  pipeline_testing::TestChain c;
  pipeline_testing::use_producer(0);
  FakeLog log;
  Console out, err;
  FakePorts ports;
  ports.solo = true;
  QuietDagPorts dag_ports;
  arms::ChainLogAppend append{log.fn(), err.f};
  ormek_pipeline::block::ChainTip tip = c.tip;
  arms::DagRoad road({}, c.gate, &append, &dag_ports, c.tip, err.f);
  arms::ProduceConfig cfg;
  cfg.frontier_fast = fast;
  arms::ProduceTick tick(cfg, c.gate, ports.t, &append, out.f, err.f);
  tick.dag = &road;
  bool open = false;
  // Past the final depth first, so every measured tick walks a full unsettled stretch.
  for (int i = 0; i < 16; ++i)
    if (!tick.tick(tip, open, ports)) std::abort();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : st) {
    if (!tick.tick(tip, open, ports)) st.SkipWithError("mint failed");
    log.records.clear();
    ports.published.clear();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (st.iterations() > 0) g_ratio.us[st.range(0)] = secs * 1e6 / double(st.iterations());
  st.counters["reused"] = double(tick.frontier_counters.reused);
  st.counters["rebuilt"] = double(tick.frontier_counters.rebuilt);
  ::unsetenv("ORMEK_DAG_FINAL_DEPTH");
}
BENCHMARK(BM_FrontierTick)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
}  // namespace ormek_node

