#include <gtest/gtest.h>

#include <set>

#include "vectors.hpp"
#include "vesk_isogeny_sign/norm_equation.hpp"

using namespace vesk_isogeny_sign;

TEST(NormEquation, CornacchiaMatchesPari) {
  auto lines = pari_vectors("sos");
  ASSERT_GE(lines.size(), 40u);
  for (const auto& l : lines) {
    auto r = cornacchia(l.values[0]);
    ASSERT_TRUE(r) << l.values[0].get_str();
    // The representation is unique up to order and signs.
    std::set<mpz_class> ours{abs(r->first), abs(r->second)}, theirs{abs(l.values[1]), abs(l.values[2])};
    EXPECT_EQ(ours, theirs);
  }
}

TEST(NormEquation, CornacchiaRefusesWhatHasNoPrimeRepresentation) {
  for (long q : {0L, 1L, 3L, 7L, 11L, 1000003L /* 3 mod 4 */, 21L * 4 + 1 /* 85 = 5 * 17 may fail */}) {
    auto r = cornacchia(mpz_class(q));
    if (r) {
      EXPECT_EQ(r->first * r->first + r->second * r->second, q);
    }
    if (q % 4 != 1) {
      EXPECT_FALSE(r) << q;
    }
  }
  EXPECT_TRUE(cornacchia(mpz_class(2)));
  EXPECT_FALSE(cornacchia(mpz_class(-5)));
}

TEST(NormEquation, SumsOfTwoSquares) {
  struct Case { long n; bool ok; } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {9, true}, {21, false},
                                              {325, true}, {2 * 3 * 3 * 5 * 13, true}, {7 * 7 * 7, false}};
  for (const auto& c : cases) {
    auto r = sum_of_two_squares(mpz_class(c.n));
    EXPECT_EQ(r.has_value(), c.ok) << c.n;
    if (r) {
      EXPECT_EQ(r->first * r->first + r->second * r->second, c.n);
    }
  }
  EXPECT_FALSE(sum_of_two_squares(mpz_class(-2)));
  // Trial division to 64 only: cofactors around the small-factor sieve's limit (8192).
  // Primes 1 mod 4 pass; products of two primes above the trial bound do not.
  struct Big { long n; bool ok; } big[] = {{8161, true},         {8209, true},        {5 * 8237, true},
                                           {(1L << 20) * 8221, true}, {73 * 113, false}, {97 * 8209, false},
                                           {8191L * 8209, false}};
  for (const auto& c : big) {
    auto r = sum_of_two_squares(mpz_class(c.n), 64);
    EXPECT_EQ(r.has_value(), c.ok) << c.n;
    if (r) {
      EXPECT_EQ(r->first * r->first + r->second * r->second, c.n);
    }
  }
  // Large: a product of small primes times a 600-bit prime 1 mod 4.
  mpz_class q = (mpz_class(1) << 600) + 1;
  while (!(mpz_probab_prime_p(q.get_mpz_t(), 30) && mpz_fdiv_ui(q.get_mpz_t(), 4) == 1)) q += 4;
  mpz_class n = q * 5 * 5 * 13 * 49 * 2;
  auto r = sum_of_two_squares(n);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first * r->first + r->second * r->second, n);
  // A cofactor that is a product of two large primes is beyond trial division: refused.
  mpz_class q2 = q + 4;
  while (!(mpz_probab_prime_p(q2.get_mpz_t(), 30) && mpz_fdiv_ui(q2.get_mpz_t(), 4) == 1)) q2 += 4;
  EXPECT_FALSE(sum_of_two_squares(q * q2));
}

TEST(NormEquation, RepresentIntegerGivesPrimitiveElementsOfO0) {
  Algebra alg(level5_prime());
  Lattice o0 = maximal_order_o0();
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(9);
  for (int e : {510, 600, 1000}) {
    mpz_class n = (mpz_class(1) << e) * 3 + 1;
    auto g = represent_integer(alg, n, rng);
    ASSERT_TRUE(g) << e;
    EXPECT_EQ(alg.norm(*g), mpq_class(n));
    auto x = lattice_coordinates(o0, *g);
    ASSERT_TRUE(x);
    mpz_class d = 0;
    for (const auto& v : *x) mpz_gcd(d.get_mpz_t(), d.get_mpz_t(), v.get_mpz_t());
    EXPECT_EQ(d, 1);
  }
  EXPECT_FALSE(represent_integer(alg, mpz_class(0), rng));
  EXPECT_FALSE(represent_integer(alg, mpz_class(-5), rng));
  // 3 mod 4 times nothing small: x^2 + y^2 = 4 * 3 has no solution and p is too large
  // for z, t: refused within the bound.
  EXPECT_FALSE(represent_integer(alg, mpz_class(3), rng, 20));
}

TEST(NormEquation, RandomIdealsAndPrimeNormEquivalents) {
  Algebra alg(level5_prime());
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(4);
  for (mpz_class n : {mpz_class(3 * 5 * 7), mpz_class((mpz_class(1) << 128) + 51)}) {
    auto i = random_ideal_of_norm(alg, n, rng);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->norm, n);
    auto j = prime_norm_equivalent(alg, *i);
    ASSERT_TRUE(j);
    EXPECT_NE(mpz_probab_prime_p(j->first.norm.get_mpz_t(), 30), 0);
    EXPECT_EQ(mpq_class(j->first.norm), alg.norm(j->second) / n);
    EXPECT_TRUE(equivalence(alg, *i, j->first));
  }
  EXPECT_FALSE(random_ideal_of_norm(alg, mpz_class(4), rng));
  EXPECT_FALSE(random_ideal_of_norm(alg, mpz_class(1), rng));
  EXPECT_FALSE(random_ideal_of_norm(alg, alg.p(), rng));
}
