// SQIsign (round 2, NIST level V) public keys, signatures and verification.
//
// Byte layouts (all integers little-endian):
//   public key (129): A of the public curve (Fp2: re 64 | im 64) | basis hint (1)
//   signature (292):  A of the auxiliary curve (128) | backtracking (1) |
//                     two-isogeny response length (1) | basis-change matrix a00, a01,
//                     a10, a11 (4 x 32) | challenge scalar (32) | aux basis hint (1) |
//                     challenge basis hint (1)
//
// Decoding is strict: a field element must be the canonical encoding (< p) and the
// public curve must be non-singular (A != +-2). Signatures are malleable (a matrix
// and its negation, for instance, both verify): never treat signature bytes as unique.
//
// Pure functions of their inputs; thread-safe.
#pragma once

#include <array>
#include <cstdint>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"
#include "vesk_isogeny/curve.hpp"

namespace vesk_isogeny {

inline constexpr size_t PUBLIC_KEY_BYTES = 129;
inline constexpr size_t SIGNATURE_BYTES = 292;
inline constexpr int RESPONSE_LENGTH = 253;  // bits of the response isogeny degree
inline constexpr size_t MATRIX_ENTRY_BYTES = 32;
inline constexpr size_t CHALLENGE_BYTES = 32;

using Scalar = std::array<uint64_t, 4>;  // 256 bits, little-endian limbs

struct PublicKey {
  Curve curve;  // normalized (C = 1)
  uint8_t hint = 0;
};

struct Signature {
  Fp2 aux_a;
  uint8_t backtracking = 0;
  uint8_t two_resp_length = 0;
  Scalar mat[2][2];  // [row][column]: a00, a01 / a10, a11
  Scalar challenge;
  uint8_t hint_aux = 0;
  uint8_t hint_chall = 0;
};

enum class DecodeError { WrongLength, NonCanonicalField, SingularCurve };
const char* decode_error_text(DecodeError e) noexcept;

// Why a well-formed signature was refused.
enum class VerifyError {
  MatrixEntryOutOfRange,
  ResponseTooLong,
  ResponseLengthOne,
  SingularPublicCurve,
  SingularAuxCurve,
  ChallengeIsogenyFailed,
  BasisFailed,
  ResponseIsogenyFailed,
  NoSplitting,
  ChallengeMismatch,
  HashUnavailable,  // OpenSSL could not run SHAKE256
};
const char* verify_error_text(VerifyError e) noexcept;

vesk_core::Result<PublicKey, DecodeError> decode_public_key(vesk_core::ByteSpan bytes);
vesk_core::Result<Signature, DecodeError> decode_signature(vesk_core::ByteSpan bytes);

// Ok when `sig` is a valid signature of `message` under `pk`.
vesk_core::Result<void, VerifyError> verify(const PublicKey& pk, const Signature& sig, vesk_core::ByteSpan message);

// The challenge scalar: SHAKE256 over the j-invariants of the public and commitment
// curves and the message, iterated; 247 bits. False when OpenSSL fails.
bool hash_to_challenge(const Curve& pk_curve, const Curve& commitment, vesk_core::ByteSpan message, Scalar& out);

}  // namespace vesk_isogeny
