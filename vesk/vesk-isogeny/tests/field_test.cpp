// GF(p) and GF(p^2) against GMP on random and edge values.
#include <gmp.h>
#include <gtest/gtest.h>

#include <random>

#include "vesk_isogeny/field.hpp"

namespace vesk_isogeny {
namespace {

struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
};

class FieldTest : public ::testing::Test {
 protected:
  FieldTest() {
    mpz_ui_pow_ui(p.v, 2, 500);
    mpz_mul_ui(p.v, p.v, 27);
    mpz_sub_ui(p.v, p.v, 1);
  }
  void to_mpz(const Fp& a, mpz_t out) {
    uint64_t l[8];
    fp_to_limbs(a, l);
    mpz_import(out, 8, -1, 8, 0, 0, l);
  }
  Fp from_mpz(const mpz_t x) {
    uint64_t l[8] = {};
    size_t n = 0;
    mpz_export(l, &n, -1, 8, 0, 0, x);
    return fp_from_limbs(l);
  }
  // Random values with a bias towards the edges: 0, 1, p - 1, small, near 2^k.
  Fp random_fp() {
    Mpz x;
    switch (rng() % 8) {
      case 0: mpz_set_ui(x.v, rng() % 3); break;
      case 1: mpz_sub_ui(x.v, p.v, 1 + rng() % 3); break;
      case 2: mpz_ui_pow_ui(x.v, 2, rng() % 504); break;
      default: {
        uint64_t l[8];
        for (auto& w : l) w = rng();
        mpz_import(x.v, 8, -1, 8, 0, 0, l);
        mpz_mod(x.v, x.v, p.v);
      }
    }
    return from_mpz(x.v);
  }
  void expect_eq(const Fp& got, const mpz_t want) {
    Mpz g;
    to_mpz(got, g.v);
    EXPECT_EQ(mpz_cmp(g.v, want), 0);
  }

