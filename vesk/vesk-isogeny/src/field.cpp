/*
 * Implements arithmetic modulo p = 27 * 2^500 - 1 and in its quadratic extension with i^2 = -1.
 * Elements stay in Montgomery form, x * 2^512 mod p, and become plain integers only for encoding
 * and parity tests. One shared power, (p - 3) / 4, yields inverses, square roots and the square
 * test; the extension reduces its own inverse and square test to these through the norm re^2 +
 * im^2. Plain inverses and roots signal no failure, so callers check their inputs or results.
 */
#include "vesk_isogeny/field.hpp"

#include <vector>

namespace vesk_isogeny {
namespace {

constexpr Fp kOne{{0x97ull, 0, 0, 0, 0, 0, 0, 0x0130000000000000ull}};  // 2^512 mod p
constexpr Fp kR2{{0xed097b425ed0f19aull, 0x097b425ed097b425ull, 0x7b425ed097b425edull, 0x425ed097b425ed09ull,
                  0x5ed097b425ed097bull, 0xd097b425ed097b42ull, 0x97b425ed097b425eull, 0x0045ed097b425ed0ull}};
// 1/3 in Montgomery form: three times this value is kOne + 2p.
constexpr Fp kInv3{{0x5555555555555587ull, 0x5555555555555555ull, 0x5555555555555555ull, 0x5555555555555555ull,
                    0x5555555555555555ull, 0x5555555555555555ull, 0x5555555555555555ull, 0x0185555555555555ull}};

Fp sqr_n(Fp x, int n) {
  for (int i = 0; i < n; ++i) x = fp_sqr(x);
  return x;
}

// a^(2^k - 1), k >= 1, by doubling the run of ones along the bits of k.
Fp pow_ones(const Fp& a, unsigned k) {
  // k must be nonzero, as __builtin_clz(0) is undefined. After each pass x = a^(2^n - 1); for k =
  // 498, n runs 1, 3, 7, 15, 31, 62, 124, 249, 498.
  int top = 31 - __builtin_clz(k);
  Fp x = a;
  unsigned n = 1;
  for (int b = top - 1; b >= 0; --b) {
    x = fp_mul(sqr_n(x, (int)n), x);
    n *= 2;
    if ((k >> b) & 1) {
      x = fp_mul(fp_sqr(x), a);
      n += 1;
    }
  }
  return x;
}

}  // namespace

Fp fp_one() { return kOne; }

Fp fp_from_limbs(const uint64_t limbs[8]) {
  Fp r;
  std::memcpy(r.v, limbs, 64);
  // The Montgomery product divides by 2^512, so the factor 2^1024 mod p leaves x * 2^512.
  return fp_mul(r, kR2);
}

void fp_to_limbs(const Fp& a, uint64_t limbs[8]) {
  uint64_t t[17] = {};
  std::memcpy(t, a.v, 64);
  detail::redc(t, limbs);
}

Fp fp_from_u64(uint64_t x) {
  uint64_t l[8] = {x, 0, 0, 0, 0, 0, 0, 0};
  return fp_from_limbs(l);
}

Fp fp_mul_small(const Fp& a, uint32_t n) { return fp_mul(a, fp_from_u64(n)); }

Fp fp_half(const Fp& a) {
  // Halving commutes with the Montgomery factor: (x or x + p) / 2.
  Fp r = a;
  uint64_t top = 0;
  // p is odd, so adding it makes an odd value even and keeps its residue: 1 becomes (1 + p) / 2 =
  // 27 * 2^499.
  if (r.v[0] & 1) {
    uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
      detail::u128 s = (detail::u128)r.v[i] + detail::kP[i] + carry;
      r.v[i] = (uint64_t)s;
      carry = (uint64_t)(s >> 64);
    }
    top = carry;
  }
  for (int i = 0; i < 7; ++i) r.v[i] = (r.v[i] >> 1) | (r.v[i + 1] << 63);
  r.v[7] = (r.v[7] >> 1) | (top << 63);
  return r;
}

Fp fp_div3(const Fp& a) { return fp_mul(a, kInv3); }

Fp fp_exp3div4(const Fp& a) {
  // (p - 3) / 4 = 26 * 2^498 + (2^498 - 1)
  Fp a2 = fp_sqr(a);
  Fp a3 = fp_mul(a2, a);
  Fp a13 = fp_mul(fp_sqr(fp_sqr(a3)), a);  // a^12 * a
  Fp a26 = fp_sqr(a13);
  return fp_mul(sqr_n(a26, 498), pow_ones(a, 498));
}

Fp fp_inv(const Fp& a) {
  // p - 2 = 4 * (p - 3) / 4 + 1
  Fp e = fp_exp3div4(a);
  // Zero has no inverse and comes back as zero.
  return fp_mul(fp_sqr(fp_sqr(e)), a);
}

