#include "vesk_sqisign/sqisign.hpp"

#include <string>

#include "core.hpp"
#include "isogeny_core.hpp"
#include "random_source.hpp"
#include "verifier.hpp"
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

}  // namespace

SqiKeyPair keygen() {
  detail::OsRandom rng;
  return core::keygen(rng);
}

SqiKeyPair keygen_from_seed(const Seed& seed) {
  vesk_blake3::Hasher h;
  h.update(kWalletKeyLabel).update(seed);
  vesk_core::Hash32 digest = h.finalize();
  vesk_core::secure_wipe(&h, sizeof h);  // its buffer holds the seed
  detail::ChaChaRng rng(digest);
  vesk_core::secure_wipe(digest);
  return core::keygen(rng);
}

vesk_core::Result<vesk_core::Bytes, std::string> sign(ByteSpan message, ByteSpan secret_key,
                                                      ByteSpan public_key) {
  if (public_key.size() != PUBLIC_KEY_BYTES) return Err(pk_length_text(public_key.size()));
  if (secret_key.size() != SECRET_KEY_BYTES) {
    return Err(with_kind("SQIsign: invalid sk: ", core::ErrorKind::InvalidLength));
  }
  auto sk = core::decode_secret_key(secret_key);
  if (!sk.ok()) return Err(with_kind("SQIsign: invalid sk: ", sk.error()));
  auto pk = core::decode_public_key(public_key);
  if (!pk.ok()) return Err(with_kind("SQIsign: invalid pk: ", pk.error()));
  detail::OsRandom rng;
  auto sig = core::sign(*sk, message, rng);
  if (!sig.ok()) return Err(with_kind("SQIsign sign: ", sig.error()));
  // Never hand out a signature that does not verify under the given public key (for
  // instance one that belongs to another secret key).
  auto check = core::verify(*pk, message, *sig);
  if (!check.ok()) return Err(with_kind("SQIsign self-verify: ", check.error()));
  core::EncodedSignature encoded = core::encode_signature(*sig);
  return vesk_core::Bytes(encoded.begin(), encoded.end());
}  // the decoded secret key wipes itself here

namespace detail {
namespace {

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

vesk_core::Result<bool, std::string> verify_with(VerifierCore which, ByteSpan message, ByteSpan signature,
                                                 ByteSpan public_key) {
  if (which == VerifierCore::Isogeny) {
    return verify_over(message, signature, public_key, isogeny_core::decode_public_key,
                       isogeny_core::decode_signature, isogeny_core::verify);
  }
  return verify_over(message, signature, public_key, core::decode_public_key, core::decode_signature, core::verify);
}

}  // namespace detail

vesk_core::Result<bool, std::string> verify(ByteSpan message, ByteSpan signature, ByteSpan public_key) {
  return detail::verify_with(detail::kDefaultVerifier, message, signature, public_key);
}

}  // namespace vesk_sqisign
