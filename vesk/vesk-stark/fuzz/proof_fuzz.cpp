// libFuzzer target: proof bytes from outside. Parsing must never crash; a parsed proof
// re-serialises to the bytes it was read from; verification against a fixed small
// constraint system never crashes and never accepts a mutated proof.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../tests/toy_airs.hpp"
#include "vesk_stark/proof.hpp"
#include "vesk_stark/prover.hpp"
#include "vesk_stark/verifier.hpp"

namespace {
const vesk_stark::toy::FibAir& fuzz_air() {
  static const vesk_stark::toy::FibAir air(64, vesk_stark::toy::FibAir::build(64).at(63, 1));
  return air;
}
const vesk_core::Bytes& good_proof() {
  static const auto good = [] {
    vesk_stark::ProofOptions o;
    o.grinding_bits = 0;
    return vesk_stark::serialize_proof(vesk_stark::prove(fuzz_air(), vesk_stark::toy::FibAir::build(64), o).value());
  }();
  return good;
}
}  // namespace

// With VESK_STARK_FUZZ_SEED_DIR set, writes the valid proof there as the seed corpus.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("VESK_STARK_FUZZ_SEED_DIR")) {
    std::ofstream(std::string(dir) + "/valid-proof", std::ios::binary)
        .write(reinterpret_cast<const char*>(good_proof().data()), static_cast<std::streamsize>(good_proof().size()));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk_stark;
  auto parsed = parse_proof(vesk_core::ByteSpan(data, size));
  if (!parsed) return 0;
  const auto again = serialize_proof(*parsed);
  if (again.size() > size || !std::equal(again.begin(), again.end(), data)) std::abort();
  // The seed corpus holds the one valid proof; anything that verifies must be it.
  if (verify(fuzz_air(), *parsed, 0).ok() && again != good_proof()) std::abort();
  return 0;
}
