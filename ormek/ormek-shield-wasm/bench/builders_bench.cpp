// The v7 builders natively on one core, the figure the WebAssembly module's timings
// (wasm/bench/time_module.mjs, web/bench/chromium_bench.mjs, same arguments) are set
// against: a one-input send, a two-input send and an unshield, from a sparse pool of four
// leaves in a tree of 32,768 (argument 4) and from a full pool of 32,768 leaves (argument
// 32768: every leaf a note, the inputs at 0, 1 and 32,767).
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <string>

#include "ormek_shield_wasm/wasm_api.hpp"

namespace api = ormek_shield::wasm_api;

namespace {

const std::string kSeed = "1111111111111111111111111111111111111111111111111111111111111111";
const std::string kOther = "2222222222222222222222222222222222222222222222222222222222222222";
const std::string kJunk = "0500000000000000000000000000000000000000000000000000000000000000";

std::string cm(uint64_t index, const char* value) {
  const std::string j = *api::shieldNoteCommitmentV7(kSeed, index, value);
  const size_t at = j.find("\"cm\":\"") + 6;
  return j.substr(at, 64);
}

struct Inputs {
  std::string leaves, pk, enc, b0, b1, b2;
  uint64_t last = 3;  // the unshielded note's position
  explicit Inputs(bool full) {
    pk = *api::shieldPublicKeyV7(kOther);
    enc = *api::shieldEncryptPublicKey(kOther);
    b0 = *api::noteBlindingV7(kSeed, 0);
    b1 = *api::noteBlindingV7(kSeed, 1);
    if (!full) {
      leaves = "[\"" + cm(0, "400000") + "\",\"" + cm(1, "300000") + "\",\"" + kJunk + "\",\"" + cm(2, "700000") + "\"]";
      b2 = *api::noteBlindingV7(kSeed, 2);
      return;
    }
    last = 32767;
    b2 = *api::noteBlindingV7(kSeed, last);
    leaves = "[";
    for (uint64_t i = 0; i <= last; ++i) {
      const char* value = i == 0 ? "400000" : i == 1 ? "300000" : i == last ? "700000" : "100000";
      leaves += (i ? ",\"" : "\"") + cm(i, value) + "\"";
    }
    leaves += "]";
  }
};
const Inputs& inputs(const benchmark::State& s) {
  static const Inputs sparse(false), full(true);
  return s.range(0) == 32768 ? full : sparse;
}

void SendV7(benchmark::State& s) {
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  const Inputs& in = inputs(s);
  for (auto _ : s)
    benchmark::DoNotOptimize(api::buildPrivateSendV7(kSeed, in.b0, "400000", 0, in.leaves, 32768, in.pk, in.enc,
                                                     "50000", "hi"));
}
void Send2V7(benchmark::State& s) {
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  const Inputs& in = inputs(s);
  for (auto _ : s)
    benchmark::DoNotOptimize(api::buildPrivateSend2V7(kSeed, "400000", in.b0, 0, "300000", in.b1, 1, in.leaves, 32768,
                                                      in.pk, in.enc, "600000", ""));
}
void UnshieldV7(benchmark::State& s) {
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  const Inputs& in = inputs(s);
  const std::string to = "7700000000000000000000000000000000000000000000000000000000000077";
  for (auto _ : s)
    benchmark::DoNotOptimize(api::buildUnshieldV7(kSeed, in.b2, "700000", in.last, in.leaves, 32768, to, "500000"));
}

}  // namespace

BENCHMARK(SendV7)->Arg(4)->Arg(32768)->Unit(benchmark::kMillisecond);
BENCHMARK(Send2V7)->Arg(4)->Arg(32768)->Unit(benchmark::kMillisecond);
BENCHMARK(UnshieldV7)->Arg(4)->Arg(32768)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
