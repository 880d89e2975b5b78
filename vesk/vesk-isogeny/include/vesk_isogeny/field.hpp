// Arithmetic in GF(p) and GF(p^2) = GF(p)[i]/(i^2 + 1) for p = 27*2^500 - 1.
//
// Elements are kept in Montgomery form (a*2^512 mod p) on eight 64-bit limbs, always
// fully reduced to [0, p). p = c*2^448 - 1 with c = 27*2^52, so p = -1 mod 2^64 and a
// Montgomery reduction step costs one 64x64 product instead of eight.
//
// Everything here handles public data (signature verification): branches depend on
// values, nothing is constant time. Signing code must not reuse these routines
// without a constant-time review.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>

#include "vesk_isogeny/field_mulx.hpp"
#endif

namespace vesk_isogeny {

inline constexpr size_t FP_BYTES = 64;
inline constexpr size_t FP2_BYTES = 2 * FP_BYTES;

struct Fp {
  uint64_t v[8];  // Montgomery form, < p
};

namespace detail {
using u128 = unsigned __int128;
inline constexpr uint64_t kP[8] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, (27ull << 52) - 1};
inline constexpr uint64_t kC = 27ull << 52;  // p + 1 = kC * 2^448

#if defined(__x86_64__)
// Whether this processor has mulx (BMI2) and adcx/adox (ADX); read once at start-up.
inline const bool kHasMulx = [] {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b >> 8 & 1) != 0 && (b >> 19 & 1) != 0;  // BMI2, ADX
}();
#endif

inline bool geq_p(const uint64_t a[8]) {
  for (int i = 7; i >= 0; --i) {
    if (a[i] != kP[i]) return a[i] > kP[i];
  }
  return true;
}
inline void sub_p(uint64_t a[8]) {
  uint64_t borrow = 0;
  for (int i = 0; i < 8; ++i) {
    u128 d = (u128)a[i] - kP[i] - borrow;
    a[i] = (uint64_t)d;
    borrow = (uint64_t)(d >> 64) & 1;
  }
}

// a (below 2^512) minus p until it is below p.
inline void reduce_below_p(uint64_t a[8]) {
#if defined(__x86_64__)
  for (;;) {
    uint64_t d[8];
    unsigned char borrow = 0;
    for (int i = 0; i < 8; ++i) {
      unsigned long long x;
      borrow = _subborrow_u64(borrow, a[i], kP[i], &x);
      d[i] = x;
    }
    if (borrow) return;
    std::memcpy(a, d, 64);
  }
#else
  while (geq_p(a)) sub_p(a);
#endif
}

// t (16 limbs, < 2^1019) -> t / 2^512 mod p, fully reduced; redc picks the fastest
// the processor has, the generic forms are kept callable for tests.
inline void redc_generic(uint64_t t[17], uint64_t out[8]) {
  // The low limbs 0..6 are each cancelled by m_i = t_i, which adds m_i*kC at limb i+7.
  uint64_t carry = 0;
  for (int i = 0; i < 7; ++i) {
    u128 s = (u128)t[i] * kC + t[i + 7] + carry;
    t[i + 7] = (uint64_t)s;
    carry = (uint64_t)(s >> 64);
  }
  for (int i = 14; i < 17 && carry; ++i) {
    u128 s = (u128)t[i] + carry;
    t[i] = (uint64_t)s;
    carry = (uint64_t)(s >> 64);
  }
  // Limb 7 (now final) is cancelled the same way.
  u128 s = (u128)t[7] * kC + t[14];
  t[14] = (uint64_t)s;
  carry = (uint64_t)(s >> 64);
  s = (u128)t[15] + carry;
  t[15] = (uint64_t)s;
  t[16] += (uint64_t)(s >> 64);
  std::memcpy(out, t + 8, 64);
  // t[16] is zero for every input we feed (result < 2^507 < 2^512).
  reduce_below_p(out);
}

inline void redc(uint64_t t[17], uint64_t out[8]) {
#if defined(__x86_64__)
  if (kHasMulx) {
    redc_mulx(t, out);
    reduce_below_p(out);
    return;
  }
#endif
  redc_generic(t, out);
}

