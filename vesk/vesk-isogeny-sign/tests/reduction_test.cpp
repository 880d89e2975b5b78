#include <gtest/gtest.h>

#include <set>

#include "vesk_isogeny_sign/norm_equation.hpp"

using namespace vesk_isogeny_sign;

namespace {

Lattice from_basis(const std::array<Quat, 4>& b) { return *lattice_from(std::vector<Quat>(b.begin(), b.end())); }

}  // namespace

TEST(Reduction, LllKeepsTheLatticeAndReducesIt) {
  Algebra alg(level5_prime());
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(21);
  for (mpz_class n : {mpz_class(3), mpz_class(1000003), mpz_class((mpz_class(1) << 250) + 7),
                      mpz_class((mpz_class(1) << 1000) + 297)}) {
    if (mpz_even_p(n.get_mpz_t())) n += 1;
    auto i = random_ideal_of_norm(alg, n, rng);
    if (!i) continue;
    auto f = reduce(alg, i->lattice);
    ASSERT_TRUE(f);
    EXPECT_TRUE(is_lll_reduced(*f));
    EXPECT_EQ(from_basis(f->basis), i->lattice);
    for (int c = 0; c < 4; ++c) {
      // The Gram matrix is the norm form of the new basis.
      mpq_class g(f->gram[c][c], f->scale);
      g.canonicalize();
      EXPECT_EQ(g, alg.norm(f->basis[c]));
    }
    // The shortest vector is at least N(I) (every norm is a multiple of it).
    EXPECT_GE(alg.norm(f->basis[0]), mpq_class(n));
  }
}

TEST(Reduction, LllOnSkewedLatticesOfEverySize) {
  // Random full-rank lattices with one long and three short columns, and the reverse:
  // many swaps, so the updated Gram-Schmidt data must stay exact.
  Algebra alg(level5_prime());
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(33);
  for (int n = 0; n < 40; ++n) {
    std::vector<Coords> g(4);
    for (int c = 0; c < 4; ++c)
      for (auto& x : g[c]) x = rng.get_z_bits(c == n % 4 ? 900 : 10 + 20 * (n % 7)) - rng.get_z_bits(8);
    auto l = lattice_from(g, 1 + n % 5);
    if (!l) continue;
    auto f = reduce(alg, *l);
    ASSERT_TRUE(f);
    EXPECT_TRUE(is_lll_reduced(*f));
    EXPECT_EQ(from_basis(f->basis), *l);
  }
}

TEST(Reduction, SwapBudgetIsAFailureNotAHang) {
  Algebra alg(level5_prime());
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(2);
  auto i = random_ideal_of_norm(alg, (mpz_class(1) << 400) + 1, rng);
  ASSERT_TRUE(i);
  EXPECT_FALSE(reduce(alg, i->lattice, 1));
}

TEST(Reduction, EnumerationFindsExactlyTheShortVectors) {
  // Small p so that a coordinate box can be searched by brute force.
  Algebra alg(mpz_class(103));
  Lattice o0 = maximal_order_o0();
  auto i = left_ideal(alg, o0, Quat::of(1, 2, 1, 0), mpz_class(13));
  ASSERT_TRUE(i);
  auto f = reduce(alg, i->lattice);
  ASSERT_TRUE(f);
  const mpq_class bound(300);
  std::set<std::string> seen;
  auto outcome = enumerate(*f, bound, [&](const Quat& x, const mpq_class& n) {
    EXPECT_EQ(n, alg.norm(x));
    EXPECT_TRUE(lattice_contains(i->lattice, x));
    EXPECT_TRUE(seen.insert(x.to_string()).second);
    return false;
  });
  EXPECT_EQ(outcome, EnumOutcome::Exhausted);
  // Brute force over x = (a + b i + c j + d k)/2, |a|, |b| <= 2 sqrt(300), |c|, |d| <= 2 sqrt(300/103).
  std::set<std::string> brute;
  for (long a = -35; a <= 35; ++a)
    for (long b = -35; b <= 35; ++b)
      for (long c = -4; c <= 4; ++c)
        for (long d = -4; d <= 4; ++d) {
          if (!a && !b && !c && !d) continue;
          Quat x = Quat::of(a, b, c, d, 2);
          if (alg.norm(x) > bound || !lattice_contains(i->lattice, x)) continue;
          brute.insert(x.to_string());
        }
  EXPECT_EQ(seen, brute);
  EXPECT_FALSE(brute.empty());
  EXPECT_EQ(enumerate(*f, bound, [](const Quat&, const mpq_class&) { return false; }, 3),
            EnumOutcome::BudgetSpent);
  EXPECT_EQ(enumerate(*f, bound, [](const Quat&, const mpq_class&) { return true; }), EnumOutcome::Stopped);
  EXPECT_EQ(enumerate(*f, mpq_class(0), [](const Quat&, const mpq_class&) { return true; }),
            EnumOutcome::Exhausted);
}
