// Signature decoding: any input is refused or decoded, and a decoded signature's
// fields are the bytes they came from.
#include <cstdlib>
#include <cstring>

#include "vesk_isogeny/verify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sig = vesk_isogeny::decode_signature({data, size});
  if (!sig.ok()) return 0;
  if (size != vesk_isogeny::SIGNATURE_BYTES) std::abort();
  uint8_t again[vesk_isogeny::FP2_BYTES];
  vesk_isogeny::fp2_encode(sig->aux_a, again);
  if (std::memcmp(again, data, sizeof again) != 0) std::abort();
  if (sig->backtracking != data[128] || sig->two_resp_length != data[129] || sig->hint_aux != data[290] ||
      sig->hint_chall != data[291])
    std::abort();
  if ((sig->challenge[0] & 0xff) != data[258]) std::abort();
  return 0;
}
