#include "vesk_isogeny_sign/e0.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "vesk_isogeny_sign/quaternion.hpp"

using namespace vesk_isogeny_sign;
using namespace vesk_isogeny;

namespace {

const mpz_class kMod = mpz_class(1) << kE0TorsionPower;

Matrix2 mul(const Matrix2& x, const Matrix2& y) {
  Matrix2 r{x[0] * y[0] + x[1] * y[2], x[0] * y[1] + x[1] * y[3], x[2] * y[0] + x[3] * y[2],
            x[2] * y[1] + x[3] * y[3]};
  for (auto& v : r) mpz_fdiv_r(v.get_mpz_t(), v.get_mpz_t(), kMod.get_mpz_t());
  return r;
}

Matrix2 scalar(const mpz_class& s) {
  mpz_class v;
  mpz_fdiv_r(v.get_mpz_t(), s.get_mpz_t(), kMod.get_mpz_t());
  return {v, 0, 0, v};
}

Matrix2 neg(const Matrix2& x) { return mul(scalar(-1), x); }

}  // namespace

TEST(E0, TheBasisActionsSatisfyTheQuaternionRelations) {
  const Fp2 u{Fp{}, fp_one()};
  ASSERT_TRUE(fp2_equal(fp2_sqr(u), fp2_neg(fp2_one())));
  auto b = e0_torsion_basis();
  ASSERT_TRUE(b);
  const AffineCurve e = e0_curve();
  ASSERT_TRUE(on_curve(e, b->p) && on_curve(e, b->q));
  EXPECT_TRUE(on_curve(e, e0_apply_i(b->p)));
  EXPECT_TRUE(on_curve(e, e0_apply_frobenius(b->q)));
  auto mi = action_matrix(*b, e0_apply_i), mj = action_matrix(*b, e0_apply_frobenius);
  ASSERT_TRUE(mi && mj);
  const mpz_class p = level5_prime();
  EXPECT_EQ(mul(*mi, *mi), scalar(-1));
  EXPECT_EQ(mul(*mj, *mj), scalar(-p));
  EXPECT_EQ(mul(*mi, *mj), neg(mul(*mj, *mi)));
  // Deterministic: the same basis every time.
  auto again = e0_torsion_basis();
  ASSERT_TRUE(again);
  EXPECT_TRUE(fp2_equal(again->p.x, b->p.x) && fp2_equal(again->q.y, b->q.y));
}

namespace {

std::string fp_text(const Fp& a) {
  uint64_t limbs[8];
  fp_to_limbs(a, limbs);
  mpz_class v;
  mpz_import(v.get_mpz_t(), 8, -1, sizeof(uint64_t), 0, 0, limbs);
  return v.get_str();
}

std::string point_text(const char* name, const AffinePoint& pt) {
  return std::string(name) + " " + fp_text(pt.x.re) + " " + fp_text(pt.x.im) + " " + fp_text(pt.y.re) + " " +
         fp_text(pt.y.im) + "\n";
}

std::string matrix_text(const char* name, const Matrix2& m) {
  return std::string(name) + " " + m[0].get_str() + " " + m[1].get_str() + " " + m[2].get_str() + " " +
         m[3].get_str() + "\n";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kData = std::string(ORMEK_TEST_DIR) + "/../data/e0_torsion.txt";

}  // namespace

// data/e0_torsion.txt is what this code computes (VESK_ISOGENY_SIGN_WRITE_DATA=1 rewrites
// it), and PARI/GP checks it independently: orders, the pairing, and each matrix entry
// by its own point arithmetic (scripts/check_e0_torsion.gp).
TEST(E0, KeptDataAreWhatTheCodeComputesAndPariAgrees) {
  auto b = e0_torsion_basis();
  ASSERT_TRUE(b);
  auto mi = action_matrix(*b, e0_apply_i), mj = action_matrix(*b, e0_apply_frobenius);
  ASSERT_TRUE(mi && mj);
  std::string text = "# E0[2^500]: P, Q as x.re x.im y.re y.im; matrices a b c d with i(P) = aP + cQ, i(Q) = bP + dQ\n" +
                     point_text("P", b->p) + point_text("Q", b->q) + matrix_text("i", *mi) + matrix_text("j", *mj);
  if (const char* w = std::getenv("VESK_ISOGENY_SIGN_WRITE_DATA"); w && std::string(w) == "1") {
    std::ofstream(kData) << text;
  }
  EXPECT_EQ(read_file(kData), text);
  if (std::system("command -v gp > /dev/null 2>&1") != 0) GTEST_SKIP() << "gp (pari-gp) is not installed";
  std::string cmd = "cd '" + std::string(ORMEK_TEST_DIR) + "/..' && gp -q scripts/check_e0_torsion.gp";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[256] = {0};
  std::string out;
  while (fgets(buf, sizeof buf, pipe)) out += buf;
  pclose(pipe);
  EXPECT_EQ(out, "ok\n");
}
