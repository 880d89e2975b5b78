/*
 * Decodes public keys and signatures from fixed-length bytes and checks a signature by recomputing
 * the commitment curve it implies. Decoding refuses wrong lengths, non-canonical field elements
 * and a singular public curve; range checks on the signature's integers wait for verify. There the
 * public curve is carried along the challenge isogeny, then the response isogenies, and the curve
 * reached is hashed with the public curve and the message. The signature holds only if that hash
 * equals the challenge it carries.
 */
#include "vesk_isogeny/verify.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "vesk_isogeny/theta.hpp"

namespace vesk_isogeny {
namespace {

using vesk_core::ByteSpan;
using vesk_core::Err;

constexpr int kExtraTorsion = 2;  // the dimension-2 kernel carries two extra levels
constexpr int kHashIterations = 512;
constexpr int kChallengeBits = TORSION_EVEN_POWER - RESPONSE_LENGTH;  // 247

// Reads 32 little-endian bytes into four limbs, least significant first: bytes 01 02 followed by
// zeros give s[0] = 0x0201.
Scalar read_scalar(const uint8_t* p) {
  Scalar s{};
  for (int i = 0; i < 4; ++i)
    for (int b = 7; b >= 0; --b) s[i] = (s[i] << 8) | p[8 * i + b];
  return s;
}

// For bits = 70, limb 0 is free, limb 1 must vanish after a shift by 6, and limbs 2 and 3 must be
// zero. Testing bits <= lo first keeps the shift between 1 and 63.
bool scalar_below_pow2(const Scalar& s, int bits) {  // s < 2^bits, 0 <= bits <= 256
  for (int i = 0; i < 4; ++i) {
    int lo = 64 * i;
    if (bits <= lo) {
      if (s[i]) return false;
    } else if (bits < lo + 64) {
      if (s[i] >> (bits - lo)) return false;
    }
  }
  return true;
}

bool is_plus_minus_two(const Fp2& a) {
  Fp2 two = fp2_from_u64(2);
  return fp2_equal(a, two) || fp2_equal(a, fp2_neg(two));
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

const EVP_MD* shake256() {
  // Fetched once on first use and kept for the life of the process, so callers must not free it.
  // It is null if the fetch fails, which hash_to_challenge checks.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
  return md;
}

// Basis change on E_chall's canonical basis: R = a00 P + a10 Q, S = a01 P + a11 Q and
// R - S, all modulo 2^f.
bool apply_matrix(Basis& bas, const Curve& e, const Scalar (&m)[2][2], int f) {
  // The result goes to a separate basis because bas is still being read, and so bas stays
  // unchanged on failure.
  Basis out;
  if (!biscalar_mul_basis(out, m[0][0], m[1][0], m[0][1], m[1][1], f, bas, e)) return false;
  bas = out;
  return true;
}

// Doubling P, Q and P - Q alike keeps the third point the difference of the first two; each
// doubling lowers a point's order 2^k by one power.
Basis dbl_basis(const Basis& b, int n, const Curve& e) {
  Fp2 a24 = curve_a24(curve_normalized(e));
  return {xdbl_iter(b.p, n, a24), xdbl_iter(b.q, n, a24), xdbl_iter(b.pmq, n, a24)};
}

}  // namespace

const char* decode_error_text(DecodeError e) noexcept {
  switch (e) {
    case DecodeError::WrongLength: return "wrong length";
    case DecodeError::NonCanonicalField: return "field element not canonical";
    case DecodeError::SingularCurve: return "public curve is singular (A = +-2)";
  }
  return "unknown";
}

const char* verify_error_text(VerifyError e) noexcept {
  switch (e) {
    case VerifyError::MatrixEntryOutOfRange: return "basis-change matrix entry out of range";
    case VerifyError::ResponseTooLong: return "response longer than allowed";
    case VerifyError::ResponseLengthOne: return "dimension-2 response of length 1";
    case VerifyError::SingularPublicCurve: return "public curve is singular";
    case VerifyError::SingularAuxCurve: return "auxiliary curve is singular";
    case VerifyError::ChallengeIsogenyFailed: return "challenge isogeny failed";
    case VerifyError::BasisFailed: return "torsion basis failed";
    case VerifyError::ResponseIsogenyFailed: return "response isogeny failed";
    case VerifyError::NoSplitting: return "response does not reach a product of curves";
    case VerifyError::ChallengeMismatch: return "challenge mismatch";
    case VerifyError::HashUnavailable: return "SHAKE256 unavailable";
  }
  return "unknown";
}

vesk_core::Result<PublicKey, DecodeError> decode_public_key(ByteSpan bytes) {
  if (bytes.size() != PUBLIC_KEY_BYTES) return Err(DecodeError::WrongLength);
  PublicKey pk;
  Fp2 a;
  if (!fp2_decode(bytes.data(), a)) return Err(DecodeError::NonCanonicalField);
  if (is_plus_minus_two(a)) return Err(DecodeError::SingularCurve);
  pk.curve = curve_from_A(a);
  pk.hint = bytes[FP2_BYTES];
  return pk;
}

vesk_core::Result<Signature, DecodeError> decode_signature(ByteSpan bytes) {
  if (bytes.size() != SIGNATURE_BYTES) return Err(DecodeError::WrongLength);
  Signature s;
  const uint8_t* p = bytes.data();
  if (!fp2_decode(p, s.aux_a)) return Err(DecodeError::NonCanonicalField);
  p += FP2_BYTES;
  s.backtracking = *p++;
  s.two_resp_length = *p++;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      s.mat[i][j] = read_scalar(p);
      p += MATRIX_ENTRY_BYTES;
    }
  s.challenge = read_scalar(p);
  p += CHALLENGE_BYTES;
  s.hint_aux = *p++;
  s.hint_chall = *p++;
  return s;
}

// Hashing j-invariants instead of coefficients makes the result independent of which isomorphic
// model of the commitment curve the isogenies end on.
bool hash_to_challenge(const Curve& pk_curve, const Curve& commitment, ByteSpan message, Scalar& out) {
  uint8_t buf[2 * FP2_BYTES];
  fp2_encode(j_invariant(pk_curve), buf);
  fp2_encode(j_invariant(commitment), buf + FP2_BYTES);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const EVP_MD* md = shake256();
  if (!ctx || !md) return false;
  auto shake = [&](const uint8_t* a, size_t an, const uint8_t* b, size_t bn, uint8_t* o, size_t on) {
    return EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 && EVP_DigestUpdate(ctx.get(), a, an) == 1 &&
           (bn == 0 || EVP_DigestUpdate(ctx.get(), b, bn) == 1) && EVP_DigestFinalXOF(ctx.get(), o, on) == 1;
  };
  uint8_t h[64];
  if (!shake(buf, sizeof buf, message.data(), message.size(), h, sizeof h)) return false;
  // One call before this loop, 510 inside it and one after make kHashIterations = 512 in total.
  for (int i = 2; i < kHashIterations; ++i) {
    if (!shake(h, sizeof h, nullptr, 0, h, sizeof h)) return false;
  }
  uint8_t last[32] = {};
  if (!shake(h, sizeof h, nullptr, 0, last, (kChallengeBits + 7) / 8)) return false;
  // With 247 bits the last call writes 31 bytes, and the mask 0x7f clears the top bit of byte 30.
  // Byte 31 stays zero, so read_scalar sees a value below 2^247.
  last[kChallengeBits / 8] &= (uint8_t)((1u << (kChallengeBits % 8)) - 1);
  out = read_scalar(last);
  return true;
}

vesk_core::Result<void, VerifyError> verify(const PublicKey& pk, const Signature& sig, ByteSpan message) {
  // Matrix entries are canonical residues modulo 2^(response length + 2 - backtracking).
  const int bound = RESPONSE_LENGTH + kExtraTorsion - (int)sig.backtracking;
  // An entry plus the modulus would act the same on the points, so refusing it leaves one encoding
  // per residue.
  for (const auto& row : sig.mat)
    for (const auto& entry : row)
      if (bound < 0 || !scalar_below_pow2(entry, bound)) return Err(VerifyError::MatrixEntryOutOfRange);

  const int pow_dim2 = RESPONSE_LENGTH - (int)sig.two_resp_length - (int)sig.backtracking;
  // Past this check backtracking is at most RESPONSE_LENGTH, so the doubling counts and chain
  // lengths below cannot go negative.
  if (pow_dim2 < 0) return Err(VerifyError::ResponseTooLong);
  // The dimension-2 isogeny embeds one of odd degree, so it is never of length 1.
  if (pow_dim2 == 1) return Err(VerifyError::ResponseLengthOne);
  // Repeated here because a PublicKey need not have come from decode_public_key.
  if (is_plus_minus_two(pk.curve.A) || !curve_is_valid(pk.curve)) return Err(VerifyError::SingularPublicCurve);
  if (is_plus_minus_two(sig.aux_a)) return Err(VerifyError::SingularAuxCurve);
  Curve e_aux = curve_from_A(sig.aux_a);

  // Challenge: the 2^(500 - backtracking)-isogeny with kernel P + [chall] Q.
  Curve e_chall = pk.curve;
  {
    Basis b;
    if (!basis_from_hint(b, e_chall, pk.hint)) return Err(VerifyError::BasisFailed);
    Point k;
    if (!ladder3pt(k, sig.challenge, 256, b.p, b.q, b.pmq, curve_a24(e_chall)))
      return Err(VerifyError::ChallengeIsogenyFailed);
    // P + [chall] Q has order 2^500; these doublings bring it down to the exact length of the
    // chain that follows, which replaces e_chall by its codomain.
    k = xdbl_iter(k, sig.backtracking, curve_a24(e_chall));
    if (!isogeny_chain(e_chall, k, TORSION_EVEN_POWER - sig.backtracking, {}))
      return Err(VerifyError::ChallengeIsogenyFailed);
  }

  // Canonical bases of the challenge and auxiliary curves, cut to the orders needed.
  Basis b_chall, b_aux;
  if (!basis_from_hint(b_chall, e_chall, sig.hint_chall)) return Err(VerifyError::BasisFailed);
  // Equals the bound on the matrix entries. With backtracking 3 and two_resp_length 5, pow_dim2 is
  // 245 and f_chall is 252, so the challenge basis is doubled 248 times and the auxiliary one 253
  // times.
  const int f_chall = pow_dim2 + kExtraTorsion + sig.two_resp_length;
  b_chall = dbl_basis(b_chall, TORSION_EVEN_POWER - f_chall, e_chall);
  if (!basis_from_hint(b_aux, e_aux, sig.hint_aux)) return Err(VerifyError::BasisFailed);
  b_aux = dbl_basis(b_aux, TORSION_EVEN_POWER - pow_dim2 - kExtraTorsion, e_aux);
  if (!apply_matrix(b_chall, e_chall, sig.mat, f_chall)) return Err(VerifyError::BasisFailed);

  // A short 2^r-isogeny first when the response has a two-power part.
  if (sig.two_resp_length > 0) {
    // R = m00 P + m10 Q keeps full order exactly when m00 or m10 is odd; otherwise the kernel is
    // taken from S.
    bool p_side = (sig.mat[0][0][0] & 1) || (sig.mat[1][0][0] & 1);
    Point ker = p_side ? b_chall.p : b_chall.q;
    ker = xdbl_iter(ker, pow_dim2 + kExtraTorsion, curve_a24(curve_normalized(e_chall)));
    Point pts[3] = {b_chall.p, b_chall.q, b_chall.pmq};
    if (!isogeny_chain_small(e_chall, ker, sig.two_resp_length, pts))
      return Err(VerifyError::ResponseIsogenyFailed);
    b_chall = {pts[0], pts[1], pts[2]};
  }

  // The commitment curve: one factor of the codomain of the (2^n, 2^n)-isogeny with
  // kernel the graph of the two bases.
  Curve e_com;
  // Without a dimension-2 part the curve already reached is the commitment, and the basis left
  // over must be exactly the 4-torsion.
  if (pow_dim2 == 0) {
    if (!basis_is_four_torsion(b_chall, e_chall)) return Err(VerifyError::ResponseIsogenyFailed);
    e_com = e_chall;
  } else {
    Curve other;
    if (!theta_chain_codomain(pow_dim2, e_chall, b_chall, e_aux, b_aux, e_com, other))
      return Err(VerifyError::NoSplitting);
  }

  Scalar expected;
  if (!hash_to_challenge(pk.curve, e_com, message, expected)) return Err(VerifyError::HashUnavailable);
  // Comparing all 256 bits also refuses a challenge of 2^247 or more, which has no range check of
  // its own.
  if (expected != sig.challenge) return Err(VerifyError::ChallengeMismatch);
  return {};
}

}  // namespace vesk_isogeny