  Mpz p;
  std::mt19937_64 rng{20260217};
};

TEST_F(FieldTest, ArithmeticMatchesGmp) {
  Mpz a, b, r;
  for (int it = 0; it < 3000; ++it) {
    Fp x = random_fp(), y = random_fp();
    to_mpz(x, a.v);
    to_mpz(y, b.v);
    mpz_add(r.v, a.v, b.v);
    mpz_mod(r.v, r.v, p.v);
    expect_eq(fp_add(x, y), r.v);
    mpz_sub(r.v, a.v, b.v);
    mpz_mod(r.v, r.v, p.v);
    expect_eq(fp_sub(x, y), r.v);
    mpz_neg(r.v, a.v);
    mpz_mod(r.v, r.v, p.v);
    expect_eq(fp_neg(x), r.v);
    mpz_mul(r.v, a.v, b.v);
    mpz_mod(r.v, r.v, p.v);
    expect_eq(fp_mul(x, y), r.v);
    mpz_mul(r.v, a.v, a.v);
    mpz_mod(r.v, r.v, p.v);
    expect_eq(fp_sqr(x), r.v);
    mpz_mul_ui(r.v, a.v, 1234567);
    mpz_mod(r.v, r.v, p.v);
    expect_eq(fp_mul_small(x, 1234567), r.v);
    // half and third: multiply back
    Mpz h;
    to_mpz(fp_half(x), h.v);
    mpz_mul_ui(h.v, h.v, 2);
    mpz_mod(h.v, h.v, p.v);
    EXPECT_EQ(mpz_cmp(h.v, a.v), 0);
    to_mpz(fp_div3(x), h.v);
    mpz_mul_ui(h.v, h.v, 3);
    mpz_mod(h.v, h.v, p.v);
    EXPECT_EQ(mpz_cmp(h.v, a.v), 0);
  }
}

TEST_F(FieldTest, InverseSquareRootAndLegendreMatchGmp) {
  Mpz a, r;
  for (int it = 0; it < 200; ++it) {
    Fp x = random_fp();
    to_mpz(x, a.v);
    if (mpz_sgn(a.v) == 0) {
      EXPECT_TRUE(fp_is_zero(fp_inv(x)));
      EXPECT_TRUE(fp_is_square(x));
      continue;
    }
    ASSERT_NE(mpz_invert(r.v, a.v, p.v), 0);
    expect_eq(fp_inv(x), r.v);
    bool square = mpz_legendre(a.v, p.v) == 1;
    EXPECT_EQ(fp_is_square(x), square);
    if (square) {
      Fp s = fp_sqrt(x);
      EXPECT_TRUE(fp_equal(fp_sqr(s), x));
    }
  }
}

TEST_F(FieldTest, StrictDecodingRefusesNonCanonicalEncodings) {
  uint8_t buf[FP_BYTES];
  Mpz v;
  // p itself, p + 1, 2^505 - 1 and 2^512 - 1 are all refused; p - 1 decodes.
  struct Case {
    int add;
    bool ok;
  } cases[] = {{-1, true}, {0, false}, {1, false}};
  for (auto c : cases) {
    mpz_set(v.v, p.v);
    if (c.add < 0) {
      mpz_sub_ui(v.v, v.v, 1);
    } else {
      mpz_add_ui(v.v, v.v, (unsigned long)c.add);
    }
    std::memset(buf, 0, sizeof buf);
    mpz_export(buf, nullptr, -1, 1, 0, 0, v.v);
    Fp out;
    EXPECT_EQ(fp_decode(buf, out), c.ok) << c.add;
    if (c.ok) expect_eq(out, v.v);
  }
  std::memset(buf, 0xff, sizeof buf);
  Fp out;
  EXPECT_FALSE(fp_decode(buf, out));
  std::memset(buf, 0, sizeof buf);
  buf[63] = 0x01;  // 2^504 < p
  EXPECT_TRUE(fp_decode(buf, out));
  buf[63] = 0x02;  // 2^505 > p
  EXPECT_FALSE(fp_decode(buf, out));
  // Round trip of random elements.
  for (int it = 0; it < 200; ++it) {
    Fp x = random_fp(), y;
    fp_encode(x, buf);
    ASSERT_TRUE(fp_decode(buf, y));
    EXPECT_TRUE(fp_equal(x, y));
  }
}

TEST_F(FieldTest, Fp2MatchesGmpAndSquareRootsAreCanonical) {
  Mpz a0, a1, b0, b1, r0, r1, t;
  for (int it = 0; it < 300; ++it) {
    Fp2 x{random_fp(), random_fp()}, y{random_fp(), random_fp()};
    to_mpz(x.re, a0.v);
    to_mpz(x.im, a1.v);
    to_mpz(y.re, b0.v);
    to_mpz(y.im, b1.v);
    // (a0 + a1 i)(b0 + b1 i) = a0b0 - a1b1 + (a0b1 + a1b0) i
    mpz_mul(r0.v, a0.v, b0.v);
    mpz_submul(r0.v, a1.v, b1.v);
    mpz_mod(r0.v, r0.v, p.v);
    mpz_mul(r1.v, a0.v, b1.v);
    mpz_addmul(r1.v, a1.v, b0.v);
    mpz_mod(r1.v, r1.v, p.v);
    Fp2 m = fp2_mul(x, y);
    expect_eq(m.re, r0.v);
    expect_eq(m.im, r1.v);
    Fp2 s = fp2_sqr(x), s2 = fp2_mul(x, x);
    EXPECT_TRUE(fp2_equal(s, s2));
    if (!fp2_is_zero(x)) {
      EXPECT_TRUE(fp2_is_one(fp2_mul(x, fp2_inv(x))));
    }
    // Squareness in GF(p^2) is squareness of the norm in GF(p).
    mpz_mul(t.v, a0.v, a0.v);
    mpz_addmul(t.v, a1.v, a1.v);
    mpz_mod(t.v, t.v, p.v);
    EXPECT_EQ(fp2_is_square(x), mpz_legendre(t.v, p.v) >= 0);
    // sqrt of a square: squares back, and has an even real part (or is 0 + even i).
    Fp2 root;
    ASSERT_TRUE(fp2_sqrt_checked(s, root));
    Mpz re, im;
    to_mpz(root.re, re.v);
    to_mpz(root.im, im.v);
    if (mpz_sgn(re.v) != 0) {
      EXPECT_TRUE(mpz_even_p(re.v));
    } else {
      EXPECT_TRUE(mpz_even_p(im.v));
    }
  }
  // Pure real and pure imaginary squares, where the root formula has special cases.
  for (uint64_t v : {1ull, 4ull, 9ull, 7ull}) {
    Fp2 x = fp2_from_u64(v), root;
    EXPECT_TRUE(fp2_sqrt_checked(x, root)) << v;  // every element of GF(p) is a square in GF(p^2)
    EXPECT_TRUE(fp2_sqrt_checked(fp2_neg(x), root)) << v;
    Fp2 iv{fp_zero(), fp_from_u64(v)};
    EXPECT_TRUE(fp2_sqrt_checked(iv, root)) << v;
  }
  std::vector<Fp2> xs;
  for (int i = 0; i < 5; ++i) xs.push_back({random_fp(), random_fp()});
  std::vector<Fp2> inv = xs;
  fp2_batch_inv(inv);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(fp2_is_one(fp2_mul(xs[i], inv[i])));
}

// The unreduced sums of the theta chains (components up to 4p - 4) go into fp2_mul and
// fp2_sqr_unreduced: the products must equal those of the reduced sums, at the bounds
// too (every component p - 1 gives the largest sums, zero the largest offsets).
TEST_F(FieldTest, UnreducedSumsGiveTheProductsOfTheReducedOnes) {
  const Fp top = fp_neg(fp_one());  // p - 1
  struct Pair {
    Fp2 a, b;
  };
  std::vector<Pair> cases = {{{top, top}, {top, top}},
                             {{top, top}, fp2_zero()},
                             {fp2_zero(), {top, top}},
                             {{top, fp_zero()}, {fp_zero(), top}},
                             {fp2_zero(), fp2_zero()}};
  for (int it = 0; it < 200; ++it) cases.push_back({{random_fp(), random_fp()}, {random_fp(), random_fp()}});
  for (const auto& [a, b] : cases) {
    // Both levels of a Hadamard transform, as the chain forms them.
    const Fp2 sum = fp2_add_unreduced(a, b), diff = fp2_sub_unreduced(a, b);  // below 2p
    const Fp2 sum_r = fp2_add(a, b), diff_r = fp2_sub(a, b);
    const Fp2 outer[2] = {fp2_add_unreduced(sum, diff), fp2_sub_unreduced2(sum, diff)};  // below 4p
    const Fp2 outer_r[2] = {fp2_add(sum_r, diff_r), fp2_sub(sum_r, diff_r)};
    const Fp2 middle[2] = {sum, diff}, middle_r[2] = {sum_r, diff_r};
    for (int k = 0; k < 2; ++k) {
      EXPECT_TRUE(fp2_equal(fp2_sqr_unreduced(outer[k]), fp2_sqr(outer_r[k])));
      EXPECT_TRUE(fp2_equal(fp2_sqr_unreduced(middle[k]), fp2_sqr(middle_r[k])));
      EXPECT_TRUE(fp2_equal(fp2_mul(outer[k], a), fp2_mul(outer_r[k], a)));
      EXPECT_TRUE(fp2_equal(fp2_mul(b, outer[k]), fp2_mul(b, outer_r[k])));
      EXPECT_TRUE(fp2_equal(fp2_mul(outer[k], outer[1 - k]), fp2_mul(outer_r[k], outer_r[1 - k])));
      EXPECT_TRUE(fp2_equal(fp2_sqr_unreduced(a), fp2_sqr(a)));
    }
  }
}

}  // namespace
}  // namespace vesk_isogeny

