#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vesk_isogeny_sign/norm_equation.hpp"

using namespace vesk_isogeny_sign;

namespace {

const std::string kDir = std::string(ORMEK_TEST_DIR) + "/..";

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Entry { mpz_class q, r, x, y, z; };

std::vector<Entry> entries() {
  std::istringstream in(read_all(kDir + "/data/alternate_orders.txt"));
  std::vector<Entry> out;
  std::string tag, q, r, x, y, z;
  while (in >> tag >> q >> r >> x >> y >> z) out.push_back({mpz_class(q), mpz_class(r), mpz_class(x), mpz_class(y), mpz_class(z)});
  return out;
}

// det of trd(x conj y) on l: p^2 exactly for a maximal order of B_{p,inf}.
mpq_class discriminant(const Algebra& alg, const Lattice& l) {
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

}  // namespace

TEST(AlternateOrders, AreMaximalAndConnectedToO0) {
  Algebra alg(level5_prime());
  Lattice o0 = maximal_order_o0();
  auto list = entries();
  ASSERT_EQ(list.size(), 7u);
  for (const auto& e : list) {
    auto o = alternate_order(alg, e.q, e.r, e.x, e.y, e.z);
    ASSERT_TRUE(o) << e.q.get_str();
    EXPECT_EQ(discriminant(alg, *o), mpq_class(alg.p() * alg.p()));
    Quat w;
    w.c = {0, e.x, 0, e.y};
    w.den = e.z;
    w.normalize();
    EXPECT_TRUE(lattice_contains(*o, w));
    EXPECT_EQ(alg.norm(w), mpq_class(e.q));
    EXPECT_TRUE(lattice_contains(*o, Quat::of(0, 0, 1, 0)));
    EXPECT_NE(*o, o0);
    auto c = connecting_ideal(alg, o0, *o);
    ASSERT_TRUE(c);
    EXPECT_EQ(left_order(alg, *c), o0);
    EXPECT_EQ(right_order(alg, *c), *o);
  }
}

TEST(AlternateOrders, InconsistentDataAreRefused) {
  Algebra alg(level5_prime());
  auto e = entries().at(1);
  EXPECT_FALSE(alternate_order(alg, e.q, e.r + 1, e.x, e.y, e.z));
  EXPECT_FALSE(alternate_order(alg, e.q, e.r, e.x + 1, e.y, e.z));
  EXPECT_FALSE(alternate_order(alg, e.q, e.r, e.x, e.y, 0));
  EXPECT_FALSE(alternate_order(alg, mpz_class(5), e.r, e.x, e.y, e.z));
}

// The kept data are what the script makes (needs PARI/GP, installed by scripts/setup).
TEST(AlternateOrders, DataFileIsWhatTheScriptMakes) {
  if (std::system("command -v gp > /dev/null 2>&1") != 0) GTEST_SKIP() << "gp (pari-gp) is not installed";
  std::string out = testing::TempDir() + "/alternate_orders.txt";
  std::string cmd = "cd '" + kDir + "' && gp -q scripts/alternate_orders.gp > '" + out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_all(out), read_all(kDir + "/data/alternate_orders.txt"));
  std::remove(out.c_str());
}
