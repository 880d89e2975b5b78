// new_blake3 + verify (what the dashboard times on every status feed) beside two plain
// vesk-blake3 hashes of the same 150 bytes: the floor of building and checking a proof.
#include <benchmark/benchmark.h>

#include "ormek_tip_proof/tip_proof.hpp"
#include "vesk_blake3/blake3.hpp"

namespace {

ormek_tip_proof::StateRoots roots() {
  ormek_tip_proof::StateRoots r;
  r.wallet_state_root.fill(1);
  r.dex_state_root.fill(2);
  r.event_log_root.fill(3);
  r.contract_state_root.fill(4);
  return r;
}

void BM_NewBlake3AndVerify(benchmark::State& state) {
  auto r = roots();
  auto net = vesk_core::as_bytes(ormek_tip_proof::NETWORK_ID);
  uint64_t h = 0;
  for (auto _ : state) {
    auto p = ormek_tip_proof::TipProof::new_blake3(++h, r);
    auto ok = p.verify(net);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_NewBlake3AndVerify);

void BM_TwoBlake3Of150Bytes(benchmark::State& state) {
  auto p = ormek_tip_proof::TipProof::new_blake3(1, roots());
  auto bytes = p.signing_bytes();
  for (auto _ : state) {
    bytes[6 + 8] ^= 1;
    auto a = vesk_blake3::hash(bytes);
    auto b = vesk_blake3::hash(bytes);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_TwoBlake3Of150Bytes);

void BM_JsonRoundTrip(benchmark::State& state) {
  auto p = ormek_tip_proof::TipProof::new_blake3(5, roots());
  for (auto _ : state) {
    auto j = p.encode_json();
    auto back = ormek_tip_proof::TipProof::decode_json(j);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_JsonRoundTrip);

}  // namespace

BENCHMARK_MAIN();
