#include "vesk_isogeny_sign/keygen.hpp"

#include "vesk_isogeny_sign/drbg.hpp"
#include "vesk_isogeny_sign/ideal_isogeny.hpp"
#include "vesk_isogeny_sign/isogeny.hpp"
#include "vesk_isogeny_sign/norm_equation.hpp"

namespace vesk_isogeny_sign {

using namespace vesk_isogeny;

namespace {

constexpr int kIdealAttempts = 1000;

AffinePoint affine_of(const JacPoint& p) {
  if (fp2_is_zero(p.z)) return {fp2_zero(), fp2_zero(), true};
  Fp2 zi = fp2_inv(p.z), zi2 = fp2_sqr(zi);
  return {fp2_mul(p.x, zi2), fp2_mul(p.y, fp2_mul(zi2, zi)), false};
}

// A random left O0-ideal O0 alpha + O0 n with its generator alpha in O0 (as
// random_ideal_of_norm draws it: an element of norm n m, m coprime to n).
template <class Rng>
std::optional<std::pair<LeftIdeal, Quat>> ideal_with_generator(const Algebra& alg, const mpz_class& n, Rng& rng) {
  const Lattice o0 = maximal_order_o0();
  for (int a = 0; a < kIdealAttempts; ++a) {
    mpz_class m = rng.get_z_bits(kSecretNormBits) | 1, g;
    mpz_gcd(g.get_mpz_t(), m.get_mpz_t(), n.get_mpz_t());
    if (g != 1) continue;
    auto gamma = represent_integer(alg, n * m, rng, 50);
    if (!gamma) continue;
    auto ideal = left_ideal(alg, o0, *gamma, n);
    if (ideal && ideal->norm == n) return std::make_pair(std::move(*ideal), *gamma);
  }
  return std::nullopt;
}

// Coordinates on 1, i, j, k: alpha itself, or 2 alpha when it has halves (O0 (2 alpha) +
// O0 n is the same ideal for odd n: alpha = (n + 1)/2 (2 alpha) - n alpha).
std::optional<Coords> integral_generator(const Algebra& alg, const Quat& alpha) {
  Quat a = alpha.den == 1 ? alpha : alg.scale(alpha, 2);
  if (a.den != 1) return std::nullopt;
  return a.c;
}

}  // namespace

std::optional<uint8_t> basis_hint(const Curve& e) {
  const Curve n = curve_normalized(e);
  const uint8_t square = fp2_is_square(n.A) ? 1 : 0;
  for (unsigned k = 1; k < 128; ++k) {
    Basis b;
    Curve c = n;
    uint8_t h = static_cast<uint8_t>(k << 1 | square);
    // basis_from_hint refuses a candidate off the curve or with a square abscissa.
    if (basis_from_hint(b, c, h)) return h;
  }
  Basis b;
  Curve c = n;
  if (basis_from_hint(b, c, square)) return square;
  return std::nullopt;
}

namespace {

// X = P_0 and Y = P_0 - Q_0 of E0's canonical basis written on our basis of E0[2^500]:
// two 2^500 pairings and discrete logarithms each, made once.
struct CanonicalOnOurs {
  std::pair<mpz_class, mpz_class> x, y;
};
const std::optional<CanonicalOnOurs>& canonical_on_ours() {
  static const std::optional<CanonicalOnOurs> c = []() -> std::optional<CanonicalOnOurs> {
    auto canon0 = canonical_basis(curve_from_A(fp2_zero()), 0);
    const TorsionBasis* ours = e0_basis();
    if (!canon0 || ours == nullptr) return std::nullopt;
    const AffineCurve e0 = e0_curve();
    const AffinePoint y0 = affine_add(e0, canon0->basis.p, affine_neg(canon0->basis.q));
    auto x = torsion_coordinates(e0, ours->p, ours->q, canon0->basis.p, kE0TorsionPower);
    auto y = torsion_coordinates(e0, ours->p, ours->q, y0, kE0TorsionPower);
    if (!x || !y) return std::nullopt;
    return CanonicalOnOurs{*x, *y};
  }();
  return c;
}

}  // namespace

template <class Rng>
std::optional<SecretKey> generate_secret_key(Rng& rng, int max_tries) {
  const Algebra alg(level5_prime());
  const auto& canon = canonical_on_ours();
  if (!canon) return std::nullopt;
  const auto& x_on = canon->x;
  const auto& y_on = canon->y;
  const mpz_class top = mpz_class(1) << (kSecretNormBits - 1);

  for (int t = 0; t < max_tries; ++t) {
    mpz_class n = rng.get_z_bits(kSecretNormBits - 1) | top;
    mpz_nextprime(n.get_mpz_t(), n.get_mpz_t());
    auto drawn = ideal_with_generator(alg, n, rng);
    if (!drawn) continue;
    auto generator = integral_generator(alg, drawn->second);
    if (!generator) continue;
    auto phi = ideal_to_isogeny(alg, drawn->first, rng);
    if (!phi) continue;
    const Curve& ea = phi->codomain;  // normalized
    auto hint = basis_hint(ea);
    if (!hint) continue;
    auto ta = canonical_basis(ea, *hint);
    if (!ta) continue;
    const AffineCurve ca{ea.A};
    const AffinePoint x = affine_of(jac_combination(phi->p, x_on.first, phi->q, x_on.second, ea));
    const AffinePoint y = affine_of(jac_combination(phi->p, y_on.first, phi->q, y_on.second, ea));
    const AffinePoint targets[2] = {ta->basis.p, ta->basis.q};
    auto coords = torsion_coordinates(ca, x, y, targets, kE0TorsionPower);
    if (!coords) continue;
    const auto* pa = &(*coords)[0];
    const auto* qa = &(*coords)[1];

    SecretKey sk;
    sk.norm = n;
    sk.generator = *generator;
    sk.basis_change = {pa->first, qa->first, pa->second, qa->second};
    sk.public_key.curve = ea;
    sk.public_key.hint = *hint;
    fp2_encode(ea.A, sk.public_key_bytes.data());
    sk.public_key_bytes[FP2_BYTES] = *hint;
    return sk;
  }
  return std::nullopt;
}

template std::optional<SecretKey> generate_secret_key(gmp_randclass&, int);
template std::optional<SecretKey> generate_secret_key(DrbgRandom&, int);

}  // namespace vesk_isogeny_sign
