// Ideals of any norm as isogenies through the two-dimensional chain, checked against
// what does not come from that chain: the dimension-one 2^e path (same codomain, the
// ideal's kernel killed), a 3-isogeny by Velu's formula after it, and the degree read off
// Weil pairings of the images.
#include "vesk_isogeny_sign/ideal_isogeny.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "vesk_isogeny_sign/isogeny.hpp"
#include "vesk_isogeny_sign/kernel.hpp"
#include "vesk_isogeny_sign/norm_equation.hpp"

using namespace vesk_isogeny_sign;
using namespace vesk_isogeny;

namespace {

const Algebra& alg() {
  static const Algebra a(level5_prime());
  return a;
}

JacPoint jac_of(const AffinePoint& p) {
  if (p.infinity) return {fp2_one(), fp2_one(), fp2_zero()};
  return {p.x, p.y, fp2_one()};
}
const Curve kE0 = curve_from_A(fp2_zero());

// e_{2^500}(phi P, phi Q) = e_{2^500}(P, Q)^deg on E0's fixed basis.
bool pairs_as_degree(const IsogenyImages& phi, const mpz_class& degree) {
  const TorsionBasis* b = e0_basis();
  auto before = pairing_at_level(kE0, jac_of(b->p), jac_of(b->q), kE0TorsionPower);
  auto after = pairing_at_level(phi.codomain, phi.p, phi.q, kE0TorsionPower);
  if (!before || !after) return false;
  return fp2_equal(*after, fp2_pow(*before, degree));
}

TEST(FixedDegreeIsogeny, HasTheAskedDegree) {
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(11);
  // Small, middle and near the top of the range.
  const std::vector<mpz_class> degrees = {(mpz_class(1) << 16) + 1, (mpz_class(1) << 247) + 12345,
                                          (mpz_class(1) << 498) - (mpz_class(1) << 17) + 1};
  for (const mpz_class& u : degrees) {
    SCOPED_TRACE(u.get_str());
    auto phi = fixed_degree_isogeny(alg(), u, rng);
    ASSERT_TRUE(phi);
    EXPECT_TRUE(pairs_as_degree(*phi, u));
    EXPECT_FALSE(pairs_as_degree(*phi, u + 2));
  }
}

TEST(FixedDegreeIsogeny, RefusesDegreesOutOfRange) {
  gmp_randclass rng(gmp_randinit_default);
  const mpz_class top = mpz_class(1) << kKaniLength;
  // Zero, negative, even, below 2^16, at or above 2^498 - 2^16.
  const std::vector<mpz_class> degrees = {0, -7, mpz_class(1) << 20, 65535, top - 1, top + 1,
                                          top - (mpz_class(1) << 16) + 1};
  for (const mpz_class& u : degrees) {
    SCOPED_TRACE(u.get_str());
    EXPECT_FALSE(fixed_degree_isogeny(alg(), u, rng));
  }
}

// A cyclic kernel of order 2^e and its ideal.
struct TwoPowerIdeal {
  KernelCoords kernel;
  LeftIdeal ideal;
};
std::optional<TwoPowerIdeal> two_power_ideal(int e, const mpz_class& y) {
  auto k = kernel_coords(1, y, e);
  if (!k) return std::nullopt;
  auto ideal = kernel_to_ideal(alg(), *e0_action(), *k);
  if (!ideal) return std::nullopt;
  return TwoPowerIdeal{*k, *ideal};
}

// x phi(P_e) + y phi(Q_e), P_e = 2^(500 - e) P.
JacPoint image_of_kernel_point(const IsogenyImages& phi, const KernelCoords& k) {
  const mpz_class down = mpz_class(1) << (kE0TorsionPower - k.e);
  return jac_combination(phi.p, k.x * down, phi.q, k.y * down, phi.codomain);
}

class TwoPowerNorm : public ::testing::TestWithParam<int> {};

TEST_P(TwoPowerNorm, AgreesWithTheDimensionOnePath) {
  const int e = GetParam();
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(e);
  auto t = two_power_ideal(e, rng.get_z_bits(e));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->ideal.norm, mpz_class(1) << e);
  auto one = ideal_to_isogeny_2e(*e0_action(), *e0_basis(), t->ideal, {});
  ASSERT_TRUE(one);
  auto two = ideal_to_isogeny(alg(), t->ideal, rng);
  ASSERT_TRUE(two);
  EXPECT_TRUE(fp2_equal(j_invariant(*one), j_invariant(two->codomain)));
  // The kernel dies, a point outside it does not.
  EXPECT_TRUE(fp2_is_zero(image_of_kernel_point(*two, t->kernel).z));
  KernelCoords other = t->kernel;
  other.y += 1;
  EXPECT_FALSE(fp2_is_zero(image_of_kernel_point(*two, other).z));
}

INSTANTIATE_TEST_SUITE_P(Lengths, TwoPowerNorm, ::testing::Values(256, 400));

