// Whole verification of arbitrary signatures under one published public key and
// message: refusal or acceptance, never a crash or a hang. Input: a 292-byte signature
// (shorter inputs are padded with zeros, longer ones cut).
#include <cstring>

#include "vesk_isogeny/verify.hpp"

namespace {
// Known-answer entry 0: its public key and message.
const char* kPk =
    "86FFA3B0F73D55A64D13C6F89F28D75FD17C5E2368E1D451127C16D1A97CDB440E20333A233AD2F8E4D70187C8AE31602049ADE949A87F95"
    "E79DA4C456F5D400B2485A96D04708A2F30046812B8D65A3BFBFDED0DD6563462F9E2BCE760CD753CAE8471BEC7049EF28FFEFE859C15DAC"
    "49DB959AEE99842D97A380A70DD7330106";
const char* kMsg = "D81C4D8D734FCBFBEADE3D3F8A039FAA2A2C9957E835AD55B22E75BF57BB556AC8";

vesk_core::Bytes unhex(const char* s) {
  vesk_core::Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  for (; s[0] && s[1]; s += 2) out.push_back((uint8_t)(nib(s[0]) << 4 | nib(s[1])));
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vesk_isogeny::PublicKey pk = *vesk_isogeny::decode_public_key(unhex(kPk));
  static const vesk_core::Bytes msg = unhex(kMsg);
  uint8_t buf[vesk_isogeny::SIGNATURE_BYTES] = {};
  std::memcpy(buf, data, size < sizeof buf ? size : sizeof buf);
  auto sig = vesk_isogeny::decode_signature(buf);
  if (!sig.ok()) return 0;
  (void)vesk_isogeny::verify(pk, *sig, msg);
  return 0;
}