// Product scanning (Comba): each column of partial products is summed into a 192-bit
// accumulator held in registers, which compilers turn into mul/add/adc chains.
inline void mul_wide_generic(const uint64_t a[8], const uint64_t b[8], uint64_t t[17]) {
  u128 acc = 0;
  uint64_t ov = 0;
#pragma GCC unroll 16
  for (int k = 0; k < 15; ++k) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      int j = k - i;
      if (j < 0 || j > 7) continue;
      ov += __builtin_add_overflow(acc, (u128)a[i] * b[j], &acc);
    }
    t[k] = (uint64_t)acc;
    acc = (acc >> 64) | ((u128)ov << 64);
    ov = 0;
  }
  t[15] = (uint64_t)acc;
  t[16] = 0;
}
inline void mul_wide(const uint64_t a[8], const uint64_t b[8], uint64_t t[17]) {
#if defined(__x86_64__)
  if (kHasMulx) {
    mul_wide_mulx(a, b, t);
    t[16] = 0;
    return;
  }
#endif
  mul_wide_generic(a, b, t);
}

// The same with each off-diagonal product computed once and added twice.
inline void sqr_wide_generic(const uint64_t a[8], uint64_t t[17]) {
  u128 acc = 0;
  uint64_t ov = 0;
#pragma GCC unroll 16
  for (int k = 0; k < 15; ++k) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      int j = k - i;
      if (j < i || j > 7) continue;
      u128 p = (u128)a[i] * a[j];
      ov += __builtin_add_overflow(acc, p, &acc);
      if (i != j) ov += __builtin_add_overflow(acc, p, &acc);
    }
    t[k] = (uint64_t)acc;
    acc = (acc >> 64) | ((u128)ov << 64);
    ov = 0;
  }
  t[15] = (uint64_t)acc;
  t[16] = 0;
}
inline void sqr_wide(const uint64_t a[8], uint64_t t[17]) {
#if defined(__x86_64__)
  if (kHasMulx) {
    mul_wide_mulx(a, a, t);
    t[16] = 0;
    return;
  }
#endif
  sqr_wide_generic(a, t);
}

// a + b for plain integers of 8 limbs (no reduction; the caller keeps it below 2^512).
inline void add_raw(const uint64_t a[8], const uint64_t b[8], uint64_t out[8]) {
#if defined(__x86_64__)
  unsigned char c = 0;
  for (int i = 0; i < 8; ++i) {
    unsigned long long x;
    c = _addcarry_u64(c, a[i], b[i], &x);
    out[i] = x;
  }
#else
  uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    u128 s = (u128)a[i] + b[i] + carry;
    out[i] = (uint64_t)s;
    carry = (uint64_t)(s >> 64);
  }
#endif
}
// a - b over 17 limbs, a >= b.
inline void sub_wide(uint64_t a[17], const uint64_t b[17]) {
  uint64_t borrow = 0;
  for (int i = 0; i < 17; ++i) {
    u128 d = (u128)a[i] - b[i] - borrow;
    a[i] = (uint64_t)d;
    borrow = (uint64_t)(d >> 64) & 1;
  }
}
#if defined(__x86_64__)
// a -= b over 16 limbs; the borrow out.
inline unsigned char sub16(uint64_t a[16], const uint64_t b[16]) {
  unsigned char br = 0;
  for (int i = 0; i < 16; ++i) {
    unsigned long long x;
    br = _subborrow_u64(br, a[i], b[i], &x);
    a[i] = x;
  }
  return br;
}
// a += (p * 2^512 if add, else 0) modulo 2^1024.
inline void add_p_high_if(uint64_t a[16], unsigned char add) {
  const uint64_t mask = 0 - static_cast<uint64_t>(add);
  unsigned char c = 0;
  for (int i = 0; i < 8; ++i) {
    unsigned long long x;
    c = _addcarry_u64(c, a[8 + i], kP[i] & mask, &x);
    a[8 + i] = x;
  }
}
#endif
// a += p * 2^512
inline void add_p_high(uint64_t a[17]) {
  uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    u128 s = (u128)a[8 + i] + kP[i] + carry;
    a[8 + i] = (uint64_t)s;
    carry = (uint64_t)(s >> 64);
  }
  a[16] += carry;
}
}  // namespace detail

