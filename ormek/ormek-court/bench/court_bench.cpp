// Each pair sets the court's step beside its physical floor (the BLAKE3 work of the same
// bytes); bench/RESULTS.md keeps the ratios.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <vesk_blake3/blake3.hpp>

#include "ormek_court/docket.hpp"
#include "ormek_court/merkle.hpp"

namespace {

using ormek_court::Hash32;

std::vector<Hash32> random_leaves(size_t n) {
  std::mt19937_64 rng(1);
  std::vector<Hash32> v(n);
  for (auto& h : v)
    for (auto& b : h) b = static_cast<uint8_t>(rng());
  return v;
}

constexpr size_t kLeaves = size_t{1} << 20;

void BM_MerkleRoot2p20(benchmark::State& st) {
  const auto leaves = random_leaves(kLeaves);
  for (auto _ : st) benchmark::DoNotOptimize(ormek_court::merkle::root(leaves));
  st.SetItemsProcessed(int64_t(st.iterations() * (kLeaves - 1)));
}
BENCHMARK(BM_MerkleRoot2p20)->Unit(benchmark::kMillisecond);

// The floor: one 64-byte BLAKE3 per inner node, on one core.
void BM_Blake3Of64ByteInputs(benchmark::State& st) {
  const auto leaves = random_leaves(kLeaves);
  for (auto _ : st) {
    for (size_t i = 0; i + 1 < kLeaves; i += 2) {
      uint8_t buf[64];
      std::copy(leaves[i].begin(), leaves[i].end(), buf);
      std::copy(leaves[i + 1].begin(), leaves[i + 1].end(), buf + 32);
      benchmark::DoNotOptimize(vesk_blake3::hash(vesk_core::ByteSpan(buf, 64)));
      benchmark::DoNotOptimize(vesk_blake3::hash(vesk_core::ByteSpan(buf, 64)));
    }
  }
  st.SetItemsProcessed(int64_t(st.iterations() * kLeaves));
}
BENCHMARK(BM_Blake3Of64ByteInputs)->Unit(benchmark::kMillisecond);

constexpr size_t kEntries = 100'000;

ormek_court::CourtEvent sample(size_t i) {
  Hash32 w{};
  w[0] = static_cast<uint8_t>(i);
  return ormek_court::events::Recused{w, w, "conflict of interest, entry " + std::to_string(i)};
}

void BM_DocketAppend100k(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    std::vector<ormek_court::CourtEvent> events;
    events.reserve(kEntries);
    for (size_t i = 0; i < kEntries; ++i) events.push_back(sample(i));
    ormek_court::Docket d;
    st.ResumeTiming();
    for (size_t i = 0; i < kEntries; ++i) d.append(i, std::move(events[i]));
    benchmark::DoNotOptimize(d.size());
    st.PauseTiming();
    d = ormek_court::Docket();
    events.clear();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(int64_t(st.iterations() * kEntries));
}
BENCHMARK(BM_DocketAppend100k)->Unit(benchmark::kMillisecond);

void BM_DocketVerifyChain100k(benchmark::State& st) {
  ormek_court::Docket d;
  for (size_t i = 0; i < kEntries; ++i) d.append(i, sample(i));
  for (auto _ : st) benchmark::DoNotOptimize(d.verify_chain().ok());
  st.SetItemsProcessed(int64_t(st.iterations() * kEntries));
}
BENCHMARK(BM_DocketVerifyChain100k)->Unit(benchmark::kMillisecond);

// The floor of both: BLAKE3 of every entry's hashed bytes (label, prev, seq, ts, JSON).
void BM_Blake3OfDocketBytes100k(benchmark::State& st) {
  std::vector<std::string> inputs;
  for (size_t i = 0; i < kEntries; ++i) inputs.push_back(std::string(18 + 32 + 16, 'x') + sample(i).encode());
  for (auto _ : st)
    for (const auto& in : inputs) benchmark::DoNotOptimize(vesk_blake3::hash(in));
  st.SetItemsProcessed(int64_t(st.iterations() * kEntries));
}
BENCHMARK(BM_Blake3OfDocketBytes100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