TEST(FieldKernels, ProcessorSpecificPathsEqualTheGenericOnes) {
  // The products and the reduction on limbs at their edges (all ones, zero, the top of
  // the ranges the callers feed: factors below 2^507, products below 2^1019).
  std::mt19937_64 rng{77};
  auto limb = [&](int kind) -> uint64_t {
    switch (kind) {
      case 0: return 0;
      case 1: return ~0ull;
      case 2: return 1;
      default: return rng();
    }
  };
  for (int it = 0; it < 20000; ++it) {
    uint64_t a[8], b[8], t[17], u[17], r1[8], r2[8];
    for (int i = 0; i < 8; ++i) {
      a[i] = limb(it % 5 == 0 ? 1 : static_cast<int>(rng() % 6));
      b[i] = limb(it % 7 == 0 ? 1 : static_cast<int>(rng() % 6));
    }
    a[7] >>= 5 + rng() % 3;  // below 2^507
    b[7] >>= 5 + rng() % 3;
    vesk_isogeny::detail::mul_wide_generic(a, b, t);
    vesk_isogeny::detail::mul_wide(a, b, u);
    ASSERT_EQ(std::memcmp(t, u, sizeof t), 0) << it;
    vesk_isogeny::detail::sqr_wide_generic(a, t);
    vesk_isogeny::detail::sqr_wide(a, u);
    ASSERT_EQ(std::memcmp(t, u, sizeof t), 0) << it;
    // Any t below 2^1019, not only products.
    for (int i = 0; i < 16; ++i) t[i] = limb(it % 3 == 0 ? 1 : static_cast<int>(rng() % 6));
    t[15] >>= 5 + rng() % 8;
    t[16] = 0;
    std::memcpy(u, t, sizeof t);
    vesk_isogeny::detail::redc_generic(t, r1);
    vesk_isogeny::detail::redc(u, r2);
    ASSERT_EQ(std::memcmp(r1, r2, sizeof r1), 0) << it;
    ASSERT_FALSE(vesk_isogeny::detail::geq_p(r2));
  }
}
