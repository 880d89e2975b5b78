// One frame of each mining view at 200 x 60 into a headless buffer: gathering aside, the
// drawing from fixed inputs (the statistics copy, relay list, shielded rows, logs).
#include <benchmark/benchmark.h>

#include "mining_views_fixture.hpp"
#include "ormek_top_term/terminal.hpp"

namespace {

template <class Draw>
void frame_loop(benchmark::State& state, Draw draw) {
  ormek_top_term::Buffer buf(ormek_top_term::Rect{0, 0, 200, 60});
  for (auto _ : state) {
    buf.reset();
    ormek_top_term::Frame f(buf);
    draw(f);
    benchmark::DoNotOptimize(buf);
  }
}

void BM_MiningTab200x60(benchmark::State& state) {
  auto in = ormek_top::testing::sample_tab();
  for (int i = 0; i < 200; ++i) vesk_miner::engine::push_log(in.stats.log, "✓ h=" + std::to_string(i) + "  SHARE banked");
  in.accept_history = std::deque<uint8_t>(80, 99);
  frame_loop(state, [&](ormek_top_term::Frame& f) { ormek_top::mining_ui::draw_mining_tab(f, in, f.area()); });
}
BENCHMARK(BM_MiningTab200x60);

void BM_MiningHero200x60(benchmark::State& state) {
  const auto in = ormek_top::testing::sample_hero();
  frame_loop(state, [&](ormek_top_term::Frame& f) { ormek_top::mining_ui::draw_mining_hero(f, in, f.area()); });
}
BENCHMARK(BM_MiningHero200x60);

}  // namespace
