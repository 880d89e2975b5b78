#include <gtest/gtest.h>

#include "vesk_isogeny_sign/norm_equation.hpp"

using namespace vesk_isogeny_sign;

namespace {

// det of the trace form trd(x conj y) on a lattice: p^2 for a maximal order.
mpq_class trace_form_det(const Algebra& alg, const Lattice& l) {
  NormForm f = norm_form(alg, l);
  std::array<std::array<mpq_class, 4>, 4> m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      m[r][c] = mpq_class(2 * f.gram[r][c], f.scale);
      m[r][c].canonicalize();
    }
  mpq_class det = 1;
  for (int c = 0; c < 4; ++c) {
    int piv = c;
    while (piv < 4 && m[piv][c] == 0) ++piv;
    if (piv == 4) return 0;
    if (piv != c) { std::swap(m[piv], m[c]); det = -det; }
    det *= m[c][c];
    for (int r = c + 1; r < 4; ++r) {
      mpq_class t = m[r][c] / m[c][c];
      for (int k = c; k < 4; ++k) m[r][k] -= t * m[c][k];
    }
  }
  return det;
}

struct Level5 : ::testing::Test {
  Algebra alg{level5_prime()};
  Lattice o0 = maximal_order_o0();
  gmp_randclass rng{gmp_randinit_default};
  void SetUp() override { rng.seed(3); }
};

}  // namespace

TEST_F(Level5, O0IsAMaximalOrder) {
  EXPECT_TRUE(is_order(alg, o0));
  EXPECT_EQ(o0.volume(), mpq_class(1, 4));
  mpz_class p = alg.p();
  EXPECT_EQ(trace_form_det(alg, o0), mpq_class(p * p));
  // Z<1, i, j, k> is an order of index 4 inside it, not maximal.
  Lattice z = *lattice_from(std::vector<Coords>{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, 1);
  EXPECT_TRUE(is_order(alg, z));
  EXPECT_EQ(lattice_index(o0, z), mpz_class(4));
  // Not an order: (1 + i)/2 Z + ...
  Lattice bad = *lattice_from({Quat::of(1, 1, 0, 0, 2), Quat::of(0, 1, 0, 0), Quat::of(0, 0, 1, 0), Quat::of(0, 0, 0, 1)});
  EXPECT_FALSE(is_order(alg, bad));
}

TEST_F(Level5, IdealNormIsTheSquareRootOfTheIndex) {
  for (mpz_class n : {mpz_class(3), mpz_class(5), mpz_class(7 * 11), mpz_class(3 * 3 * 3), mpz_class(1000003),
                      mpz_class((mpz_class(1) << 130) + 1)}) {
    if (mpz_even_p(n.get_mpz_t())) continue;
    auto i = random_ideal_of_norm(alg, n, rng);
    ASSERT_TRUE(i) << n.get_str();
    EXPECT_EQ(i->norm, n);
    EXPECT_EQ(*lattice_index(o0, i->lattice), n * n);
    EXPECT_EQ(left_order(alg, *i), o0);
    Lattice r = right_order(alg, *i);
    EXPECT_TRUE(is_order(alg, r));
    EXPECT_EQ(trace_form_det(alg, r), mpq_class(alg.p() * alg.p()));
    // Every element's norm is a multiple of N(I); the generators' gcd is N(I).
    mpz_class g = 0;
    for (int c = 0; c < 4; ++c) {
      mpq_class nc = alg.norm(i->lattice.column(c));
      ASSERT_EQ(nc.get_den(), 1);
      mpz_gcd(g.get_mpz_t(), g.get_mpz_t(), nc.get_num_mpz_t());
      EXPECT_TRUE(mpz_divisible_p(nc.get_num_mpz_t(), n.get_mpz_t()));
    }
  }
}

TEST_F(Level5, ProductsConnectingIdealsAndEquivalence) {
  auto i = random_ideal_of_norm(alg, mpz_class(1009), rng);
  auto j = random_ideal_of_norm(alg, mpz_class(1013), rng);
  ASSERT_TRUE(i && j);
  Lattice oi = right_order(alg, *i);
  auto c = connecting_ideal(alg, o0, oi);
  ASSERT_TRUE(c);
  EXPECT_EQ(left_order(alg, *c), o0);
  EXPECT_EQ(right_order(alg, *c), oi);
  // An ideal times an element is equivalent to it, with the element recovered up to a unit.
  auto beta = represent_integer(alg, (mpz_class(1) << 520) + 17, rng);
  ASSERT_TRUE(beta);
  auto ib = ideal_times(alg, *i, *beta);
  ASSERT_TRUE(ib);
  EXPECT_EQ(ib->norm, i->norm * alg.norm(*beta).get_num());
  auto found = equivalence(alg, *i, *ib);
  ASSERT_TRUE(found);
  EXPECT_EQ(ideal_times(alg, *i, *found)->lattice, ib->lattice);
  // Ideals of different prime norms below sqrt(p) cannot be equivalent.
  EXPECT_FALSE(equivalence(alg, *i, *j));
  // The product of I with an ideal of its right order.
  auto second = left_ideal(alg, oi, alg.mul(i->lattice.column(3), i->lattice.column(2)), mpz_class(5));
  if (second && second->norm > 1) {
    auto prod = ideal_product(alg, *i, *second);
    ASSERT_TRUE(prod);
    EXPECT_EQ(prod->norm, i->norm * second->norm);
  }
  // I with a left ideal of O0 that is not of its right order: refused.
  EXPECT_FALSE(ideal_product(alg, *i, *j));
}

TEST_F(Level5, NonIdealsAreRefused) {
  // A lattice not stable under O0 on the left.
  Lattice l = *lattice_from({Quat::of(3, 0, 0, 0), Quat::of(0, 1, 0, 0), Quat::of(0, 1, 1, 0, 2), Quat::of(1, 0, 0, 1, 2)});
  EXPECT_FALSE(left_ideal_of(alg, o0, l));
  // A lattice outside O0.
  EXPECT_FALSE(left_ideal_of(alg, o0, lattice_scale(o0, 1, 3)));
  EXPECT_FALSE(left_ideal(alg, o0, Quat{}, 0));
  EXPECT_EQ(left_ideal(alg, o0, Quat::integer(1), 0)->norm, 1);
}
