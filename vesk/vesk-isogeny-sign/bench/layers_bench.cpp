// Time per call of the signing layers on E0's torsion (one core, milliseconds): the
// action matrices, ideal <-> kernel, the dimension-one ideal-to-isogeny at e = 500,
// secret-key decoding, the dimension-two isogenies, key generation and signing. Those two
// have published figures (402.6 and 1021.0 Mcycles at level V, pure C): printed beside
// ours, thread CPU time at the TSC rate as vesk-isogeny's benchmark measures it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "vesk_isogeny_sign/ideal_isogeny.hpp"
#include "vesk_isogeny_sign/isogeny.hpp"
#include "vesk_isogeny_sign/keygen.hpp"
#include "vesk_isogeny_sign/norm_equation.hpp"
#include "vesk_isogeny_sign/secret_key.hpp"
#include "vesk_isogeny_sign/sign.hpp"

namespace {

using namespace vesk_isogeny_sign;

struct Fixture {
  Algebra alg{level5_prime()};
  TorsionBasis basis = *e0_basis();
  const E0Action& act = *e0_action();
  KernelCoords k;
  LeftIdeal ideal;
  Fixture() {
    gmp_randclass rng(gmp_randinit_default);
    rng.seed(5);
    k = *kernel_coords(rng.get_z_bits(kE0TorsionPower), 1, kE0TorsionPower);
    ideal = *kernel_to_ideal(alg, act, k);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ComputeE0Action(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(compute_e0_action(f.basis));
}
BENCHMARK(BM_ComputeE0Action)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_IdealToKernel500(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(ideal_to_kernel(f.act, f.ideal));
}
BENCHMARK(BM_IdealToKernel500)->Unit(benchmark::kMillisecond);

void BM_KernelToIdeal500(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(kernel_to_ideal(f.alg, f.act, f.k));
}
BENCHMARK(BM_KernelToIdeal500)->Unit(benchmark::kMillisecond);

void BM_KernelPoint500(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(kernel_point(f.basis, f.k));
}
BENCHMARK(BM_KernelPoint500)->Unit(benchmark::kMillisecond);

void BM_IdealToIsogeny500(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    std::vector<vesk_isogeny::Point> pts{{f.basis.p.x, vesk_isogeny::fp2_one()}, {f.basis.q.x, vesk_isogeny::fp2_one()}};
    benchmark::DoNotOptimize(ideal_to_isogeny_2e(f.act, f.basis, f.ideal, pts));
  }
}
BENCHMARK(BM_IdealToIsogeny500)->Unit(benchmark::kMillisecond);

// The first published level-V secret key, in our layout.
std::array<uint8_t, kSecretKeyBytes> first_published_key() {
  std::ifstream in(ORMEK_SOURCE_DIR "/vesk/vesk-isogeny/tests/data/sqisign-lvl5-kat.txt");
  std::string line;
  std::array<uint8_t, kSecretKeyBytes> out{};
  while (std::getline(in, line)) {
    if (line.rfind("sk = ", 0) != 0) continue;
    std::vector<uint8_t> sk;
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 5; i + 1 < line.size(); i += 2) sk.push_back(static_cast<uint8_t>(nib(line[i]) << 4 | nib(line[i + 1])));
    convert_published_secret_key(sk, out);
    break;
  }
  return out;
}

void BM_DecodeSecretKey(benchmark::State& state) {
  const auto key = first_published_key();
  for (auto _ : state) benchmark::DoNotOptimize(decode_secret_key(key));
}
BENCHMARK(BM_DecodeSecretKey)->Unit(benchmark::kMillisecond);

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Cycles per second of the time-stamp counter, from a 200 ms wall-clock window.
double tsc_hz() {
  static const double hz = [] {
    auto t0 = std::chrono::steady_clock::now();
    uint64_t c0 = __builtin_ia32_rdtsc();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(200)) {
    }
    uint64_t c1 = __builtin_ia32_rdtsc();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<double>(c1 - c0) / s;
  }();
  return hz;
}

