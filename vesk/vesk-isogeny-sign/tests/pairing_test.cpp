#include "vesk_isogeny_sign/pairing.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace vesk_isogeny_sign;
using namespace vesk_isogeny;

namespace {

constexpr int kE = 500;

struct Torsion : ::testing::Test {
  AffineCurve e0{fp2_zero()};  // y^2 = x^3 + x
  std::mt19937_64 rng{17};
  gmp_randclass zrng{gmp_randinit_default};

  // A point of order exactly 2^500: 27 times a random point, retried until it is.
  AffinePoint full_order_point() {
    for (int tries = 0; tries < 100; ++tries) {
      Fp2 x{fp_from_u64(rng()), fp_from_u64(rng())};
      Fp2 y2 = fp2_add(fp2_mul(fp2_sqr(x), x), x);
      Fp2 y;
      if (!fp2_sqrt_checked(y2, y)) continue;
      AffinePoint p = affine_mul(e0, {x, y, false}, mpz_class(27));
      AffinePoint half = affine_mul(e0, p, mpz_class(1) << (kE - 1));
      if (half.infinity) continue;
      EXPECT_TRUE(affine_mul(e0, half, mpz_class(2)).infinity);
      return p;
    }
    ADD_FAILURE() << "no point of order 2^500";
    return {};
  }
  static bool has_order(const Fp2& z, int e) {
    Fp2 t = z;
    for (int n = 0; n < e - 1; ++n) t = fp2_sqr(t);
    return fp2_equal(t, fp2_neg(fp2_one()));
  }
};

}  // namespace

TEST_F(Torsion, WeilPairingIsBilinearAlternatingAndOfFullOrder) {
  AffinePoint p = full_order_point(), q = full_order_point();
  ASSERT_TRUE(on_curve(e0, p) && on_curve(e0, q));
  auto w = weil_pairing(e0, p, q, kE);
  ASSERT_TRUE(w);
  // Independent points of order 2^500 almost always pair to a primitive root; retry.
  for (int n = 0; n < 5 && !has_order(*w, kE); ++n) {
    q = full_order_point();
    w = weil_pairing(e0, p, q, kE);
    ASSERT_TRUE(w);
  }
  ASSERT_TRUE(has_order(*w, kE));
  EXPECT_TRUE(fp2_is_one(fp2_pow(*w, mpz_class(1) << kE)));
  auto back = weil_pairing(e0, q, p, kE);
  ASSERT_TRUE(back);
  EXPECT_TRUE(fp2_is_one(fp2_mul(*w, *back)));
  zrng.seed(5);
  mpz_class a = zrng.get_z_bits(kE), b = zrng.get_z_bits(kE);
  auto wab = weil_pairing(e0, affine_mul(e0, p, a), affine_mul(e0, q, b), kE);
  ASSERT_TRUE(wab);
  EXPECT_TRUE(fp2_equal(*wab, fp2_pow(*w, a * b % (mpz_class(1) << kE))));
  // P with a multiple of itself: 1 (alternating), or refused where a Miller function
  // meets the multiple, never another value.
  for (long k : {3L, 5L, -1L}) {
    auto self = weil_pairing(e0, p, affine_mul(e0, p, mpz_class(k)), kE);
    if (self) {
      EXPECT_TRUE(fp2_is_one(*self)) << k;
    }
  }
  EXPECT_FALSE(weil_pairing(e0, p, p, kE));
  // A point of smaller order does not pass as 2^500-torsion.
  EXPECT_FALSE(weil_pairing(e0, affine_mul(e0, p, mpz_class(2)), q, kE));
}

TEST_F(Torsion, TatePairingIsBilinear) {
  AffinePoint p = full_order_point(), q = full_order_point();
  auto t = tate_pairing(e0, p, q, kE);
  ASSERT_TRUE(t);
  EXPECT_TRUE(fp2_is_one(fp2_pow(*t, mpz_class(1) << kE)));
  auto t3 = tate_pairing(e0, p, affine_mul(e0, q, mpz_class(3)), kE);
  ASSERT_TRUE(t3);
  EXPECT_TRUE(fp2_equal(*t3, fp2_pow(*t, mpz_class(3))));
}