// This is a^((p + 1) / 4), a root only if a is a square; otherwise its square is -a.
Fp fp_sqrt(const Fp& a) { return fp_mul(fp_exp3div4(a), a); }

bool fp_is_square(const Fp& a) {
  if (fp_is_zero(a)) return true;
  // a^((p-1)/2) = (a^((p-3)/4))^2 * a
  Fp e = fp_exp3div4(a);
  return fp_equal(fp_mul(fp_sqr(e), a), kOne);
}

void fp_encode(const Fp& a, uint8_t out[FP_BYTES]) {
  uint64_t l[8];
  fp_to_limbs(a, l);
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 8; ++b) out[8 * i + b] = (uint8_t)(l[i] >> (8 * b));
}

bool fp_decode(const uint8_t in[FP_BYTES], Fp& out) {
  uint64_t l[8];
  for (int i = 0; i < 8; ++i) {
    uint64_t w = 0;
    for (int b = 7; b >= 0; --b) w = (w << 8) | in[8 * i + b];
    l[i] = w;
  }
  // Refusing values of p or more leaves each element a single accepted encoding.
  if (detail::geq_p(l)) return false;
  out = fp_from_limbs(l);
  return true;
}

Fp2 fp2_inv(const Fp2& a) {
  Fp n = fp_inv(fp_add(fp_sqr(a.re), fp_sqr(a.im)));
  return {fp_mul(a.re, n), fp_neg(fp_mul(a.im, n))};
}

void fp2_batch_inv(std::span<Fp2> xs) {
  if (xs.empty()) return;
  std::vector<Fp2> prefix(xs.size());
  prefix[0] = xs[0];
  for (size_t i = 1; i < xs.size(); ++i) prefix[i] = fp2_mul(prefix[i - 1], xs[i]);
  // One zero entry makes this product zero and wipes out every result, so callers must exclude
  // zeros.
  Fp2 inv = fp2_inv(prefix.back());
  for (size_t i = xs.size(); i-- > 1;) {
    // Here inv is the inverse of xs[0] * ... * xs[i]; the old xs[i] is kept to strip it from inv
    // afterwards.
    Fp2 xi = xs[i];
    xs[i] = fp2_mul(inv, prefix[i - 1]);
    inv = fp2_mul(inv, xi);
  }
  xs[0] = inv;
}

bool fp2_is_square(const Fp2& a) { return fp_is_square(fp_add(fp_sqr(a.re), fp_sqr(a.im))); }

// Parity is read from the plain integer, since the Montgomery limbs have an unrelated low bit.
static bool fp_is_odd(const Fp& a) {
  uint64_t l[8];
  fp_to_limbs(a, l);
  return l[0] & 1;
}

Fp2 fp2_sqrt(const Fp2& a) {
  // delta = sqrt(a0^2 + a1^2); x0 = (delta + a0) / 2 is then a square in GF(p) for one of
  // the two signs of delta, and sqrt(a) = x + (a1 / 2x) i.
  Fp x0 = fp_sqrt(fp_add(fp_sqr(a.re), fp_sqr(a.im)));
  // For a = -1, delta = 1 would cancel a0; using a0 twice gives t0 = -4 and the root +-i.
  if (fp_is_zero(a.im)) x0 = a.re;  // avoid delta = -a0, which would give x0 = 0
  x0 = fp_add(x0, a.re);
  Fp t0 = fp_add(x0, x0);
  Fp x1 = fp_exp3div4(t0);
  x0 = fp_mul(x0, x1);
  x1 = fp_mul(x1, a.im);
  Fp t1 = fp_sqr(fp_add(x0, x0));
  Fp re, im;
  // t1 is t0 times its quadratic character, so equality means t0 is a square; otherwise the parts
  // swap roles.
  if (fp_equal(t0, t1)) {
    re = x0;
    im = x1;
  } else {
    re = x1;
    im = fp_neg(x0);
  }
  // Of the two roots, pick the one with even re, or even im when re is zero; negation flips parity
  // because p is odd.
  bool negate = fp_is_odd(re) || (fp_is_zero(re) && fp_is_odd(im));
  if (negate) {
    re = fp_neg(re);
    im = fp_neg(im);
  }
  return {re, im};
}

bool fp2_sqrt_checked(const Fp2& a, Fp2& root) {
  // root is overwritten even when the check fails.
  root = fp2_sqrt(a);
  return fp2_equal(fp2_sqr(root), a);
}

void fp2_encode(const Fp2& a, uint8_t out[FP2_BYTES]) {
  fp_encode(a.re, out);
  fp_encode(a.im, out + FP_BYTES);
}

bool fp2_decode(const uint8_t in[FP2_BYTES], Fp2& out) {
  Fp re, im;
  if (!fp_decode(in, re) || !fp_decode(in + FP_BYTES, im)) return false;
  out = {re, im};
  return true;
}

}  // namespace vesk_isogeny
