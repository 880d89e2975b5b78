#include <gtest/gtest.h>

#include <set>

#include "vesk_isogeny_sign/norm_equation.hpp"

using namespace vesk_isogeny_sign;

namespace {

Lattice from_basis(const std::array<Quat, 4>& b) { return *lattice_from(std::vector<Quat>(b.begin(), b.end())); }

// Textbook LLL (delta = 99/100) over the rationals, Gram-Schmidt data recomputed from the
// Gram matrix after every change: the slow model whose path the library must follow
// step for step (same rounding, same order of size reductions, same swaps).
NormForm rational_lll(const Algebra& alg, NormForm f) {
  auto gso = [&](std::array<std::array<mpq_class, 4>, 4>& mu, std::array<mpq_class, 4>& b) {
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < i; ++j) {
        mpq_class t = f.gram[i][j];
        for (int k = 0; k < j; ++k) t -= mu[j][k] * mu[i][k] * b[k];
        mu[i][j] = t / b[j];
      }
      mpq_class t = f.gram[i][i];
      for (int k = 0; k < i; ++k) t -= mu[i][k] * mu[i][k] * b[k];
      b[i] = t;
    }
  };
  std::array<std::array<mpq_class, 4>, 4> mu;
  std::array<mpq_class, 4> b;
  int k = 1;
  while (k < 4) {
    for (int j = k - 1; j >= 0; --j) {
      gso(mu, b);
      mpq_class h = mu[k][j] + mpq_class(1, 2);
      mpz_class q;
      mpz_fdiv_q(q.get_mpz_t(), h.get_num_mpz_t(), h.get_den_mpz_t());
      if (q == 0) continue;
      f.basis[k] = alg.sub(f.basis[k], alg.scale(f.basis[j], q));
      const mpz_class kk = f.gram[k][k] - 2 * q * f.gram[k][j] + q * q * f.gram[j][j];
      for (int l = 0; l < 4; ++l)
        if (l != k) f.gram[k][l] = f.gram[l][k] = f.gram[k][l] - q * f.gram[j][l];
      f.gram[k][k] = kk;
    }
    gso(mu, b);
    if (b[k] >= (mpq_class(99, 100) - mu[k][k - 1] * mu[k][k - 1]) * b[k - 1]) {
      ++k;
    } else {
      std::swap(f.basis[k], f.basis[k - 1]);
      std::swap(f.gram[k], f.gram[k - 1]);
      for (auto& row : f.gram) std::swap(row[k], row[k - 1]);
      k = k > 1 ? k - 1 : 1;
    }
  }
  return f;
}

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

TEST(Reduction, LllFollowsTheTextbookPathExactly) {
  // Same basis (not only the same lattice) and Gram matrix as the rational model, on
  // ideals like the signer's and on skewed random lattices.
  Algebra alg(level5_prime());
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(77);
  std::vector<Lattice> lattices;
  for (int bits : {5, 130, 264, 520, 1030}) {
    mpz_class n = rng.get_z_bits(bits) | 1;
    if (auto i = random_ideal_of_norm(alg, n, rng)) lattices.push_back(i->lattice);
  }
  for (int n = 0; n < 12; ++n) {
    std::vector<Coords> g(4);
    for (int c = 0; c < 4; ++c)
      for (auto& x : g[c]) x = rng.get_z_bits(c == n % 4 ? 600 : 8 + 25 * (n % 5)) - rng.get_z_bits(6);
    if (auto l = lattice_from(g, 1 + n % 3)) lattices.push_back(*l);
  }
  ASSERT_GE(lattices.size(), 12u);
  for (const auto& l : lattices) {
    auto f = reduce(alg, l);
    ASSERT_TRUE(f);
    NormForm model = rational_lll(alg, norm_form(alg, l));
    EXPECT_EQ(f->basis, model.basis);
    EXPECT_EQ(f->gram, model.gram);
    EXPECT_EQ(f->scale, model.scale);
  }
}
