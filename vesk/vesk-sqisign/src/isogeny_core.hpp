// The signature core: SQIsign round-2 level-V keys and signatures, verified by
// vesk-isogeny and made by vesk-isogeny-sign, behind the wrapper's error kinds (private
// to vesk-sqisign).
#pragma once

#include <array>
#include <span>

#include "core.hpp"
#include "vesk_isogeny/verify.hpp"
#include "vesk_isogeny_sign/secret_key.hpp"

namespace vesk_sqisign::isogeny_core {

// The seed of the AES-256 CTR DRBG that key generation draws from.
using KeySeed = std::array<uint8_t, 48>;

// A decoded secret key; its integers' limbs are overwritten when it goes (copies GMP
// made and freed while computing are not: GMP's memory is not wiped).
class SecretKey {
 public:
  explicit SecretKey(vesk_isogeny_sign::SecretKey key) : key_(std::move(key)) {}
  SecretKey(SecretKey&& other) noexcept = default;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey& operator=(SecretKey&&) = delete;
  ~SecretKey();
  const vesk_isogeny_sign::SecretKey& get() const noexcept { return key_; }

 private:
  vesk_isogeny_sign::SecretKey key_;
};

// A key pair drawn from the DRBG seeded with `seed` (the same seed, the same pair on
// every machine), and from a seed of the operating system's randomness.
SqiKeyPair keygen(std::span<const uint8_t, 48> seed);
SqiKeyPair keygen();

// InvalidLength or MalformedInput (vesk_isogeny_sign::decode_secret_key's checks).
vesk_core::Result<SecretKey, core::ErrorKind> decode_secret_key(vesk_core::ByteSpan encoded);
// MalformedInput for a non-canonical field element or a singular public curve.
vesk_core::Result<vesk_isogeny::PublicKey, core::ErrorKind> decode_public_key(vesk_core::ByteSpan encoded);
// MalformedInput when the auxiliary curve's coefficient is not canonical.
vesk_core::Result<vesk_isogeny::Signature, core::ErrorKind> decode_signature(vesk_core::ByteSpan encoded);

// A signature under the key's own public key, from the operating system's randomness.
// MalformedInput for a key whose public part is not its secret part's; InternalError
// when every attempt failed (not seen in practice: about 1.1 commitments a signature).
vesk_core::Result<core::EncodedSignature, core::ErrorKind> sign(const SecretKey& sk, vesk_core::ByteSpan message);

// Ok, or InvalidSignature.
vesk_core::Result<void, core::ErrorKind> verify(const vesk_isogeny::PublicKey& pk, vesk_core::ByteSpan message,
                                                const vesk_isogeny::Signature& sig);

}  // namespace vesk_sqisign::isogeny_core
