// Curve arithmetic checked against independent facts: exact orders of the torsion
// basis, j-invariants of isomorphic models, degrees and kernels of isogeny chains,
// agreement of the x-only ladders with Jacobian arithmetic.
#include <gtest/gtest.h>

#include "kat.hpp"
#include "vesk_isogeny/curve.hpp"
#include "vesk_isogeny/verify.hpp"

namespace vesk_isogeny {
namespace {

const std::vector<testing::KatEntry>& kat() {
  static const auto entries = testing::load_kat(ORMEK_TEST_DIR "/data/sqisign-lvl5-kat.txt");
  return entries;
}

PublicKey kat_pk(size_t i) { return *decode_public_key(kat().at(i).pk); }

bool same_x(const Point& a, const Point& b) { return point_equal(a, b); }

TEST(Curve, HintBasesHaveFullOrderAndQLiesAboveZero) {
  for (size_t i : {0u, 1u, 2u}) {
    PublicKey pk = kat_pk(i);
    Curve e = pk.curve;
    Basis b;
    ASSERT_TRUE(basis_from_hint(b, e, pk.hint));
    EXPECT_TRUE(has_order_two_pow(b.p, e, TORSION_EVEN_POWER));
    EXPECT_TRUE(has_order_two_pow(b.q, e, TORSION_EVEN_POWER));
    EXPECT_TRUE(has_order_two_pow(b.pmq, e, TORSION_EVEN_POWER));
    EXPECT_FALSE(has_order_two_pow(b.p, e, TORSION_EVEN_POWER - 1));
    Fp2 a24 = curve_a24(e);
    Point q2 = xdbl_iter(b.q, TORSION_EVEN_POWER - 1, a24);
    EXPECT_TRUE(fp2_is_zero(q2.x)) << "Q is above (0, 0)";
    EXPECT_FALSE(fp2_is_zero(xdbl_iter(b.p, TORSION_EVEN_POWER - 1, a24).x));
    // Hint 0 (plus the squareness bit): the verifier searches from candidate 128 on and
    // still finds a full basis.
    Curve e3 = pk.curve;
    Basis far;
    ASSERT_TRUE(basis_from_hint(far, e3, pk.hint & 1));
    EXPECT_TRUE(has_order_two_pow(far.p, e3, TORSION_EVEN_POWER));
    EXPECT_TRUE(has_order_two_pow(far.q, e3, TORSION_EVEN_POWER));
    EXPECT_FALSE(point_equal(far.p, b.p));
    // A wrong hint bit for the squareness of A is refused, not followed off the curve.
    Curve e2 = pk.curve;
    EXPECT_FALSE(basis_from_hint(b, e2, pk.hint ^ 1));
  }
  // The curve A = 0 uses its published basis, whatever the hint.
  Curve e0 = curve_from_A(fp2_zero());
  Basis b0;
  ASSERT_TRUE(basis_from_hint(b0, e0, 0x55));
  EXPECT_TRUE(has_order_two_pow(b0.p, e0, TORSION_EVEN_POWER));
  EXPECT_TRUE(has_order_two_pow(b0.q, e0, TORSION_EVEN_POWER));
  EXPECT_TRUE(has_order_two_pow(b0.pmq, e0, TORSION_EVEN_POWER));
  EXPECT_TRUE(fp2_equal(j_invariant(e0), fp2_from_u64(1728)));
}

TEST(Curve, IsomorphicModelsShareTheirJInvariant) {
  for (size_t i : {0u, 3u}) {
    Curve e = kat_pk(i).curve;
    Fp2 j = j_invariant(e);
    // (A : C) and (lambda A : lambda C), and the twist-equivalent -A.
    Fp2 lambda{fp_from_u64(12345), fp_from_u64(678)};
    EXPECT_TRUE(fp2_equal(j, j_invariant({fp2_mul(e.A, lambda), lambda})));
    EXPECT_TRUE(fp2_equal(j, j_invariant(curve_from_A(fp2_neg(e.A)))));
    // Moving the 2-torsion point (alpha, 0) to the origin: x = X + alpha gives
    // y^2 = X^3 + (3 alpha + A) X^2 + B X with B = 3 alpha^2 + 2 A alpha + 1, a Montgomery
    // model with A' = (3 alpha + A) / sqrt(B).
    Fp2 disc, alpha, sb;
    ASSERT_TRUE(fp2_sqrt_checked(fp2_sub(fp2_sqr(e.A), fp2_from_u64(4)), disc));
    alpha = fp2_half(fp2_sub(disc, e.A));
    Fp2 b = fp2_add(fp2_add(fp2_mul_small(fp2_sqr(alpha), 3), fp2_dbl(fp2_mul(e.A, alpha))), fp2_one());
    ASSERT_TRUE(fp2_sqrt_checked(b, sb));
    Fp2 a2 = fp2_mul(fp2_add(fp2_mul_small(alpha, 3), e.A), fp2_inv(sb));
    EXPECT_FALSE(fp2_equal(a2, e.A));
    EXPECT_TRUE(fp2_equal(j, j_invariant(curve_from_A(a2))));
  }
}

TEST(Curve, ChainsHaveTheirDegreeAndKernel) {
  PublicKey pk = kat_pk(0);
  Curve e = pk.curve;
  Basis b;
  ASSERT_TRUE(basis_from_hint(b, e, pk.hint));
  const Fp2 a24 = curve_a24(e);
  for (int n : {1, 2, 3, 8, 33, 128}) {
    SCOPED_TRACE(n);
    Point k = xdbl_iter(b.p, TORSION_EVEN_POWER - n, a24);  // order 2^n
    Point qn = xdbl_iter(b.q, TORSION_EVEN_POWER - n, a24);
    Point pts[3] = {k, qn, b.p};
    Curve image = e;
    ASSERT_TRUE(isogeny_chain(image, k, n, pts));
    EXPECT_TRUE(point_is_zero(pts[0])) << "the kernel maps to zero";
    EXPECT_TRUE(has_order_two_pow(pts[1], image, n)) << "an independent point keeps its order";
    EXPECT_TRUE(has_order_two_pow(pts[2], image, TORSION_EVEN_POWER - n)) << "P loses exactly the kernel";
    EXPECT_FALSE(fp2_equal(j_invariant(image), j_invariant(e)));
    if (n <= 8) {
      // One 2-isogeny at a time reaches an isomorphic codomain.
      Curve image2 = e;
      Point pts2[1] = {qn};
      ASSERT_TRUE(isogeny_chain_small(image2, k, n, pts2));
      EXPECT_TRUE(fp2_equal(j_invariant(image), j_invariant(image2)));
      EXPECT_TRUE(has_order_two_pow(pts2[0], image2, n));
    }
  }
  // Refusals: a kernel of the wrong order, and a first step above (0, 0).
  Curve image = e;
  EXPECT_FALSE(isogeny_chain(image, xdbl_iter(b.p, TORSION_EVEN_POWER - 7, a24), 8, {}));
  image = e;
  EXPECT_FALSE(isogeny_chain(image, xdbl_iter(b.q, TORSION_EVEN_POWER - 8, a24), 8, {}));
}

TEST(Curve, LaddersAgreeWithJacobianArithmetic) {
  PublicKey pk = kat_pk(1);
  Curve e = pk.curve;
  Basis b;
  ASSERT_TRUE(basis_from_hint(b, e, pk.hint));
  const Fp2 a24 = curve_a24(e);
  JacPoint jp, jq;
  Curve en = e;
  ASSERT_TRUE(lift_basis(b, en, jp, jq));
  EXPECT_TRUE(same_x(jac_to_xz(jac_add(jp, jac_neg(jq), en)), b.pmq)) << "the lift keeps P - Q";
  EXPECT_TRUE(same_x(jac_to_xz(jac_dbl(jp, en)), xdbl(b.p, a24)));
  for (int n : {2, 5, 40}) EXPECT_TRUE(same_x(jac_to_xz(jac_dbl_iter(jq, n, en)), xdbl_iter(b.q, n, a24))) << n;
  const Scalar scalars[] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {0xdeadbeefcafef00dull, 0x1234, 0, 0},
                            {~0ull, ~0ull, ~0ull, 0x7fffffffffffffffull}};
  for (const Scalar& m : scalars) {
    // P + mQ by the three-point ladder and by Jacobian double-and-add.
    Point viaLadder;
    ASSERT_TRUE(ladder3pt(viaLadder, m, 256, b.p, b.q, b.pmq, a24));
    Point viaJac;
    const Scalar one{1, 0, 0, 0};
    ASSERT_TRUE(biscalar_mul(viaJac, one, m, 256, b, e));
    EXPECT_TRUE(same_x(viaLadder, viaJac));
    // m P by the Montgomery ladder.
    Point mp = xmul(b.p, m, 256, a24);
    Point mj;
    const Scalar zero{};
    ASSERT_TRUE(biscalar_mul(mj, m, zero, 256, b, e));
    EXPECT_TRUE(same_x(mp, mj));
  }
  EXPECT_TRUE(point_is_zero(xmul(b.p, Scalar{0, 0, 0, 0}, 256, a24)));
}

}  // namespace
}  // namespace vesk_isogeny
