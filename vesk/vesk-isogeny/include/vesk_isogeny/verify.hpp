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
// and its negation, for instance, both verify): `verify` keeps the published verdict,
// and where signature bytes must be unique callers also demand `is_canonical`.
//
// Pure functions of their inputs; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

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

// The canonical form of a signature, the one the signer emits. A valid signature has
// others that verify alike: with f = 255 - backtracking, r the two-isogeny length and
// e = f - r - 2, the columns R = (a00, a10), S = (a01, a11) of the matrix M may become
// (R, S) U for any U = I + 2^e D with D's entries even but the one that scales R, and M
// may become -M (the sweep in vesk-sqisign's tests lists them). The canonical form takes
// R modulo 2^e <R> + 2^(e+1) <R, S> and S modulo 2^(e+1) <R, S> (lattices of Z^2 that
// contain 2^f Z^2; each coset named by its least first and then second coordinate), and
// of M and -M the one whose entries a00, a01, a10, a11 come first. An auxiliary curve
// with A = 0 ignores the hint: there the canonical hint is 3, the signer's. Nullopt when
// the lengths leave no room (e < 1: never a valid signature). Pure arithmetic, no curve.
std::optional<Signature> canonical_form(const Signature& sig);
// True when `sig` is its own canonical form.
bool is_canonical(const Signature& sig);

// Ok when `sig` is a valid signature of `message` under `pk`.
vesk_core::Result<void, VerifyError> verify(const PublicKey& pk, const Signature& sig, vesk_core::ByteSpan message);

// The challenge scalar: SHAKE256 over the j-invariants of the public and commitment
// curves and the message, iterated; 247 bits. False when OpenSSL fails.
bool hash_to_challenge(const Curve& pk_curve, const Curve& commitment, vesk_core::ByteSpan message, Scalar& out);

}  // namespace vesk_isogeny