TEST_F(Torsion, DiscreteLogarithmsAndCoordinates) {
  AffinePoint p = full_order_point(), q = full_order_point();
  auto w = weil_pairing(e0, p, q, kE);
  ASSERT_TRUE(w);
  if (!has_order(*w, kE)) GTEST_SKIP() << "dependent draw";
  zrng.seed(8);
  for (int n = 0; n < 3; ++n) {
    mpz_class x = zrng.get_z_bits(kE);
    auto got = dlog_2e(fp2_pow(*w, x), *w, kE);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, x);
  }
  EXPECT_FALSE(dlog_2e(fp2_from_u64(3), *w, kE));      // not a root of unity of that order
  EXPECT_FALSE(dlog_2e(*w, fp2_sqr(*w), kE));          // zeta of order 2^499
  mpz_class a = zrng.get_z_bits(kE), b = zrng.get_z_bits(kE);
  AffinePoint r = affine_add(e0, affine_mul(e0, p, a), affine_mul(e0, q, b));
  auto ab = torsion_coordinates(e0, p, q, r, kE);
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->first, a);
  EXPECT_EQ(ab->second, b);
  auto only_q = torsion_coordinates(e0, p, q, affine_mul(e0, q, mpz_class(5)), kE);
  ASSERT_TRUE(only_q);
  EXPECT_EQ(only_q->first, 0);
  EXPECT_EQ(only_q->second, 5);
}

// Points of order below 2^500 (both coordinates even) have coordinates too; a Miller
// loop over them meets the point at infinity early, so they need their own path.
TEST_F(Torsion, CoordinatesOfPointsOfSmallerOrder) {
  AffinePoint p = full_order_point(), q = full_order_point();
  auto w = weil_pairing(e0, p, q, kE);
  ASSERT_TRUE(w);
  if (!has_order(*w, kE)) GTEST_SKIP() << "dependent draw";
  const mpz_class half = mpz_class(1) << (kE - 1);
  const std::pair<mpz_class, mpz_class> cases[] = {
      {2, 6}, {4, 0}, {0, 2}, {half, 0}, {half, half}, {0, half}, {half + 2, 8}, {6, 3}, {1, 0}};
  for (const auto& [a, b] : cases) {
    AffinePoint r = affine_add(e0, affine_mul(e0, p, a), affine_mul(e0, q, b));
    auto ab = torsion_coordinates(e0, p, q, r, kE);
    ASSERT_TRUE(ab) << a.get_str() << " " << b.get_str();
    EXPECT_EQ(ab->first, a);
    EXPECT_EQ(ab->second, b);
  }
}

// Several points at once share the Miller loops of P and Q: each answer is the single
// call's, through every path (random, multiples of P or of Q where one pairing is
// undefined, smaller order, infinity), and one point outside E[2^500] fails them all.
TEST_F(Torsion, CoordinatesOfSeveralPointsMatchOneAtATime) {
  AffinePoint p = full_order_point(), q = full_order_point();
  auto w = weil_pairing(e0, p, q, kE);
  ASSERT_TRUE(w);
  if (!has_order(*w, kE)) GTEST_SKIP() << "dependent draw";
  zrng.seed(21);
  const mpz_class half = mpz_class(1) << (kE - 1);
  const std::pair<mpz_class, mpz_class> cases[] = {{zrng.get_z_bits(kE), zrng.get_z_bits(kE)},
                                                   {0, 7},
                                                   {3, 0},
                                                   {2, 6},
                                                   {half, half},
                                                   {zrng.get_z_bits(kE) | 1, zrng.get_z_bits(kE)},
                                                   {0, 0}};
  std::vector<AffinePoint> rs;
  for (const auto& [a, b] : cases) rs.push_back(affine_add(e0, affine_mul(e0, p, a), affine_mul(e0, q, b)));
  ASSERT_TRUE(rs.back().infinity);
  auto all = torsion_coordinates(e0, p, q, rs, kE);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), rs.size());
  for (size_t i = 0; i < rs.size(); ++i) {
    auto one = torsion_coordinates(e0, p, q, rs[i], kE);
    ASSERT_TRUE(one) << i;
    EXPECT_EQ((*all)[i], *one) << i;
    EXPECT_EQ((*all)[i].first, cases[i].first % (mpz_class(1) << kE)) << i;
  }
  // A random point has order 3 times 2^500 or so: not in E[2^500], no coordinates,
  // and a batch holding it fails as a whole.
  AffinePoint odd{};
  bool found = false;
  for (int tries = 0; tries < 100 && !found; ++tries) {
    Fp2 x{fp_from_u64(rng()), fp_from_u64(rng())};
    Fp2 y;
    if (!fp2_sqrt_checked(fp2_add(fp2_mul(fp2_sqr(x), x), x), y)) continue;
    odd = {x, y, false};
    found = !affine_mul(e0, odd, mpz_class(1) << kE).infinity;
  }
  ASSERT_TRUE(found);
  EXPECT_FALSE(torsion_coordinates(e0, p, q, odd, kE));
  rs.insert(rs.begin() + 1, odd);
  EXPECT_FALSE(torsion_coordinates(e0, p, q, rs, kE));
}
