// Prover and verifier speed and proof size on the shape of the two-input spend:
// 92 columns x 256 rows, degree-7 constraints with a cycle-8 mask, 105 exempt steps,
// under the default options (84 queries, blowup 8, grinding 16, quadratic, folding 8,
// remainder 31). Goals: prove < 1 s on one core, verify < 10 ms, proof < 120 KB.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <thread>

#include "../tests/toy_airs.hpp"
#include "vesk_stark/ntt.hpp"
#include "vesk_stark/prover.hpp"
#include "vesk_stark/verifier.hpp"

using namespace vesk_stark;

namespace {

struct Fixture {
  static constexpr size_t kWidth = 92, kRows = 256, kExempt = 105;
  std::vector<Felt> inputs{Felt(1), Felt(2), Felt(3), Felt(4), Felt(5)};
  toy::SboxAir air{kWidth, kRows, kExempt, inputs};
  TraceTable trace = toy::SboxAir::build(kWidth, kRows, kExempt, inputs);
};

void BM_Prove(benchmark::State& state) {
  tbb::global_control cores(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(state.range(0)));
  Fixture fx;
  size_t size = 0;
  for (auto _ : state) {
    auto proof = prove(fx.air, fx.trace, ProofOptions{});
    if (!proof) state.SkipWithError(describe(proof.error()));
    size = serialize_proof(*proof).size();
  }
  state.counters["proof_bytes"] = static_cast<double>(size);
}

void BM_Verify(benchmark::State& state) {
  tbb::global_control cores(tbb::global_control::max_allowed_parallelism, 1);
  Fixture fx;
  auto proof = serialize_proof(prove(fx.air, fx.trace, ProofOptions{}).value());
  for (auto _ : state) {
    auto r = verify_bytes(fx.air, proof);
    if (!r) state.SkipWithError(describe(r.error()));
  }
  state.counters["proof_bytes"] = static_cast<double>(proof.size());
}

// A long trace with half its steps exempt (the shape of the doubled legacy traces).
void BM_ProveLong(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0)), w = 33, ex = n / 2 + 1;
  const std::vector<Felt> in{Felt(1), Felt(2)};
  toy::SboxAir air(w, n, ex, in);
  const auto trace = toy::SboxAir::build(w, n, ex, in);
  size_t size = 0;
  for (auto _ : state) {
    auto proof = prove(air, trace, ProofOptions{});
    if (!proof) state.SkipWithError(describe(proof.error()));
    size = serialize_proof(*proof).size();
  }
  state.counters["proof_bytes"] = static_cast<double>(size);
}

void BM_Ntt(benchmark::State& state) {
  std::vector<Felt> v(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < v.size(); ++i) v[i] = Felt(i * 0x9E3779B97F4A7C15ULL);
  for (auto _ : state) {
    ntt<Felt>(v);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FeltMul(benchmark::State& state) {
  Felt a(0x1234567890ABCDEFULL), b(0xFEDCBA0987654321ULL);
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) a = a * b + b;
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

}  // namespace

BENCHMARK(BM_Prove)->Arg(1)->Arg(static_cast<int>(std::thread::hardware_concurrency()))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProveLong)->Arg(1 << 12)->Arg(1 << 14)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ntt)->Arg(2048)->Arg(1 << 16);
BENCHMARK(BM_FeltMul);
BENCHMARK_MAIN();
