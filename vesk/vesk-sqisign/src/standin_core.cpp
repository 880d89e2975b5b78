// The stand-in signature core: SQIsign level-5 sizes and error kinds around Ed25519.
// NOT post-quantum. Every byte of every encoding is checked on decoding: the bytes
// beyond the Ed25519 material are a BLAKE3 expansion of that material, so an altered
// byte anywhere is refused as MalformedInput.
//
// Layouts:
//   public key (129): Ed25519 public key (32) | pad (97) = expand("public-key pad", key)
//   secret key (705): Ed25519 seed (32) | pad (544) = expand("secret-key pad", seed)
//                     | public key (129)
//   signature  (292): Ed25519 signature (64) | salt (32) | pad (196) =
//                     expand("signature pad", signature | salt)
// The Ed25519 signature covers LABEL | salt | message, with a fresh random salt per
// signature, and is checked in the strict mode.
#include <cstring>

#include "core.hpp"
#include "vesk_blake3/blake3.hpp"

namespace vesk_sqisign::core {
namespace {

using vesk_core::ByteSpan;
using vesk_core::Err;

constexpr size_t ED_PK = 32, ED_SEED = 32, ED_SIG = 64, SALT = 32;
constexpr size_t PK_PAD = PUBLIC_KEY_BYTES - ED_PK;                // 97
constexpr size_t SK_PAD = SECRET_MATERIAL_BYTES - ED_SEED;         // 544
constexpr size_t SIG_PAD = SIGNATURE_BYTES - ED_SIG - SALT;        // 196
static_assert(PK_PAD == 97 && SK_PAD == 544 && SIG_PAD == 196, "the layouts above");
constexpr const char* kPkPadContext = "vesk-sqisign stand-in core v1 public-key pad";
constexpr const char* kSkPadContext = "vesk-sqisign stand-in core v1 secret-key pad";
constexpr const char* kSigPadContext = "vesk-sqisign stand-in core v1 signature pad";
constexpr std::string_view kMessageLabel = "vesk-sqisign stand-in core v1 message";

// The hasher holds the material (a seed, for the secret-key pad): wiped after use.
void expand(const char* context, ByteSpan material, vesk_core::MutByteSpan out) {
  vesk_blake3::Hasher h = vesk_blake3::Hasher::derive_key(context);
  h.update(material).finalize_xof(out);
  vesk_core::secure_wipe(&h, sizeof h);
}

// Constant time: the secret-key pad is derived from the seed.
bool pad_matches(const char* context, ByteSpan material, ByteSpan pad) {
  std::array<uint8_t, SK_PAD> expected;
  auto want = std::span(expected).first(pad.size());
  expand(context, material, want);
  bool ok = vesk_core::ct_equal(want, pad);
  vesk_core::secure_wipe(expected);
  return ok;
}

EncodedPublicKey encode_public_key(const PublicKey& pk) {
  EncodedPublicKey out;
  std::memcpy(out.data(), pk.ed.data(), ED_PK);
  expand(kPkPadContext, pk.ed, std::span(out).subspan(ED_PK));
  return out;
}

}  // namespace

const char* error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::InvalidSignature: return "InvalidSignature";
    case ErrorKind::MalformedInput: return "MalformedInput";
    case ErrorKind::InvalidLength: return "InvalidLength";
    case ErrorKind::InternalError: return "InternalError";
  }
  return "InternalError";
}

SqiKeyPair keygen(detail::RandomSource& rng) {
  ed25519::Seed seed;
  rng.fill(seed);
  SecretKey sk{ed25519::keypair_from_seed(seed), {}};
  sk.pk.ed = sk.ed.public_key;
  vesk_core::secure_wipe(seed);

  SqiKeyPair out;
  EncodedPublicKey pk = encode_public_key(sk.pk);
  out.public_key.assign(pk.begin(), pk.end());
  out.secret_key = SecretBytes(SECRET_KEY_BYTES);
  uint8_t* s = out.secret_key.data();
  std::memcpy(s, sk.ed.seed.data(), ED_SEED);
  expand(kSkPadContext, sk.ed.seed, {s + ED_SEED, SK_PAD});
  std::memcpy(s + SECRET_MATERIAL_BYTES, pk.data(), PUBLIC_KEY_BYTES);
  return out;
}