// A point of order 3 on E0 (p + 1 = 27 * 2^500): 9 * 2^500 times a point.
AffinePoint three_torsion_point(uint64_t start) {
  AffineCurve e0 = e0_curve();
  const mpz_class cofactor = mpz_class(9) << kE0TorsionPower;
  for (uint64_t x = start; x < start + 200; ++x) {
    Fp2 xx = fp2_add(fp2_from_u64(x), Fp2{fp_zero(), fp_one()});
    Fp2 y;
    if (!fp2_sqrt_checked(fp2_mul(xx, fp2_add(fp2_sqr(xx), fp2_one())), y)) continue;
    AffinePoint k = affine_mul(e0, {xx, y}, cofactor);
    if (!k.infinity) return k;
  }
  return {fp2_zero(), fp2_zero(), true};
}

// The norm-3 ideal O0 (1 + j) + 3 O0 kills T exactly when T + Frobenius(T) = 0.
std::optional<AffinePoint> kernel_of_one_plus_j() {
  AffineCurve e0 = e0_curve();
  AffinePoint t1 = three_torsion_point(2), t2 = three_torsion_point(50);
  if (t1.infinity || t2.infinity) return std::nullopt;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      AffinePoint t = affine_add(e0, affine_mul(e0, t1, a), affine_mul(e0, t2, b));
      if (t.infinity) continue;
      if (affine_add(e0, t, e0_apply_frobenius(t)).infinity) return t;
    }
  return std::nullopt;
}

// Velu in Montgomery form for kernel <(k, .)>: A' = (A k - 6 k^2 + 6) k.
Fp2 three_isogeny_codomain(const Fp2& a, const Fp2& k) {
  return fp2_mul(fp2_add(fp2_sub(fp2_mul(a, k), fp2_mul_small(fp2_sqr(k), 6)), fp2_from_u64(6)), k);
}

// I = I_(2^e) cap (O0 (1 + j) + 3 O0): the 2^e-isogeny, then the 3-isogeny through the
// image of the norm-3 kernel.
TEST(OddTimesTwoPowerNorm, IsTheTwoPowerIsogenyThenVelu) {
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(3);
  const int e = 300;
  auto t = two_power_ideal(e, rng.get_z_bits(e));
  ASSERT_TRUE(t);
  auto i3 = left_ideal(alg(), maximal_order_o0(), Quat::of(1, 0, 1, 0), 3);
  ASSERT_TRUE(i3);
  ASSERT_EQ(i3->norm, 3);
  auto both = left_ideal_of(alg(), maximal_order_o0(), lattice_intersect(t->ideal.lattice, i3->lattice));
  ASSERT_TRUE(both);
  ASSERT_EQ(both->norm, mpz_class(3) << e);

  auto k3 = kernel_of_one_plus_j();
  ASSERT_TRUE(k3);
  std::vector<Point> pushed = {Point{k3->x, fp2_one()}};
  auto two_part = ideal_to_isogeny_2e(*e0_action(), *e0_basis(), t->ideal, pushed);
  ASSERT_TRUE(two_part);
  const Fp2 a = fp2_mul(two_part->A, fp2_inv(two_part->C));
  const Fp2 k = fp2_mul(pushed[0].x, fp2_inv(pushed[0].z));
  const Fp2 expected_j = j_invariant(curve_from_A(three_isogeny_codomain(a, k)));

  auto phi = ideal_to_isogeny(alg(), *both, rng);
  ASSERT_TRUE(phi);
  EXPECT_TRUE(fp2_equal(j_invariant(phi->codomain), expected_j));
  EXPECT_FALSE(fp2_equal(j_invariant(phi->codomain), j_invariant(*two_part)));
  EXPECT_TRUE(fp2_is_zero(image_of_kernel_point(*phi, t->kernel).z));
}

TEST(PrimeNorm, HasTheNormAsDegree) {
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(5);
  // Below and at sqrt(p) (a search for u and v can run out for some ideal classes: the
  // seeds here are ones where it does not).
  for (int bits : {200, 256}) {
    SCOPED_TRACE(bits);
    mpz_class n = mpz_class(1) << bits;
    mpz_nextprime(n.get_mpz_t(), n.get_mpz_t());
    auto ideal = random_ideal_of_norm(alg(), n, rng);
    ASSERT_TRUE(ideal);
    auto phi = ideal_to_isogeny(alg(), *ideal, rng);
    ASSERT_TRUE(phi);
    EXPECT_TRUE(pairs_as_degree(*phi, n));
  }
}

TEST(IdealToIsogeny, RefusesIdealsOfAnotherOrder) {
  gmp_randclass rng(gmp_randinit_default);
  auto t = two_power_ideal(256, 5);
  ASSERT_TRUE(t);
  LeftIdeal moved = t->ideal;
  moved.order = right_order(alg(), t->ideal);
  ASSERT_FALSE(moved.order == maximal_order_o0());
  EXPECT_FALSE(ideal_to_isogeny(alg(), moved, rng));
}