// ---- GF(p) ----
inline Fp fp_zero() { return Fp{}; }
Fp fp_one();
// Small non-negative integer.
Fp fp_from_u64(uint64_t x);
inline bool fp_is_zero(const Fp& a) {
  uint64_t acc = 0;
  for (uint64_t x : a.v) acc |= x;
  return acc == 0;
}
inline bool fp_equal(const Fp& a, const Fp& b) { return std::memcmp(a.v, b.v, 64) == 0; }

inline Fp fp_add(const Fp& a, const Fp& b) {
  Fp r;
#if defined(__x86_64__)
  // a + b < 2p < 2^506, then a + b - p kept unless it borrowed.
  uint64_t s[8], d[8];
  unsigned char c = 0, borrow = 0;
  for (int i = 0; i < 8; ++i) {
    unsigned long long x;
    c = _addcarry_u64(c, a.v[i], b.v[i], &x);
    s[i] = x;
  }
  for (int i = 0; i < 8; ++i) {
    unsigned long long x;
    borrow = _subborrow_u64(borrow, s[i], detail::kP[i], &x);
    d[i] = x;
  }
  const uint64_t keep = 0 - static_cast<uint64_t>(borrow);
  for (int i = 0; i < 8; ++i) r.v[i] = (s[i] & keep) | (d[i] & ~keep);
#else
  detail::add_raw(a.v, b.v, r.v);  // < 2p < 2^506
  if (detail::geq_p(r.v)) detail::sub_p(r.v);
#endif
  return r;
}
inline Fp fp_sub(const Fp& a, const Fp& b) {
  Fp r;
#if defined(__x86_64__)
  // a - b, plus p where it borrowed.
  unsigned char br = 0, c = 0;
  for (int i = 0; i < 8; ++i) {
    unsigned long long x;
    br = _subborrow_u64(br, a.v[i], b.v[i], &x);
    r.v[i] = x;
  }
  const uint64_t mask = 0 - static_cast<uint64_t>(br);
  for (int i = 0; i < 8; ++i) {
    unsigned long long x;
    c = _addcarry_u64(c, r.v[i], detail::kP[i] & mask, &x);
    r.v[i] = x;
  }
#else
  uint64_t borrow = 0;
  for (int i = 0; i < 8; ++i) {
    detail::u128 d = (detail::u128)a.v[i] - b.v[i] - borrow;
    r.v[i] = (uint64_t)d;
    borrow = (uint64_t)(d >> 64) & 1;
  }
  if (borrow) {
    uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
      detail::u128 s = (detail::u128)r.v[i] + detail::kP[i] + carry;
      r.v[i] = (uint64_t)s;
      carry = (uint64_t)(s >> 64);
    }
  }
#endif
  return r;
}
inline Fp fp_neg(const Fp& a) { return fp_sub(Fp{}, a); }
inline Fp fp_mul(const Fp& a, const Fp& b) {
  uint64_t t[17];
  detail::mul_wide(a.v, b.v, t);
  Fp r;
  detail::redc(t, r.v);
  return r;
}
inline Fp fp_sqr(const Fp& a) {
  uint64_t t[17];
  detail::sqr_wide(a.v, t);
  Fp r;
  detail::redc(t, r.v);
  return r;
}
Fp fp_mul_small(const Fp& a, uint32_t n);
Fp fp_half(const Fp& a);
Fp fp_div3(const Fp& a);
// a^((p-3)/4); a^((p+1)/4) is a square root of a when one exists.
Fp fp_exp3div4(const Fp& a);
// 1/a by Fermat; 0 maps to 0.
Fp fp_inv(const Fp& a);
Fp fp_sqrt(const Fp& a);
// Legendre symbol test: true for squares, including 0.
bool fp_is_square(const Fp& a);

// Canonical little-endian 64 bytes of the value (not of its Montgomery form).
void fp_encode(const Fp& a, uint8_t out[FP_BYTES]);
// Strict: false (and `out` untouched) unless the 64 bytes encode an integer below p.
bool fp_decode(const uint8_t in[FP_BYTES], Fp& out);
// Plain integer limbs (< p) to field element and back; used by tests.
Fp fp_from_limbs(const uint64_t limbs[8]);
void fp_to_limbs(const Fp& a, uint64_t limbs[8]);

