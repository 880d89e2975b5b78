#include "vesk_isogeny_sign/sign.hpp"

#include <cstring>
#include <vector>

#include "vesk_isogeny_sign/commitment.hpp"
#include "vesk_isogeny_sign/drbg.hpp"
#include "vesk_isogeny_sign/ideal_isogeny.hpp"
#include "vesk_isogeny_sign/isogeny.hpp"
#include "vesk_isogeny_sign/keygen.hpp"
#include "vesk_isogeny_sign/norm_equation.hpp"
#include "vesk_isogeny_sign/response.hpp"

namespace vesk_isogeny_sign {

using namespace vesk_isogeny;

namespace {

constexpr int kExtraTorsion = 2;  // the chain's kernel comes with two levels above it

AffinePoint affine_of(const JacPoint& p) {
  if (fp2_is_zero(p.z)) return {fp2_zero(), fp2_zero(), true};
  Fp2 zi = fp2_inv(p.z), zi2 = fp2_sqr(zi);
  return {fp2_mul(p.x, zi2), fp2_mul(p.y, fp2_mul(zi2, zi)), false};
}

// An isomorphism between two Montgomery models y^2 = x^3 + a x^2 + x of one curve
// (j != 0, 1728), through the short Weierstrass forms X = x + a/3: (a4, b6) ->
// (w^4 a4, w^6 b6); either sign of w (an automorphism) serves.
struct ModelMap {
  Fp2 a_from, a_to, w2, w3;
  AffinePoint operator()(const AffinePoint& pt) const {
    if (pt.infinity) return pt;
    const Fp2 third = fp2_inv(fp2_from_u64(3));
    const Fp2 big_x = fp2_add(pt.x, fp2_mul(a_from, third));
    return {fp2_sub(fp2_mul(w2, big_x), fp2_mul(a_to, third)), fp2_mul(w3, pt.y), false};
  }
};
std::optional<ModelMap> model_map(const Fp2& a, const Fp2& a_to) {
  auto short_form = [](const Fp2& m) {
    const Fp2 a3 = fp2_mul(m, fp2_inv(fp2_from_u64(3)));
    const Fp2 a4 = fp2_sub(fp2_one(), fp2_mul(m, a3));
    const Fp2 b6 = fp2_sub(fp2_mul_small(fp2_mul(a3, fp2_sqr(a3)), 2), a3);
    return std::make_pair(a4, b6);
  };
  auto [a4, b6] = short_form(a);
  auto [a4t, b6t] = short_form(a_to);
  if (fp2_is_zero(a4) || fp2_is_zero(b6) || fp2_is_zero(a4t) || fp2_is_zero(b6t)) return std::nullopt;
  const Fp2 w2 = fp2_mul(fp2_mul(b6t, a4), fp2_inv(fp2_mul(b6, a4t)));
  Fp2 w3;
  if (!fp2_sqrt_checked(fp2_mul(w2, fp2_sqr(w2)), w3)) return std::nullopt;
  return ModelMap{a, a_to, w2, w3};
}

Scalar scalar_of(const mpz_class& v) {
  Scalar s{};
  size_t count = 0;
  mpz_export(s.data(), &count, -1, sizeof(s[0]), 0, 0, v.get_mpz_t());
  return s;
}

mpz_class mod_2e(const mpz_class& v, int e) {
  mpz_class r;
  mpz_fdiv_r_2exp(r.get_mpz_t(), v.get_mpz_t(), static_cast<mp_bitcnt_t>(e));
  return r;
}

// The left O0-ideal I cap J of norm N(I) N(J) for coprime norms.
std::optional<LeftIdeal> meet(const Algebra& alg, const LeftIdeal& i, const LeftIdeal& j) {
  mpz_class g;
  mpz_gcd(g.get_mpz_t(), i.norm.get_mpz_t(), j.norm.get_mpz_t());
  if (g != 1) return std::nullopt;
  auto both = left_ideal_of(alg, i.order, lattice_intersect(i.lattice, j.lattice));
  if (!both || both->norm != i.norm * j.norm) return std::nullopt;
  return both;
}

// One attempt; nullopt sends the caller to a fresh commitment, unless `mismatch` was set:
// the response's curve is not the challenge curve of the public key.
template <class Rng>
std::optional<Signature> try_sign(const Algebra& alg, const SecretKey& sk, const LeftIdeal& secret,
                                  vesk_core::ByteSpan message, Rng& rng, bool& mismatch) {
  auto com = commit(rng, 1);
  if (!com) return std::nullopt;
  Signature sig;
  if (!hash_to_challenge(sk.public_key.curve, com->isogeny.codomain, message, sig.challenge)) return std::nullopt;
  auto pulled = pulled_back_challenge_ideal(alg, sk, sig.challenge);
  if (!pulled) return std::nullopt;
  auto chall = challenge_ideal(alg, secret, *pulled);
  if (!chall) return std::nullopt;
  auto resp = sample_response(alg, *chall, com->ideal, rng);
  if (!resp) return std::nullopt;
  const int n = RESPONSE_LENGTH - resp->backtracking - resp->two_length;
  if (n < 2) return std::nullopt;
  sig.backtracking = static_cast<uint8_t>(resp->backtracking);
  sig.two_resp_length = static_cast<uint8_t>(resp->two_length);

  // sigma o phi_com and tau o phi_com on E0's basis.
  auto to_chall = ideal_to_isogeny(alg, resp->commitment_resp, rng);
  if (!to_chall) return std::nullopt;
  const mpz_class q = (mpz_class(1) << n) - resp->odd_degree;
  auto aux = random_ideal_of_norm(alg, q, rng);
  if (!aux) return std::nullopt;
  auto com_aux = meet(alg, com->ideal, *aux);
  if (!com_aux) return std::nullopt;
  auto to_aux = ideal_to_isogeny(alg, *com_aux, rng);
  if (!to_aux) return std::nullopt;

  // The challenge curve as the verifier walks it, and its canonical basis.
  auto pk_canon = canonical_basis(sk.public_key.curve, sk.public_key.hint);
  auto kc = challenge_kernel(sig.challenge, resp->backtracking);
  if (!pk_canon || !kc) return std::nullopt;
  std::vector<Point> none;
  auto e_chall = kernel_to_isogeny_2e(pk_canon->curve, pk_canon->basis, *kc, none);
  if (!e_chall) return std::nullopt;
  auto hint_chall = basis_hint(*e_chall);
  if (!hint_chall) return std::nullopt;
  auto chall_canon = canonical_basis(*e_chall, *hint_chall);
  const Curve& e_aux = to_aux->codomain;
  auto hint_aux = basis_hint(e_aux);
  if (!chall_canon || !hint_aux) return std::nullopt;
  auto aux_canon = canonical_basis(e_aux, *hint_aux);
  if (!aux_canon) return std::nullopt;

  // E_aux's canonical basis on tau(phi_com(P)), tau(phi_com(Q)); the same coordinates on
  // the sigma side give the chall points of the kernel.
  const AffineCurve ca{e_aux.A};
  const AffinePoint tp = affine_of(to_aux->p), tq = affine_of(to_aux->q);
  const AffinePoint aux_points[2] = {aux_canon->basis.p, aux_canon->basis.q};
  auto aux_coords = torsion_coordinates(ca, tp, tq, aux_points, kE0TorsionPower);
  if (!aux_coords) return std::nullopt;
  const auto* xp = &(*aux_coords)[0];
  const auto* xq = &(*aux_coords)[1];
  Curve e2 = to_chall->codomain;
  JacPoint kp = jac_combination(to_chall->p, xp->first, to_chall->q, xp->second, e2);
  JacPoint kq = jac_combination(to_chall->p, xq->first, to_chall->q, xq->second, e2);
  if (resp->two_length > 0) {
    // The response ends with a 2^r-isogeny eta: E_chall_2 -> E_chall, the kernel of
    // O0 conj(x) + O0 2^r carried by sigma o phi_com. The verifier walks its dual from
    // E_chall, which sends eta(K) to 2^r K: so the matrix reads eta of the kernel points.
    auto two_part = left_ideal(alg, maximal_order_o0(), alg.conj(resp->element), mpz_class(1) << resp->two_length);
    const auto& act = e0_action();
    if (!two_part || !act) return std::nullopt;
    auto k = ideal_to_kernel(*act, *two_part);
    if (!k) return std::nullopt;
    const TorsionBasis s_basis{affine_of(to_chall->p), affine_of(to_chall->q)};
    Point pts[3] = {jac_to_xz(kp), jac_to_xz(kq), jac_to_xz(jac_add(kp, jac_neg(kq), e2))};
    auto eta = kernel_to_isogeny_2e(AffineCurve{e2.A}, s_basis, *k, pts);
    if (!eta) return std::nullopt;
    e2 = *eta;
    if (!lift_basis(Basis{pts[0], pts[1], pts[2]}, e2, kp, kq)) return std::nullopt;
  }
  if (!fp2_equal(j_invariant(e2), j_invariant(curve_from_A(chall_canon->curve.a)))) {
    mismatch = true;
    return std::nullopt;
  }
  auto to_model = model_map(e2.A, chall_canon->curve.a);
  if (!to_model) return std::nullopt;
  const AffinePoint sp = (*to_model)(affine_of(kp));
  const AffinePoint sq = (*to_model)(affine_of(kq));
  const AffineCurve cc = chall_canon->curve;
  if (!on_curve(cc, sp) || !on_curve(cc, sq)) return std::nullopt;
  const AffinePoint kernel_points[2] = {sp, sq};
  auto kernel_coords = torsion_coordinates(cc, chall_canon->basis.p, chall_canon->basis.q, kernel_points,
                                           kE0TorsionPower);
  if (!kernel_coords) return std::nullopt;
  const auto* mp = &(*kernel_coords)[0];
  const auto* mq = &(*kernel_coords)[1];
  // The verifier maps P' = a00 P + a10 Q, Q' = a01 P + a11 Q at order 2^f.
  const int f = n + kExtraTorsion + resp->two_length;
  sig.mat[0][0] = scalar_of(mod_2e(mp->first, f));
  sig.mat[1][0] = scalar_of(mod_2e(mp->second, f));
  sig.mat[0][1] = scalar_of(mod_2e(mq->first, f));
  sig.mat[1][1] = scalar_of(mod_2e(mq->second, f));
  sig.aux_a = e_aux.A;
  sig.hint_aux = *hint_aux;
  sig.hint_chall = *hint_chall;
  return sig;
}

}  // namespace

SignatureBytes encode_signature(const Signature& sig) {
  SignatureBytes out{};
  uint8_t* p = out.data();
  fp2_encode(sig.aux_a, p);
  p += FP2_BYTES;
  *p++ = sig.backtracking;
  *p++ = sig.two_resp_length;
  auto put = [&](const Scalar& s) {
    for (size_t i = 0; i < MATRIX_ENTRY_BYTES; ++i) p[i] = static_cast<uint8_t>(s[i / 8] >> (8 * (i % 8)));
    p += MATRIX_ENTRY_BYTES;
  };
  put(sig.mat[0][0]);
  put(sig.mat[0][1]);
  put(sig.mat[1][0]);
  put(sig.mat[1][1]);
  put(sig.challenge);
  *p++ = sig.hint_aux;
  *p++ = sig.hint_chall;
  return out;
}

template <class Rng>
std::optional<SignatureBytes> sign(const SecretKey& sk, vesk_core::ByteSpan message, Rng& rng, int max_tries,
                                   int* attempts, bool* key_mismatch) {
  if (key_mismatch != nullptr) *key_mismatch = false;
  const Algebra alg(level5_prime());
  auto secret = secret_ideal(alg, sk);
  if (!secret) return std::nullopt;
  for (int t = 0; t < max_tries; ++t) {
    if (attempts != nullptr) *attempts = t + 1;
    bool mismatch = false;
    auto sig = try_sign(alg, sk, *secret, message, rng, mismatch);
    if (mismatch) {
      if (key_mismatch != nullptr) *key_mismatch = true;
      return std::nullopt;
    }
    if (!sig) continue;
    // Only the canonical one of the signature's equally valid forms leaves: where the
    // bytes must be unique (a block's id covers them) the others are refused.
    auto canonical = canonical_form(*sig);
    if (!canonical) continue;
    SignatureBytes bytes = encode_signature(*canonical);
    // What leaves is what the verifier accepts.
    auto decoded = decode_signature(bytes);
    if (decoded && verify(sk.public_key, *decoded, message)) return bytes;
  }
  return std::nullopt;
}

template std::optional<SignatureBytes> sign(const SecretKey&, vesk_core::ByteSpan, gmp_randclass&, int, int*, bool*);
template std::optional<SignatureBytes> sign(const SecretKey&, vesk_core::ByteSpan, DrbgRandom&, int, int*, bool*);

}  // namespace vesk_isogeny_sign