TEST(IdealToIsogeny, GivesUpWhenThePairBudgetIsSpent) {
  gmp_randclass rng(gmp_randinit_default);
  auto t = two_power_ideal(256, 5);
  ASSERT_TRUE(t);
  EXPECT_FALSE(ideal_to_isogeny(alg(), t->ideal, rng, 0));
}

}  // namespace

namespace {

// Double-and-add on the Montgomery model with jac_dbl and jac_add, the chains the faster
// ones must reproduce coordinate for coordinate (callers read projective coordinates).
JacPoint montgomery_mul(const JacPoint& r, const mpz_class& k, const Curve& e) {
  const mpz_class m = abs(k);
  JacPoint acc{fp2_one(), fp2_one(), fp2_zero()};
  for (long bit = static_cast<long>(mpz_sizeinbase(m.get_mpz_t(), 2)) - 1; bit >= 0 && m != 0; --bit) {
    acc = jac_dbl(acc, e);
    if (mpz_tstbit(m.get_mpz_t(), static_cast<mp_bitcnt_t>(bit))) acc = jac_add(acc, r, e);
  }
  return k < 0 ? jac_neg(acc) : acc;
}
JacPoint montgomery_combination(const JacPoint& r, const mpz_class& x, const JacPoint& s, const mpz_class& y,
                                const Curve& e) {
  const mpz_class a = abs(x), b = abs(y);
  const JacPoint rr = x < 0 ? jac_neg(r) : r, ss = y < 0 ? jac_neg(s) : s;
  const JacPoint both = jac_add(rr, ss, e);
  const long bits = static_cast<long>(std::max(mpz_sizeinbase(a.get_mpz_t(), 2), mpz_sizeinbase(b.get_mpz_t(), 2)));
  JacPoint acc{fp2_one(), fp2_one(), fp2_zero()};
  for (long bit = bits - 1; bit >= 0; --bit) {
    acc = jac_dbl(acc, e);
    const bool in_a = mpz_tstbit(a.get_mpz_t(), static_cast<mp_bitcnt_t>(bit)) != 0;
    const bool in_b = mpz_tstbit(b.get_mpz_t(), static_cast<mp_bitcnt_t>(bit)) != 0;
    if (in_a && in_b) acc = jac_add(acc, both, e);
    else if (in_a) acc = jac_add(acc, rr, e);
    else if (in_b) acc = jac_add(acc, ss, e);
  }
  return acc;
}
bool same_coordinates(const JacPoint& a, const JacPoint& b) {
  return fp2_equal(a.x, b.x) && fp2_equal(a.y, b.y) && fp2_equal(a.z, b.z);
}

}  // namespace

// On a curve with A != 0 (so the Weierstrass shift is not trivial), for random and edge
// scalars, a random point, the 2-torsion point (0, 0) (its double is infinity with X and Y
// of the doubling), P with -P (r + s at infinity) and with itself (r + s a doubling), and
// infinity: the same X, Y and Z as the Montgomery chains.
TEST(JacChains, GiveTheMontgomeryChainsCoordinates) {
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(5);
  Curve e{};
  JacPoint p{};
  for (uint64_t n = 1;; ++n) {
    e = Curve{Fp2{fp_from_u64(1000 + n), fp_from_u64(7 * n)}, fp2_one()};
    const Fp2 x{fp_from_u64(3 * n), fp_from_u64(n + 11)};
    const Fp2 rhs = fp2_mul(x, fp2_add(fp2_mul(x, fp2_add(x, e.A)), fp2_one()));
    Fp2 y;
    if (!fp2_sqrt_checked(rhs, y)) continue;
    p = {x, y, fp2_one()};
    break;
  }
  const JacPoint q = jac_dbl(jac_add(p, jac_dbl(p, e), e), e);  // 6P, with Z != 1
  const JacPoint two_torsion{fp2_zero(), fp2_zero(), fp2_one()};
  const JacPoint infinity{fp2_one(), fp2_one(), fp2_zero()};
  const mpz_class big = rng.get_z_bits(500), big2 = rng.get_z_bits(500);
  const mpz_class scalars[] = {big, -big2, 0, 1, 2, 3, -3, mpz_class(1) << 500, (mpz_class(1) << 500) + 1};
  const JacPoint bases[] = {p, q, two_torsion, infinity};
  for (const JacPoint& r : bases)
    for (const mpz_class& k : scalars) EXPECT_TRUE(same_coordinates(jac_mul(r, k, e), montgomery_mul(r, k, e)));
  const std::pair<JacPoint, JacPoint> pairs[] = {
      {p, q}, {p, jac_neg(p)}, {q, q}, {p, two_torsion}, {two_torsion, two_torsion}, {infinity, q}, {p, infinity}};
  for (const auto& [r, s] : pairs)
    for (const mpz_class& x : scalars)
      for (const mpz_class& y : {big2, mpz_class(0), mpz_class(1), mpz_class(-1), mpz_class(2)})
        EXPECT_TRUE(same_coordinates(jac_combination(r, x, s, y, e), montgomery_combination(r, x, s, y, e)));
}