// ---- GF(p^2) ----
struct Fp2 {
  Fp re, im;
};
inline Fp2 fp2_zero() { return Fp2{}; }
inline Fp2 fp2_one() { return Fp2{fp_one(), Fp{}}; }
inline Fp2 fp2_from_u64(uint64_t x) { return Fp2{fp_from_u64(x), Fp{}}; }
inline bool fp2_is_zero(const Fp2& a) { return fp_is_zero(a.re) && fp_is_zero(a.im); }
inline bool fp2_equal(const Fp2& a, const Fp2& b) { return fp_equal(a.re, b.re) && fp_equal(a.im, b.im); }
inline bool fp2_is_one(const Fp2& a) { return fp_equal(a.re, fp_one()) && fp_is_zero(a.im); }
inline Fp2 fp2_add(const Fp2& a, const Fp2& b) { return {fp_add(a.re, b.re), fp_add(a.im, b.im)}; }
inline Fp2 fp2_sub(const Fp2& a, const Fp2& b) { return {fp_sub(a.re, b.re), fp_sub(a.im, b.im)}; }
inline Fp2 fp2_neg(const Fp2& a) { return {fp_neg(a.re), fp_neg(a.im)}; }
inline Fp2 fp2_dbl(const Fp2& a) { return fp2_add(a, a); }

// Karatsuba with one lazy reduction per component. Components below 4p in either factor
// (the unreduced sums below) give the same, fully reduced product.
inline Fp2 fp2_mul(const Fp2& a, const Fp2& b) {
  uint64_t t0[17], t1[17], t2[17], sa[8], sb[8];
  detail::mul_wide(a.re.v, b.re.v, t0);
  detail::mul_wide(a.im.v, b.im.v, t1);
  detail::add_raw(a.re.v, a.im.v, sa);
  detail::add_raw(b.re.v, b.im.v, sb);
  detail::mul_wide(sa, sb, t2);  // < 4p^2
#if defined(__x86_64__)
  detail::sub16(t2, t0);
  detail::sub16(t2, t1);  // a0b1 + a1b0 >= 0
  // a0b0 - a1b1, plus p*2^512 when that is negative: the same residue, >= 0.
  detail::add_p_high_if(t0, detail::sub16(t0, t1));
  t0[16] = t2[16] = 0;
#else
  detail::sub_wide(t2, t0);
  detail::sub_wide(t2, t1);  // a0b1 + a1b0 >= 0
  detail::add_p_high(t0);
  detail::sub_wide(t0, t1);  // a0b0 - a1b1 + p*2^512 >= 0
#endif
  Fp2 r;
  detail::redc(t0, r.re.v);
  detail::redc(t2, r.im.v);
  return r;
}
// (a + b)(a - b + p) and (2a) b, unreduced factors below 2p: products below 4p^2.
inline Fp2 fp2_sqr(const Fp2& a) {
  uint64_t s[8], d[8], a2[8], t[17];
  detail::add_raw(a.re.v, a.im.v, s);
  detail::add_raw(a.re.v, detail::kP, d);
  uint64_t borrow = 0;
  for (int i = 0; i < 8; ++i) {
    detail::u128 x = (detail::u128)d[i] - a.im.v[i] - borrow;
    d[i] = (uint64_t)x;
    borrow = (uint64_t)(x >> 64) & 1;
  }
  detail::add_raw(a.re.v, a.re.v, a2);
  Fp2 r;
  detail::mul_wide(s, d, t);
  detail::redc(t, r.re.v);
  detail::mul_wide(a2, a.im.v, t);
  detail::redc(t, r.im.v);
  return r;
}

