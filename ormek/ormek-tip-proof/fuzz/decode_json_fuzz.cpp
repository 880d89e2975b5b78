// libFuzzer target: the tip-proof JSON reader on arbitrary bytes. Whatever it accepts
// must write back to a text that reads to the same proof, and verify must not fault.
#include <cstdint>
#include <cstdlib>

#include "ormek_tip_proof/tip_proof.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ormek_tip_proof::TipProof;
  auto r = TipProof::decode_json({data, size});
  if (!r.ok()) return 0;
  auto again = TipProof::decode_json(r->encode_json());
  if (!again.ok() || !(*again == *r)) std::abort();
  (void)r->verify(vesk_core::as_bytes(ormek_tip_proof::NETWORK_ID));
  return 0;
}
