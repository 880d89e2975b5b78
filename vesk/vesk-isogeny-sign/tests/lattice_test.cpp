#include <gtest/gtest.h>

#include "vectors.hpp"
#include "vesk_isogeny_sign/quaternion.hpp"

using namespace vesk_isogeny_sign;

namespace {

std::vector<Coords> random_gens(gmp_randclass& rng, int count, int bits) {
  std::vector<Coords> g(count);
  for (auto& c : g)
    for (auto& x : c) x = rng.get_z_bits(bits) - (mpz_class(1) << (bits - 1));
  return g;
}

Lattice random_lattice(gmp_randclass& rng, int bits) {
  for (;;) {
    auto l = lattice_from(random_gens(rng, 4, bits), rng.get_z_bits(4) + 1);
    if (l) return *l;
  }
}

}  // namespace

TEST(Lattice, HnfMatchesPari) {
  auto lines = pari_vectors("hnf");
  ASSERT_GE(lines.size(), 30u);
  for (const auto& l : lines) {
    int cols = static_cast<int>(l.values[0].get_si());
    ASSERT_EQ(l.values.size(), static_cast<size_t>(1 + 4 * cols + 16));
    std::vector<Coords> gens(cols);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < cols; ++c) gens[c][r] = l.values[1 + r * cols + c];
    auto h = hnf(gens);
    ASSERT_TRUE(h);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) EXPECT_EQ((*h)[r][c], l.values[1 + 4 * cols + 4 * r + c]) << r << c;
  }
}

TEST(Lattice, HnfIsTheSameForEveryGeneratingSet) {
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(11);
  for (int n = 0; n < 50; ++n) {
    auto gens = random_gens(rng, 4, 64 + 40 * (n % 10));
    auto h = hnf(gens);
    if (!h) continue;
    // Add combinations and shuffle: the lattice, so the form, is unchanged.
    auto more = gens;
    for (int e = 0; e < 3; ++e) {
      Coords c;
      for (int r = 0; r < 4; ++r) c[r] = gens[0][r] * (e + 2) - gens[3][r] * (7 - e) + gens[1][r];
      more.push_back(c);
    }
    std::swap(more[0], more[5]);
    for (int r = 0; r < 4; ++r) more[2][r] += 9 * more[1][r];
    EXPECT_EQ(hnf(more), h);
  }
}

TEST(Lattice, RankBelowFourAndBadDenominatorsAreRefused) {
  std::vector<Coords> flat = {{1, 2, 3, 4}, {2, 4, 6, 8}, {0, 1, 0, 0}, {5, 0, 3, 4}};
  EXPECT_FALSE(hnf(flat));
  EXPECT_FALSE(hnf({}));
  EXPECT_FALSE(lattice_from(std::vector<Coords>{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}, 1));
  std::vector<Coords> unit = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  EXPECT_FALSE(lattice_from(unit, 0));
  EXPECT_FALSE(lattice_from(unit, -3));
  EXPECT_TRUE(lattice_from(unit, 3));
}

TEST(Lattice, SumIntersectionAndIndexAgree) {
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(5);
  for (int n = 0; n < 40; ++n) {
    Lattice a = random_lattice(rng, 6 + 20 * (n % 5)), b = random_lattice(rng, 6 + 10 * (n % 3));
    Lattice s = lattice_sum(a, b), m = lattice_intersect(a, b);
    EXPECT_TRUE(lattice_includes(s, a));
    EXPECT_TRUE(lattice_includes(s, b));
    EXPECT_TRUE(lattice_includes(a, m));
    EXPECT_TRUE(lattice_includes(b, m));
    // [a + b : b] = [a : a cap b]
    auto i1 = lattice_index(s, b), i2 = lattice_index(a, m);
    ASSERT_TRUE(i1 && i2);
    EXPECT_EQ(*i1, *i2);
    EXPECT_EQ(lattice_sum(a, a), a);
    EXPECT_EQ(lattice_intersect(a, a), a);
    EXPECT_EQ(lattice_dual(lattice_dual(a)), a);
    EXPECT_EQ(s.volume() * m.volume(), a.volume() * b.volume());
    for (int c = 0; c < 4; ++c) {
      auto x = lattice_coordinates(a, a.column(c));
      ASSERT_TRUE(x);
      for (int d = 0; d < 4; ++d) EXPECT_EQ((*x)[d], c == d ? 1 : 0);
    }
  }
}

TEST(Lattice, MembershipAndIndex) {
  std::vector<Coords> gens = {{2, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 5, 0}, {1, 1, 1, 7}};
  Lattice l = *lattice_from(gens, 1);
  Lattice z = *lattice_from(std::vector<Coords>{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, 1);
  EXPECT_EQ(lattice_index(z, l), mpz_class(210));
  EXPECT_FALSE(lattice_index(l, z));
  EXPECT_TRUE(lattice_contains(l, Quat::of(1, 1, 1, 7)));
  EXPECT_TRUE(lattice_contains(l, Quat::of(3, 4, 6, 7)));
  EXPECT_FALSE(lattice_contains(l, Quat::of(1, 0, 0, 0)));
  EXPECT_FALSE(lattice_contains(l, Quat::of(2, 0, 0, 0, 3)));
  Lattice half = lattice_scale(l, 1, 2);
  EXPECT_TRUE(lattice_contains(half, Quat::of(1, 0, 0, 0)));
  EXPECT_EQ(lattice_scale(half, 2), l);
}
