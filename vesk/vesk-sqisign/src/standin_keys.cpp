// Keys that earlier builds made with their stand-in signer: Ed25519 inside SQIsign's
// sizes, the bytes past the Ed25519 material a BLAKE3 expansion of it. Such a key is no
// SQIsign key; recognising it lets the owners of stored keys and snapshots say what the
// file is and how to replace it. The layouts were:
//   public key (129): Ed25519 public key (32) | expand("public-key pad", key) (97)
//   secret key (705): Ed25519 seed (32) | expand("secret-key pad", seed) (544) | public key
#include <array>

#include "vesk_blake3/blake3.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace vesk_sqisign {
namespace {

constexpr size_t kEdBytes = 32;
constexpr const char* kPkPadContext = "vesk-sqisign stand-in core v1 public-key pad";
constexpr const char* kSkPadContext = "vesk-sqisign stand-in core v1 secret-key pad";

// The pad from `material` equals `pad` (constant time: a secret key's pad comes from its
// seed). The hasher and the expected bytes are wiped.
bool pad_matches(const char* context, vesk_core::ByteSpan material, vesk_core::ByteSpan pad) {
  std::array<uint8_t, SECRET_MATERIAL_BYTES - kEdBytes> expected{};
  auto want = std::span(expected).first(pad.size());
  vesk_blake3::Hasher h = vesk_blake3::Hasher::derive_key(context);
  h.update(material).finalize_xof(want);
  vesk_core::secure_wipe(&h, sizeof h);
  const bool same = vesk_core::ct_equal(want, pad);
  vesk_core::secure_wipe(expected);
  return same;
}

bool standin_public_key(vesk_core::ByteSpan pk) {
  return pk.size() == PUBLIC_KEY_BYTES && pad_matches(kPkPadContext, pk.first(kEdBytes), pk.subspan(kEdBytes));
}

}  // namespace

bool is_standin_key(vesk_core::ByteSpan key) {
  if (key.size() == PUBLIC_KEY_BYTES) return standin_public_key(key);
  if (key.size() != SECRET_KEY_BYTES) return false;
  return pad_matches(kSkPadContext, key.first(kEdBytes), key.subspan(kEdBytes, SECRET_MATERIAL_BYTES - kEdBytes)) &&
         standin_public_key(key.subspan(SECRET_MATERIAL_BYTES));
}

}  // namespace vesk_sqisign
