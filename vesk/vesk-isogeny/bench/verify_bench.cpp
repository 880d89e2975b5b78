// Verification time per signature on one core, in cycles beside the published
// reference figure for level V (62.2 million cycles, portable C), and the field
// multiplication beside GMP's mpn_mul_n followed by a reduction modulo p.
#include <benchmark/benchmark.h>
#include <gmp.h>
#include <x86intrin.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "../tests/kat.hpp"
#include "vesk_isogeny/verify.hpp"

namespace {

using namespace vesk_isogeny;

constexpr double kReferenceMcycles = 62.2;
double g_ours_mul = 0, g_gmp_mul = 0, g_verify_mc = 0;

// Cycles of this thread while it ran: its CPU time times the TSC rate. On a shared
// machine wall-clock cycles would count other processes' time slices too.
double thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}
double tsc_per_ns() {
  static const double rate = [] {
    auto w0 = std::chrono::steady_clock::now();
    uint64_t t0 = __rdtsc();
    while (std::chrono::steady_clock::now() - w0 < std::chrono::milliseconds(200)) {
    }
    uint64_t t1 = __rdtsc();
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - w0).count();
    return (double)(t1 - t0) / ns;
  }();
  return rate;
}

const std::vector<testing::KatEntry>& kat() {
  static const auto e = testing::load_kat(ORMEK_SOURCE_DIR "/vesk/vesk-isogeny/tests/data/sqisign-lvl5-kat.txt");
  return e;
}

void BM_Verify(benchmark::State& state) {
  struct Item {
    PublicKey pk;
    Signature sig;
    const vesk_core::Bytes* msg;
  };
  std::vector<Item> items;
  for (const auto& e : kat()) items.push_back({*decode_public_key(e.pk), *decode_signature(e.sig), &e.msg});
  size_t i = 0, n = 0;
  double ns = 0;
  for (auto _ : state) {
    const Item& it = items[i++ % items.size()];
    double t0 = thread_cpu_ns();
    auto r = verify(it.pk, it.sig, *it.msg);
    ns += thread_cpu_ns() - t0;
    ++n;
    if (!r.ok()) state.SkipWithError("a known answer did not verify");
  }
  double mc = ns * tsc_per_ns() / (double)n / 1e6;
  state.counters["cpu_ms"] = ns / (double)n / 1e6;
  g_verify_mc = mc;
  state.counters["Mcycles"] = mc;
  state.counters["reference_Mcycles"] = kReferenceMcycles;
  state.counters["ratio_to_reference"] = mc / kReferenceMcycles;
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->MinTime(3);

std::vector<Fp> random_elements(size_t n) {
  std::mt19937_64 rng(7);
  std::vector<Fp> out;
  for (size_t i = 0; i < n; ++i) {
    uint64_t l[8];
    for (auto& w : l) w = rng();
    l[7] &= (1ull << 56) - 1;
    l[7] %= (27ull << 52);
    out.push_back(fp_from_limbs(l));
  }
  return out;
}

void BM_FpMul(benchmark::State& state) {
  auto xs = random_elements(64);
  Fp acc = xs[0];
  size_t i = 0;
  double ns = 0;
  uint64_t n = 0;
  for (auto _ : state) {
    double t0 = thread_cpu_ns();
    for (int k = 0; k < 64; ++k) acc = fp_mul(acc, xs[(i + k) & 63]);
    ns += thread_cpu_ns() - t0;
    n += 64;
    ++i;
    benchmark::DoNotOptimize(acc);
  }
  state.counters["cycles_per_mul"] = g_ours_mul = ns * tsc_per_ns() / (double)n;
  state.SetItemsProcessed((int64_t)n);
}
BENCHMARK(BM_FpMul);

// The same chain of products with GMP: mpn_mul_n (8 x 8 limbs) then mpn_tdiv_qr by p.
void BM_GmpMulReduce(benchmark::State& state) {
  auto xs = random_elements(64);
  std::vector<std::array<mp_limb_t, 8>> ys(64);
  for (size_t k = 0; k < 64; ++k) fp_to_limbs(xs[k], reinterpret_cast<uint64_t*>(ys[k].data()));
  mp_limb_t p[8];
  for (int k = 0; k < 7; ++k) p[k] = ~0ull;
  p[7] = (27ull << 52) - 1;
  mp_limb_t acc[8], prod[16], q[9];
  std::copy(ys[0].begin(), ys[0].end(), acc);
  size_t i = 0;
  double ns = 0;
  uint64_t n = 0;
  for (auto _ : state) {
    double t0 = thread_cpu_ns();
    for (int k = 0; k < 64; ++k) {
      mpn_mul_n(prod, acc, ys[(i + k) & 63].data(), 8);
      mpn_tdiv_qr(q, acc, 0, prod, 16, p, 8);
    }
    ns += thread_cpu_ns() - t0;
    n += 64;
    ++i;
    benchmark::DoNotOptimize(acc);
  }
  state.counters["cycles_per_mul"] = g_gmp_mul = ns * tsc_per_ns() / (double)n;
  state.SetItemsProcessed((int64_t)n);
}
BENCHMARK(BM_GmpMulReduce);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_verify_mc > 0) {
    std::printf("verify: %.1f Mcycles per signature, reference %.1f, ratio %.2f (goal <= 1.5)\n", g_verify_mc,
                kReferenceMcycles, g_verify_mc / kReferenceMcycles);
  }
  if (g_ours_mul > 0 && g_gmp_mul > 0) {
    std::printf("Fp mul: %.0f cycles, GMP mpn_mul_n + mpn_tdiv_qr %.0f cycles, ratio ours/GMP %.2f\n", g_ours_mul,
                g_gmp_mul, g_ours_mul / g_gmp_mul);
  }
  return 0;
}
