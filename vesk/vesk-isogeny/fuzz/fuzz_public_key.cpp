// Public-key decoding: any input is refused or decoded; a decoded key re-encodes to
// the same bytes (strict decoding admits exactly one encoding per key).
#include <cstdlib>
#include <cstring>

#include "vesk_isogeny/verify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pk = vesk_isogeny::decode_public_key({data, size});
  if (!pk.ok()) return 0;
  if (size != vesk_isogeny::PUBLIC_KEY_BYTES) std::abort();
  uint8_t again[vesk_isogeny::FP2_BYTES];
  vesk_isogeny::fp2_encode(pk->curve.A, again);
  if (std::memcmp(again, data, sizeof again) != 0 || pk->hint != data[128]) std::abort();
  (void)vesk_isogeny::j_invariant(pk->curve);
  return 0;
}
