#include "vesk_isogeny_sign/quaternion.hpp"

#include <gtest/gtest.h>

using namespace vesk_isogeny_sign;

namespace {

Quat random_quat(gmp_randclass& rng, int bits) {
  Quat q;
  for (auto& x : q.c) x = rng.get_z_bits(bits) - (mpz_class(1) << (bits - 1));
  q.den = rng.get_z_bits(8) + 1;
  q.normalize();
  return q;
}

}  // namespace

TEST(Quaternion, UnitsMultiplyAsInTheAlgebra) {
  Algebra alg(mpz_class(19));
  Quat one = Quat::of(1, 0, 0, 0), i = Quat::of(0, 1, 0, 0), j = Quat::of(0, 0, 1, 0),
       k = Quat::of(0, 0, 0, 1);
  struct Case { Quat a, b, product; } cases[] = {
      {i, i, Quat::of(-1, 0, 0, 0)}, {j, j, Quat::of(-19, 0, 0, 0)}, {k, k, Quat::of(-19, 0, 0, 0)},
      {i, j, k}, {j, i, Quat::of(0, 0, 0, -1)}, {i, k, Quat::of(0, 0, -1, 0)},
      {k, i, j}, {j, k, Quat::of(0, 19, 0, 0)}, {k, j, Quat::of(0, -19, 0, 0)}, {one, k, k},
  };
  for (const auto& c : cases) EXPECT_EQ(alg.mul(c.a, c.b), c.product) << c.a.to_string() << c.b.to_string();
}

TEST(Quaternion, NormIsMultiplicativeAndTraceLinearOnLevel5) {
  Algebra alg(level5_prime());
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(7);
  for (int n = 0; n < 200; ++n) {
    Quat a = random_quat(rng, 300), b = random_quat(rng, 600);
    Quat ab = alg.mul(a, b);
    EXPECT_EQ(alg.norm(ab), alg.norm(a) * alg.norm(b));
    EXPECT_EQ(alg.trace(alg.add(a, b)), alg.trace(a) + alg.trace(b));
    // x conj(x) = nrd(x), x + conj(x) = trd(x), conj(ab) = conj(b) conj(a)
    Quat nn = alg.mul(a, alg.conj(a));
    EXPECT_EQ(nn, alg.scale(Quat::integer(alg.norm(a).get_num()), 1, alg.norm(a).get_den()));
    EXPECT_EQ(alg.conj(ab), alg.mul(alg.conj(b), alg.conj(a)));
    auto inv = alg.inverse(a);
    ASSERT_TRUE(inv);
    EXPECT_EQ(alg.mul(a, *inv), Quat::integer(1));
    // associativity
    Quat c = random_quat(rng, 100);
    EXPECT_EQ(alg.mul(alg.mul(a, b), c), alg.mul(a, alg.mul(b, c)));
  }
  EXPECT_FALSE(alg.inverse(Quat{}).has_value());
}

TEST(Quaternion, DenominatorsStayInLowestTerms) {
  Quat q = Quat::of(2, 4, 6, 8, -4);
  EXPECT_EQ(q.den, 2);
  EXPECT_EQ(q.c[0], -1);
  EXPECT_EQ(q.c[3], -4);
}
