#include "vesk_sqisign/sqisign.hpp"

#include <string>

#include "core.hpp"
#include "isogeny_core.hpp"
#include "vesk_blake3/blake3.hpp"

namespace vesk_sqisign {
namespace {

using vesk_core::ByteSpan;
using vesk_core::Err;

constexpr std::string_view kWalletKeyLabel = "vesk-sqisign-wallet-key-v1";

std::string with_kind(const char* prefix, core::ErrorKind kind) {
  return std::string(prefix) + core::error_kind_name(kind);
}

std::string pk_length_text(size_t got) {
  return "SQIsign: pk must be " + std::to_string(PUBLIC_KEY_BYTES) + " bytes (Level 5), got " +
         std::to_string(got);
}

// BLAKE3("vesk-sqisign-wallet-key-v1" || seed), out.size() bytes of its output (the first
// 32 are the digest).
void derive_from_seed(const Seed& seed, vesk_core::MutByteSpan out) {
  vesk_blake3::Hasher h;
  h.update(kWalletKeyLabel).update(seed);
  h.finalize_xof(out);
  vesk_core::secure_wipe(&h, sizeof h);  // its buffer holds the seed
}

// sign's steps over any core that decodes keys and signs; the new signature is checked
// by `verify_over` with the same core before it is returned.
template <class DecodeSk, class DecodePk, class Sign, class Verify>
vesk_core::Result<vesk_core::Bytes, std::string> sign_over(ByteSpan message, ByteSpan secret_key, ByteSpan public_key,
                                                           DecodeSk decode_sk, DecodePk decode_pk, Sign make,
                                                           Verify check) {
  if (public_key.size() != PUBLIC_KEY_BYTES) return Err(pk_length_text(public_key.size()));
  if (secret_key.size() != SECRET_KEY_BYTES) {
    return Err(with_kind("SQIsign: invalid sk: ", core::ErrorKind::InvalidLength));
  }
  auto sk = decode_sk(secret_key);
  if (!sk.ok()) return Err(with_kind("SQIsign: invalid sk: ", sk.error()));
  auto pk = decode_pk(public_key);
  if (!pk.ok()) return Err(with_kind("SQIsign: invalid pk: ", pk.error()));
  auto sig = make(*sk, message);
  if (!sig.ok()) return Err(with_kind("SQIsign sign: ", sig.error()));
  // Never hand out a signature that does not verify under the given public key (for
  // instance one that belongs to another secret key).
  auto ok = check(*pk, message, *sig);
  if (!ok.ok()) return Err(with_kind("SQIsign self-verify: ", ok.error()));
  return vesk_core::Bytes(sig->begin(), sig->end());
}  // the decoded secret key wipes itself here

// verify's steps over any core that decodes keys and signatures and verifies.
template <class DecodePk, class DecodeSig, class Verify>
vesk_core::Result<bool, std::string> verify_over(ByteSpan message, ByteSpan signature, ByteSpan public_key,
                                                 DecodePk decode_pk, DecodeSig decode_sig, Verify check) {
  if (signature.size() != SIGNATURE_BYTES) {
    return Err("SQIsign: sig must be " + std::to_string(SIGNATURE_BYTES) + " bytes (Level 5), got " +
               std::to_string(signature.size()));
  }
  if (public_key.size() != PUBLIC_KEY_BYTES) return Err(pk_length_text(public_key.size()));
  auto pk = decode_pk(public_key);
  if (!pk.ok()) return Err(with_kind("SQIsign: invalid pk: ", pk.error()));
  auto sig = decode_sig(signature);
  if (!sig.ok()) return Err(with_kind("SQIsign: invalid sig: ", core::ErrorKind::MalformedInput));
  return check(*pk, message, *sig).ok();
}

}  // namespace

SqiKeyPair keygen() { return isogeny_core::keygen(); }

SqiKeyPair keygen_from_seed(const Seed& seed) {
  isogeny_core::KeySeed drbg_seed;
  derive_from_seed(seed, drbg_seed);
  SqiKeyPair pair = isogeny_core::keygen(drbg_seed);
  vesk_core::secure_wipe(drbg_seed);
  return pair;
}

bool is_canonical_signature(ByteSpan signature) {
  auto sig = vesk_isogeny::decode_signature(signature);
  return sig.ok() && vesk_isogeny::is_canonical(*sig);
}

vesk_core::Result<vesk_core::Bytes, std::string> sign(ByteSpan message, ByteSpan secret_key, ByteSpan public_key) {
  return sign_over(message, secret_key, public_key, isogeny_core::decode_secret_key, isogeny_core::decode_public_key,
                   isogeny_core::sign,
                   [](const vesk_isogeny::PublicKey& pk, ByteSpan msg,
                      const core::EncodedSignature& sig) -> vesk_core::Result<void, core::ErrorKind> {
                     auto decoded = isogeny_core::decode_signature(sig);
                     if (!decoded.ok()) return Err(decoded.error());
                     return isogeny_core::verify(pk, msg, *decoded);
                   });
}

vesk_core::Result<bool, std::string> verify(ByteSpan message, ByteSpan signature, ByteSpan public_key) {
  return verify_over(message, signature, public_key, isogeny_core::decode_public_key, isogeny_core::decode_signature,
                     isogeny_core::verify);
}

}  // namespace vesk_sqisign