vesk_core::Result<PublicKey, ErrorKind> decode_public_key(ByteSpan encoded) {
  if (encoded.size() != PUBLIC_KEY_BYTES) return Err(ErrorKind::InvalidLength);
  PublicKey pk;
  std::memcpy(pk.ed.data(), encoded.data(), ED_PK);
  if (!pad_matches(kPkPadContext, pk.ed, encoded.subspan(ED_PK))) return Err(ErrorKind::MalformedInput);
  if (!ed25519::is_valid_point(pk.ed)) return Err(ErrorKind::MalformedInput);
  return pk;
}

vesk_core::Result<SecretKey, ErrorKind> decode_secret_key(ByteSpan encoded) {
  if (encoded.size() != SECRET_KEY_BYTES) return Err(ErrorKind::InvalidLength);
  ed25519::Seed seed;
  std::memcpy(seed.data(), encoded.data(), ED_SEED);
  SecretKey sk{ed25519::keypair_from_seed(seed), {}};
  vesk_core::secure_wipe(seed);
  if (!pad_matches(kSkPadContext, sk.ed.seed, encoded.subspan(ED_SEED, SK_PAD))) {
    return Err(ErrorKind::MalformedInput);
  }
  auto pk = decode_public_key(encoded.subspan(SECRET_MATERIAL_BYTES));
  if (!pk.ok()) return Err(ErrorKind::MalformedInput);
  if (!vesk_core::ct_equal(pk->ed, sk.ed.public_key)) return Err(ErrorKind::MalformedInput);
  sk.pk = *pk;
  return sk;
}

vesk_core::Result<Signature, ErrorKind> decode_signature(ByteSpan encoded) {
  if (encoded.size() != SIGNATURE_BYTES) return Err(ErrorKind::InvalidLength);
  Signature sig;
  std::memcpy(sig.ed.data(), encoded.data(), ED_SIG);
  std::memcpy(sig.salt.data(), encoded.data() + ED_SIG, SALT);
  if (!pad_matches(kSigPadContext, encoded.first(ED_SIG + SALT), encoded.subspan(ED_SIG + SALT))) {
    return Err(ErrorKind::MalformedInput);
  }
  return sig;
}

EncodedSignature encode_signature(const Signature& sig) {
  EncodedSignature out;
  std::memcpy(out.data(), sig.ed.data(), ED_SIG);
  std::memcpy(out.data() + ED_SIG, sig.salt.data(), SALT);
  expand(kSigPadContext, std::span(out).first(ED_SIG + SALT), std::span(out).subspan(ED_SIG + SALT));
  return out;
}

namespace {
vesk_core::Bytes inner_message(const std::array<uint8_t, 32>& salt, ByteSpan message) {
  // Sized once and filled by copies (appending after reserve() trips a false
  // stringop-overflow warning of g++ 12 at -O3).
  vesk_core::Bytes m(kMessageLabel.size() + SALT + message.size());
  std::memcpy(m.data(), kMessageLabel.data(), kMessageLabel.size());
  std::memcpy(m.data() + kMessageLabel.size(), salt.data(), SALT);
  if (!message.empty()) std::memcpy(m.data() + kMessageLabel.size() + SALT, message.data(), message.size());
  return m;
}
}  // namespace

vesk_core::Result<Signature, ErrorKind> sign(const SecretKey& sk, ByteSpan message, detail::RandomSource& rng) {
  Signature sig;
  rng.fill(sig.salt);
  sig.ed = ed25519::sign(sk.ed, inner_message(sig.salt, message));
  return sig;
}

vesk_core::Result<void, ErrorKind> verify(const PublicKey& pk, ByteSpan message, const Signature& sig) {
  if (!ed25519::verify_strict(pk.ed, inner_message(sig.salt, message), sig.ed)) {
    return Err(ErrorKind::InvalidSignature);
  }
  return {};
}

}  // namespace vesk_sqisign::core