// ---- unreduced sums (the theta model's Hadamard transforms) ----
// The results below are not canonical values: each component is below the bound named.
// They may only go straight into fp2_mul (either factor may have components below 4p:
// its products stay below 64 p^2 < 2^1016, within what the reduction takes) or
// fp2_sqr_unreduced, whose results are fully reduced. Nothing else accepts them.
namespace detail {
inline constexpr uint64_t kP2[8] = {0xfffffffffffffffeull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, 0x035fffffffffffffull};
inline constexpr uint64_t kP4[8] = {0xfffffffffffffffcull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, 0x06bfffffffffffffull};
// a + off - b for b <= a + off (no reduction).
inline void sub_offset(const uint64_t a[8], const uint64_t b[8], const uint64_t off[8], uint64_t out[8]) {
  uint64_t s[8];
  add_raw(a, off, s);
#if defined(__x86_64__)
  unsigned char br = 0;
  for (int i = 0; i < 8; ++i) {
    unsigned long long x;
    br = _subborrow_u64(br, s[i], b[i], &x);
    out[i] = x;
  }
#else
  uint64_t borrow = 0;
  for (int i = 0; i < 8; ++i) {
    u128 d = (u128)s[i] - b[i] - borrow;
    out[i] = (uint64_t)d;
    borrow = (uint64_t)(d >> 64) & 1;
  }
#endif
}
}  // namespace detail
// a + b: components below 2p give components below 4p.
inline Fp2 fp2_add_unreduced(const Fp2& a, const Fp2& b) {
  Fp2 r;
  detail::add_raw(a.re.v, b.re.v, r.re.v);
  detail::add_raw(a.im.v, b.im.v, r.im.v);
  return r;
}
// a + p - b for reduced a and b: components below 2p.
inline Fp2 fp2_sub_unreduced(const Fp2& a, const Fp2& b) {
  Fp2 r;
  detail::sub_offset(a.re.v, b.re.v, detail::kP, r.re.v);
  detail::sub_offset(a.im.v, b.im.v, detail::kP, r.im.v);
  return r;
}
// a + 2p - b for components below 2p: components below 4p.
inline Fp2 fp2_sub_unreduced2(const Fp2& a, const Fp2& b) {
  Fp2 r;
  detail::sub_offset(a.re.v, b.re.v, detail::kP2, r.re.v);
  detail::sub_offset(a.im.v, b.im.v, detail::kP2, r.im.v);
  return r;
}
// a^2 for components below 4p, fully reduced: (a + b)(a - b + 4p) and (2a) b, factors
// below 8p.
inline Fp2 fp2_sqr_unreduced(const Fp2& a) {
  uint64_t s[8], d[8], a2[8], t[17];
  detail::add_raw(a.re.v, a.im.v, s);
  detail::sub_offset(a.re.v, a.im.v, detail::kP4, d);
  detail::add_raw(a.re.v, a.re.v, a2);
  Fp2 r;
  detail::mul_wide(s, d, t);
  detail::redc(t, r.re.v);
  detail::mul_wide(a2, a.im.v, t);
  detail::redc(t, r.im.v);
  return r;
}

inline Fp2 fp2_mul_fp(const Fp2& a, const Fp& b) { return {fp_mul(a.re, b), fp_mul(a.im, b)}; }
inline Fp2 fp2_mul_small(const Fp2& a, uint32_t n) { return {fp_mul_small(a.re, n), fp_mul_small(a.im, n)}; }
inline Fp2 fp2_half(const Fp2& a) { return {fp_half(a.re), fp_half(a.im)}; }
inline Fp2 fp2_conj(const Fp2& a) { return {a.re, fp_neg(a.im)}; }
// 1/a; 0 maps to 0.
Fp2 fp2_inv(const Fp2& a);
// Inverts every element in place with one inversion (zeros make every output zero).
void fp2_batch_inv(std::span<Fp2> xs);
bool fp2_is_square(const Fp2& a);
// The square root whose real part is even (or, when it is zero, whose imaginary part
// is even), as canonical integers. For a non-square the result is unspecified but
// deterministic.
Fp2 fp2_sqrt(const Fp2& a);
// Square root and whether it squares back to `a`.
bool fp2_sqrt_checked(const Fp2& a, Fp2& root);

void fp2_encode(const Fp2& a, uint8_t out[FP2_BYTES]);
bool fp2_decode(const uint8_t in[FP2_BYTES], Fp2& out);

}  // namespace vesk_isogeny
