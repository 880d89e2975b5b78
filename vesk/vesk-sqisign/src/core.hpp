// The signature core behind the SQIsign wrapper (private to vesk-sqisign).
//
// The wrapper only encodes, decodes, signs and verifies through these functions. The
// isogeny-based verifier (isogeny_core.hpp) shares the error kinds; an isogeny signer
// will replace this file's stand-in representations and standin_core.cpp without
// touching the wrapper. Encoded sizes are fixed by
// sqisign.hpp. Decoded secret keys wipe themselves when released.
#pragma once

#include <array>

#include "random_source.hpp"
#include "vesk_core/result.hpp"
#include "vesk_sqisign/ed25519.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace vesk_sqisign::core {

// The implementation's error kinds; their names appear in the wrapper's texts.
enum class ErrorKind { InvalidSignature, MalformedInput, InvalidLength, InternalError };
const char* error_kind_name(ErrorKind kind) noexcept;

// Stand-in representations.
struct PublicKey {
  ed25519::PublicKey ed{};
};
struct SecretKey {
  ed25519::KeyPair ed;  // wipes its seed on release
  PublicKey pk;
};
struct Signature {
  ed25519::Signature ed{};
  std::array<uint8_t, 32> salt{};
};

using EncodedPublicKey = std::array<uint8_t, PUBLIC_KEY_BYTES>;
using EncodedSignature = std::array<uint8_t, SIGNATURE_BYTES>;

// Draws all its randomness from `rng`, in a fixed order.
SqiKeyPair keygen(detail::RandomSource& rng);

vesk_core::Result<SecretKey, ErrorKind> decode_secret_key(vesk_core::ByteSpan encoded);
vesk_core::Result<PublicKey, ErrorKind> decode_public_key(vesk_core::ByteSpan encoded);
vesk_core::Result<Signature, ErrorKind> decode_signature(vesk_core::ByteSpan encoded);
EncodedSignature encode_signature(const Signature& sig);

vesk_core::Result<Signature, ErrorKind> sign(const SecretKey& sk, vesk_core::ByteSpan message,
                                             detail::RandomSource& rng);
// Ok, or InvalidSignature.
vesk_core::Result<void, ErrorKind> verify(const PublicKey& pk, vesk_core::ByteSpan message,
                                          const Signature& sig);

}  // namespace vesk_sqisign::core
