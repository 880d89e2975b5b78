// Insert + colour + drain throughput of the braid on a random DAG of 100,000 blocks
// (4 to 8 blocks per height, up to three merge parents each), with the default window
// and finality settings and GHOSTDAG on. Prints blocks/s and heap bytes per live block
// at each quarter of the run, so a growing footprint shows. blocks/s is over CPU time.
// Besides the pruned window, two bounded histories grow until their caps: the drained
// blocks kept as anchors (max_window heights, about 98,000 blocks here) and the drained
// order (cut back to 2 x max_window entries once it passes 4 x max_window).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "ormek_deruvarav/braid.hpp"
#include "vesk_blake3/blake3.hpp"

namespace {
using namespace ormek_deruvarav;

std::vector<BlockView> make_blocks(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<BlockView> out;
  out.reserve(n);
  std::vector<std::vector<Hash>> levels;
  auto hash_of = [&](size_t i) {
    uint8_t buf[16];
    vesk_core::store_le64(buf, seed);
    vesk_core::store_le64(buf + 8, i);
    return vesk_blake3::hash(vesk_core::ByteSpan(buf, 16));
  };
  BlockView root;
  root.hash = hash_of(0);
  out.push_back(root);
  levels.push_back({root.hash});
  while (out.size() < n) {
    size_t l = levels.size();
    size_t width = 4 + rng() % 5;
    std::vector<Hash> level;
    for (size_t w = 0; w < width && out.size() < n; ++w) {
      BlockView v;
      v.hash = hash_of(out.size());
      const auto& below = levels[l - 1];
      v.parent = below[rng() % below.size()];
      v.height = l;
      v.producer[0] = uint8_t(rng() % 16);
      v.difficulty = 1;
      size_t merges = rng() % 4;
      for (size_t m = 0; m < merges; ++m) {
        const auto& lv = levels[l - 1 - rng() % std::min<size_t>(2, l)];
        Hash c = lv[rng() % lv.size()];
        if (c == v.parent || std::find(v.merge_parents.begin(), v.merge_parents.end(), c) != v.merge_parents.end())
          continue;
        v.merge_parents.push_back(c);
      }
      level.push_back(v.hash);
      out.push_back(std::move(v));
    }
    levels.push_back(std::move(level));
  }
  return out;
}

size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_InsertColourDrain(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  const auto blocks = make_blocks(n, 42);
  BraidConfig cfg;  // defaults: final depth 512, window 16,384
  cfg.ghostdag_k = uint32_t(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    size_t base = heap_in_use();
    std::vector<BlockView> copy = blocks;
    size_t copy_bytes = heap_in_use() - base;
    std::vector<std::pair<size_t, double>> samples;
    state.ResumeTiming();

    Braid b(cfg);
    size_t drained = 0;
    for (size_t i = 0; i < n; ++i) {
      InsertOutcome o = b.insert(std::move(copy[i]));
      if (o.kind != InsertOutcome::Kind::Accepted) state.SkipWithError("block not accepted");
      if (i % 8 == 7) drained += b.drain_ordered().size();
      if ((i + 1) % (n / 4) == 0) {
        state.PauseTiming();
        double per = double(heap_in_use() - base - copy_bytes) / double(b.record_count());
        samples.emplace_back(b.record_count(), per);
        state.ResumeTiming();
      }
    }
    drained += b.drain_ordered().size();
    benchmark::DoNotOptimize(drained);

    state.PauseTiming();
    for (size_t q = 0; q < samples.size(); ++q)
      std::printf("  after %zu%%: %zu live records, %.0f heap bytes per live record\n", (q + 1) * 25,
                  samples[q].first, samples[q].second);
    state.counters["drained"] = double(drained);
    state.counters["live_records"] = double(b.record_count());
    state.counters["trusted"] = double(b.trusted_count());
    state.counters["order_len"] = double(b.order().size());
    state.counters["bytes_per_live_record"] = samples.back().second;
    state.ResumeTiming();
  }
  state.counters["blocks/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_InsertColourDrain)->Args({100'000, 18})->Args({100'000, 4})->Args({200'000, 18})->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