// x P + y Q on E0 for E0's basis and two random 500-bit scalars (the images of E0's basis
// are read this way: several times in every signature).
void BM_JacCombination500(benchmark::State& state) {
  const Fixture& f = fixture();
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(4);
  const mpz_class x = rng.get_z_bits(kE0TorsionPower), y = rng.get_z_bits(kE0TorsionPower);
  const vesk_isogeny::Curve e0 = vesk_isogeny::curve_from_A(vesk_isogeny::fp2_zero());
  const vesk_isogeny::JacPoint p{f.basis.p.x, f.basis.p.y, vesk_isogeny::fp2_one()};
  const vesk_isogeny::JacPoint q{f.basis.q.x, f.basis.q.y, vesk_isogeny::fp2_one()};
  for (auto _ : state) benchmark::DoNotOptimize(jac_combination(p, x, q, y, e0));
}
BENCHMARK(BM_JacCombination500)->Unit(benchmark::kMillisecond);

void BM_FixedDegreeIsogeny(benchmark::State& state) {
  const Fixture& f = fixture();
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(3);
  const mpz_class u = (mpz_class(1) << 247) + 12345;
  for (auto _ : state) benchmark::DoNotOptimize(fixed_degree_isogeny(f.alg, u, rng));
}
BENCHMARK(BM_FixedDegreeIsogeny)->Unit(benchmark::kMillisecond)->Iterations(5);

// A prime-norm ideal of 264 bits, as key generation draws them (one whose class the
// (u, v) search serves).
void BM_IdealToIsogenyDim2(benchmark::State& state) {
  const Fixture& f = fixture();
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(4);
  mpz_class n = mpz_class(1) << 263;
  mpz_nextprime(n.get_mpz_t(), n.get_mpz_t());
  auto ideal = random_ideal_of_norm(f.alg, n, rng);
  for (auto _ : state) benchmark::DoNotOptimize(ideal_to_isogeny(f.alg, *ideal, rng));
}
BENCHMARK(BM_IdealToIsogenyDim2)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GenerateSecretKey(benchmark::State& state) {
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(6);
  double cpu = 0;
  for (auto _ : state) {
    double t0 = thread_cpu_seconds();
    benchmark::DoNotOptimize(generate_secret_key(rng));
    cpu += thread_cpu_seconds() - t0;
  }
  const double mcycles = cpu / static_cast<double>(state.iterations()) * tsc_hz() / 1e6;
  state.counters["Mcycles"] = mcycles;
  state.counters["reference_Mcycles"] = 402.6;
  state.counters["ratio_to_reference"] = mcycles / 402.6;
}
BENCHMARK(BM_GenerateSecretKey)->Unit(benchmark::kMillisecond)->Iterations(10);

// Signing a 32-byte message, each signature checked by the verifier inside `sign`;
// attempts_per_signature counts the commitments drawn (1 when nothing is retried).
void BM_Sign(benchmark::State& state) {
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(8);
  auto sk = generate_secret_key(rng);
  if (!sk) {
    state.SkipWithError("no key");
    return;
  }
  std::vector<uint8_t> msg(32, 0);
  double cpu = 0;
  long attempts_total = 0;
  for (auto _ : state) {
    int attempts = 0;
    double t0 = thread_cpu_seconds();
    benchmark::DoNotOptimize(sign(*sk, msg, rng, 32, &attempts));
    cpu += thread_cpu_seconds() - t0;
    attempts_total += attempts;
    ++msg[0];
  }
  const double n = static_cast<double>(state.iterations());
  const double mcycles = cpu / n * tsc_hz() / 1e6;
  state.counters["Mcycles"] = mcycles;
  state.counters["reference_Mcycles"] = 1021.0;
  state.counters["ratio_to_reference"] = mcycles / 1021.0;
  state.counters["attempts_per_signature"] = static_cast<double>(attempts_total) / n;
}
BENCHMARK(BM_Sign)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
