#include "isogeny_core.hpp"

#include <cstdio>
#include <cstdlib>

#include "vesk_core/random.hpp"
#include "vesk_isogeny_sign/drbg.hpp"
#include "vesk_isogeny_sign/keygen.hpp"
#include "vesk_isogeny_sign/sign.hpp"

namespace vesk_sqisign::core {

const char* error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::InvalidSignature: return "InvalidSignature";
    case ErrorKind::MalformedInput: return "MalformedInput";
    case ErrorKind::InvalidLength: return "InvalidLength";
    case ErrorKind::InternalError: return "InternalError";
  }
  return "InternalError";
}

}  // namespace vesk_sqisign::core

namespace vesk_sqisign::isogeny_core {

using vesk_core::Err;

static_assert(vesk_isogeny::PUBLIC_KEY_BYTES == PUBLIC_KEY_BYTES && vesk_isogeny::SIGNATURE_BYTES == SIGNATURE_BYTES,
              "the isogeny core has the wrapper's sizes");
static_assert(vesk_isogeny_sign::kSecretKeyBytes == SECRET_KEY_BYTES &&
                  vesk_isogeny_sign::kSecretMaterialBytes == SECRET_MATERIAL_BYTES,
              "the signer's secret key has the wrapper's layout");
static_assert(KeySeed{}.size() == vesk_isogeny_sign::AesCtrDrbg::kSeedBytes, "a DRBG seed");

namespace {

// Attempts a key generation gets before it gives up; each draws a fresh norm and ideal,
// and about one in five fails, so running out means a broken build, not bad luck.
constexpr int kKeygenTries = 64;
// Fresh commitments a signature may draw (1.1 on average).
constexpr int kSignTries = 32;

void wipe(mpz_class& v) noexcept {
  mpz_ptr z = v.get_mpz_t();
  vesk_core::secure_wipe(z->_mp_d, static_cast<size_t>(z->_mp_alloc) * sizeof(mp_limb_t));
}

void wipe(vesk_isogeny_sign::SecretKey& k) noexcept {
  wipe(k.norm);
  for (auto& c : k.generator) wipe(c);
  for (auto& m : k.basis_change) wipe(m);
}

// A seed of the operating system's randomness for the DRBG, wiped after use.
class OsSeededDrbg {
 public:
  OsSeededDrbg() : rng_(seed()) { vesk_core::secure_wipe(seed_); }
  vesk_isogeny_sign::DrbgRandom& rng() noexcept { return rng_; }

 private:
  std::span<const uint8_t, 48> seed() {
    vesk_core::os_random(seed_);
    return seed_;
  }
  KeySeed seed_{};
  vesk_isogeny_sign::DrbgRandom rng_;
};

}  // namespace

SecretKey::~SecretKey() { wipe(key_); }

namespace {

[[noreturn]] void fail(const char* what) noexcept {
  std::fprintf(stderr, "vesk-sqisign: %s\n", what);
  std::abort();
}

SqiKeyPair pair_from(vesk_isogeny_sign::DrbgRandom& rng) {
  auto key = vesk_isogeny_sign::generate_secret_key(rng, kKeygenTries);
  // keygen cannot fail by contract; that many failed ideals in a row is no random event.
  if (!key) fail("SQIsign key generation failed on every attempt");
  SecretKey held(std::move(*key));
  SqiKeyPair out{SecretBytes(SECRET_KEY_BYTES), {}};
  if (!vesk_isogeny_sign::encode_secret_key(held.get(),
                                            std::span<uint8_t, SECRET_KEY_BYTES>(out.secret_key.data(), SECRET_KEY_BYTES)))
    fail("a generated SQIsign key does not fit its encoding");
  out.public_key.assign(held.get().public_key_bytes.begin(), held.get().public_key_bytes.end());
  return out;
}

}  // namespace

SqiKeyPair keygen(std::span<const uint8_t, 48> seed) {
  vesk_isogeny_sign::DrbgRandom rng(seed);
  return pair_from(rng);
}

SqiKeyPair keygen() {
  OsSeededDrbg source;
  return pair_from(source.rng());
}

vesk_core::Result<SecretKey, core::ErrorKind> decode_secret_key(vesk_core::ByteSpan encoded) {
  auto sk = vesk_isogeny_sign::decode_secret_key(encoded);
  if (!sk.ok()) {
    return Err(sk.error() == vesk_isogeny_sign::SecretKeyError::InvalidLength ? core::ErrorKind::InvalidLength
                                                                              : core::ErrorKind::MalformedInput);
  }
  return SecretKey(std::move(sk).value());
}

vesk_core::Result<vesk_isogeny::PublicKey, core::ErrorKind> decode_public_key(vesk_core::ByteSpan encoded) {
  auto pk = vesk_isogeny::decode_public_key(encoded);
  if (!pk.ok()) {
    return Err(pk.error() == vesk_isogeny::DecodeError::WrongLength ? core::ErrorKind::InvalidLength
                                                                     : core::ErrorKind::MalformedInput);
  }
  return *pk;
}

vesk_core::Result<vesk_isogeny::Signature, core::ErrorKind> decode_signature(vesk_core::ByteSpan encoded) {
  auto sig = vesk_isogeny::decode_signature(encoded);
  if (!sig.ok()) {
    return Err(sig.error() == vesk_isogeny::DecodeError::WrongLength ? core::ErrorKind::InvalidLength
                                                                      : core::ErrorKind::MalformedInput);
  }
  return *sig;
}

vesk_core::Result<core::EncodedSignature, core::ErrorKind> sign(const SecretKey& sk, vesk_core::ByteSpan message) {
  OsSeededDrbg source;
  bool mismatch = false;
  auto sig = vesk_isogeny_sign::sign(sk.get(), message, source.rng(), kSignTries, nullptr, &mismatch);
  if (mismatch) return Err(core::ErrorKind::MalformedInput);
  if (!sig) return Err(core::ErrorKind::InternalError);
  return *sig;
}

vesk_core::Result<void, core::ErrorKind> verify(const vesk_isogeny::PublicKey& pk, vesk_core::ByteSpan message,
                                                const vesk_isogeny::Signature& sig) {
  if (!vesk_isogeny::verify(pk, sig, message).ok()) return Err(core::ErrorKind::InvalidSignature);
  return {};
}

}  // namespace vesk_sqisign::isogeny_core
