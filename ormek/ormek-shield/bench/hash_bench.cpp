// Rescue-Prime permutations per second and MiMC compress2 calls per second, one core.
#include <benchmark/benchmark.h>

#include "ormek_shield/mimc.hpp"
#include "ormek_shield/note_v7.hpp"
#include "ormek_shield/rescue.hpp"

using namespace ormek_shield;

namespace {

void BM_RescuePermutation(benchmark::State& state) {
  rescue::State s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = Felt(i);
  for (auto _ : state) {
    rescue::permute(s);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MimcCompress2(benchmark::State& state) {
  Felt x(1), y(2);
  for (auto _ : state) {
    x = mimc::compress2(x, y);
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NoteV7Commitment(benchmark::State& state) {
  const auto note = note_v7::NoteV7::create(1000, {1, 2, 3, 4}, {5, 6, 7, 8}).value();
  for (auto _ : state) benchmark::DoNotOptimize(note.commitment());
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_RescuePermutation);
BENCHMARK(BM_MimcCompress2);
BENCHMARK(BM_NoteV7Commitment);
BENCHMARK_MAIN();
