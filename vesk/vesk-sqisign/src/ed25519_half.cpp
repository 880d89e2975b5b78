// Ed25519 verification with half-size scalars, for keys seen once (wallets, authors).
//
// The cofactorless check is D = R - [S]B + [h]A == identity. Multiplied by a small odd u
// with v = u*h (mod 8L), both about 128 bits, it reads [u]R + [v]A == [u*S mod L]B: the
// two variable-base multiplications share about 128 doublings instead of 253, and the
// base point's part rides along the same doublings, as two 128-bit halves over tables of
// odd multiples of B and [2^128]B built once.
//
// Why no verdict changes: 8L annihilates every point of the curve and B has order L, so
// [u]R + [v]A - [u*S mod L]B is exactly [u]D, torsion included. The group of points is
// cyclic of order 8L, and u is odd with 0 < |u| < L, so gcd(u, 8L) = 1 and [u]D is the
// identity only when D is. On every input it decides, the answer is the equation's, the
// one libsodium and OpenSSL both compute: inputs on which those two may differ (a
// small-order or non-canonically encoded A or R) are left to them.
//
// (u, v) is a short vector of the lattice {(u, v) : v = u*h mod 8L}: the extended
// Euclidean algorithm on (8L, h), stopped at the first remainder below 2^128, gives
// v = that remainder and u = its cofactor, |u| < 2^128. Two consecutive cofactors are
// coprime, so when that u is even the one before it is odd and serves instead (its
// remainder is above 2^128, mostly by a few bits; a pair longer than the arrays allow is
// left to libsodium). Variable time: every input is public.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "ed25519_detail.hpp"
#include "edwards.hpp"
#include "sodium_init.hpp"

namespace vesk_sqisign::ed25519::detail {
namespace {

using namespace vesk_sqisign::detail::edwards;

// The Euclidean steps' numbers: remainders below 2^256 in four limbs, and cofactors kept
// modulo 2^192 in three (two's complement). Every cofactor the steps end with is below
// 2^128 in absolute value (|t_i| <= 8L / r_(i-1), and the r before the end are 2^128 or
// more), so its residue modulo 2^192 is the cofactor itself.
struct Rem {
  u64 w[4];
};
struct Cof {
  u64 w[3];
};

// Limb vectors of N words, least significant first.
template <size_t N>
void limbs_shl(const u64 (&a)[N], u64 (&out)[N], int s) {
  const int whole = s / 64, bits = s % 64;
  for (int i = int(N) - 1; i >= 0; --i) {
    u64 v = 0;
    if (i >= whole) {
      v = a[i - whole] << bits;
      if (bits != 0 && i - whole >= 1) v |= a[i - whole - 1] >> (64 - bits);
    }
    out[i] = v;
  }
}

template <size_t N>
void limbs_sub(u64 (&a)[N], const u64 (&b)[N]) {
  u64 borrow = 0;
  for (size_t i = 0; i < N; ++i) {
    const u128 d = u128(a[i]) - b[i] - borrow;
    a[i] = u64(d);
    borrow = u64(d >> 64) & 1;
  }
}

int rem_bits(const Rem& a) {
  for (int i = 3; i >= 0; --i)
    if (a.w[i] != 0) return 64 * i + 64 - __builtin_clzll(a.w[i]);
  return 0;
}

bool rem_ge(const Rem& a, const Rem& b) {
  for (int i = 3; i >= 0; --i)
    if (a.w[i] != b.w[i]) return a.w[i] > b.w[i];
  return true;
}

Rem rem_shl(const Rem& a, int s) {
  Rem r;
  limbs_shl(a.w, r.w, s);
  return r;
}

void rem_shr1(Rem& a) {
  for (int i = 0; i < 3; ++i) a.w[i] = (a.w[i] >> 1) | (a.w[i + 1] << 63);
  a.w[3] >>= 1;
}

// a -= b << s, modulo 2^192.
void cof_sub_shl(Cof& a, const Cof& b, int s) {
  Cof t;
  limbs_shl(b.w, t.w, s);
  limbs_sub(a.w, t.w);
}

// 8L, the order of the curve's group: 2^255 plus a 128-bit tail, so it fits four limbs.
Rem eight_l() {
  Rem l;
  for (int i = 0; i < 4; ++i) l.w[i] = vesk_core::load_le64(kOrder + 8 * i);
  return rem_shl(l, 3);
}

// One Euclidean division by shifts and subtractions: r0 -= q*r1 and t0 -= q*t1 with
// q = floor(r0 / r1); r0 >= r1 > 0. Quotients are small but for rare steps, so this
// costs a few limb passes a step. r1 shifted to r0's length stays below 2^256.
void divide_step(Rem& r0, Cof& t0, const Rem& r1, const Cof& t1) {
  int s = rem_bits(r0) - rem_bits(r1);
  Rem rs = rem_shl(r1, s);
  for (;;) {
    if (rem_ge(r0, rs)) {
      limbs_sub(r0.w, rs.w);
      cof_sub_shl(t0, t1, s);
    }
    if (s-- == 0) break;
    rem_shr1(rs);
  }
}

// |u| and v up to this many bits are taken (the loop's doublings). The cofactors stay
// below 2^128; only the remainder beside an odd cofactor taken one step back can be long
// (h = L - 1 has no short pair with an odd u), and such a hash is left to libsodium.
constexpr int kMaxBits = 190;

struct HalfScalars {
  u64 u[3];  // |u|
  bool u_negative;
  u64 v[3];  // v >= 0
};

std::optional<HalfScalars> half_scalars(const uint8_t h[32]) {
  static const Rem n = eight_l();
  Rem r0 = n, r1;
  for (int i = 0; i < 4; ++i) r1.w[i] = vesk_core::load_le64(h + 8 * i);
  Cof t0{}, t1{{1, 0, 0}};
  while (rem_bits(r1) > 128) {
    divide_step(r0, t0, r1, t1);
    std::swap(r0, r1);
    std::swap(t0, t1);
  }
  const bool take_last = (t1.w[0] & 1) != 0;
  const Cof& t = take_last ? t1 : t0;
  const Rem& r = take_last ? r1 : r0;
  HalfScalars out{};
  out.u_negative = (t.w[2] >> 63) != 0;
  Cof mag = t;
  if (out.u_negative) {
    Cof zero{};
    cof_sub_shl(zero, t, 0);
    mag = zero;
  }
  const int u_bits = mag.w[2] ? 128 + 64 - __builtin_clzll(mag.w[2]) : 128;
  if (u_bits > kMaxBits || r.w[3] != 0 || rem_bits(r) > kMaxBits) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    out.u[i] = mag.w[i];
    out.v[i] = r.w[i];
  }
  return out;
}

// Width-w non-adjacent form: odd digits below 2^(w-1) in absolute value, each followed
// by at least w - 1 zeros; `out` must be zeroed, and the number of digits (at most the
// bit length + 1) is returned. Runs of zeros are skipped a word at a time.
int wnaf(const u64 in[3], int width, int8_t out[kMaxBits + 2]) {
  u64 k[3] = {in[0], in[1], in[2]};
  const u64 mask = (u64(1) << width) - 1;
  const int half = 1 << (width - 1);
  int n = 0;
  auto shift = [&](int z) {  // 0 < z < 64
    k[0] = (k[0] >> z) | (k[1] << (64 - z));
    k[1] = (k[1] >> z) | (k[2] << (64 - z));
    k[2] >>= z;
    n += z;
  };
  while ((k[0] | k[1] | k[2]) != 0) {
    if (k[0] == 0) {
      k[0] = k[1];
      k[1] = k[2];
      k[2] = 0;
      n += 64;
      continue;
    }
    if (const int z = __builtin_ctzll(k[0]); z != 0) shift(z);
    int d = int(k[0] & mask);
    if (d >= half) d -= 2 * half;
    if (d > 0) {
      k[0] -= u64(d);  // d is k's low bits: no borrow
    } else {
      const u64 before = k[0];
      k[0] += u64(-d);
      if (k[0] < before && ++k[1] == 0) ++k[2];
    }
    out[n] = int8_t(d);
    shift(1);
  }
  return n;
}

// B's part of the equation as two 128-bit halves, w = lo + 2^128 hi: the odd multiples
// 1, 3, ..., 127 of B and of [2^128]B as affine points, built once per process, so the
// halves ride along the shared doublings at one mixed addition per nine bits.
struct BaseOdd {
  Niels lo[64], hi[64];
};

BaseOdd build_base_odd() noexcept {
  Ext b;
  if (!decode(kBase, b)) std::abort();  // arithmetic is broken
  Ext b128 = b;
  for (int i = 0; i < 128; ++i) b128 = dbl(b128);
  std::array<Ext, 128> points;
  size_t n = 0;
  for (const Ext& base : {b, b128}) {
    const Cached twice = cached(dbl(base));
    Ext m = base;
    points[n++] = m;
    for (int j = 1; j < 64; ++j) {
      m = add(m, twice);
      points[n++] = m;
    }
  }
  std::array<Fe, 128> prefix;
  BaseOdd out;
  to_niels(points, prefix, [&](size_t i, const Niels& n) { (i < 64 ? out.lo[i] : out.hi[i - 64]) = n; });
  return out;
}

const BaseOdd& base_odd() noexcept {
  static const BaseOdd t = build_base_odd();
  return t;
}

// P, 3P, 5P, ..., 15P.
void odd_multiples(const Ext& p, Cached out[8]) {
  const Cached twice = cached(dbl(p));
  Ext m = p;
  out[0] = cached(m);
  for (int j = 1; j < 8; ++j) {
    m = add(m, twice);
    out[j] = cached(m);
  }
}

// acc + [d]P for a non-zero digit d, from P's odd multiples.
template <bool WithT>
Ext add_digit(const Ext& acc, const Cached (&odd)[8], int d) {
  return d > 0 ? add<WithT>(acc, odd[d >> 1]) : sub<WithT>(acc, odd[(-d) >> 1]);
}

// acc - [d]P for a non-zero digit d, from P's affine odd multiples.
template <bool WithT>
Ext sub_base_digit(const Ext& acc, const Niels (&odd)[64], int d) {
  return d > 0 ? msub<WithT>(acc, odd[d >> 1]) : madd<WithT>(acc, odd[(-d) >> 1]);
}

bool fe_equal(const Fe& a, const Fe& b) { return fe_is_zero(fe_sub(a, b)); }

}  // namespace

std::optional<bool> half_scalar_equation(const PublicKey& pk, const Signature& sig, const uint8_t h[32]) noexcept {
  Ext a, r;
  if (!decode(pk.data(), a) || !decode(sig.data(), r)) return false;
  vesk_sqisign::detail::ensure_sodium();
  const uint8_t* s = sig.data() + 32;
  const auto hs = half_scalars(h);
  if (!hs) return std::nullopt;
  if (hs->u_negative) {
    r.X = fe_neg(r.X);
    r.T = fe_neg(r.T);
  }
  // w = u*S mod L.
  uint8_t u_bytes[32] = {}, w[32];
  for (int i = 0; i < 3; ++i) vesk_core::store_le64(u_bytes + 8 * i, hs->u[i]);
  crypto_core_ed25519_scalar_mul(w, u_bytes, s);
  if (hs->u_negative) crypto_core_ed25519_scalar_negate(w, w);

  u64 w_lo[3] = {vesk_core::load_le64(w), vesk_core::load_le64(w + 8), 0};
  u64 w_hi[3] = {vesk_core::load_le64(w + 16), vesk_core::load_le64(w + 24), 0};
  int8_t nu[kMaxBits + 2] = {}, nv[kMaxBits + 2] = {}, nlo[kMaxBits + 2] = {}, nhi[kMaxBits + 2] = {};
  const int lu = wnaf(hs->u, 5, nu), lv = wnaf(hs->v, 5, nv);
  const int llo = wnaf(w_lo, 8, nlo), lhi = wnaf(w_hi, 8, nhi);
  Cached odd_r[8], odd_a[8];
  odd_multiples(r, odd_r);
  if (lv > 0) odd_multiples(a, odd_a);
  const BaseOdd& bo = base_odd();

  // [|u|](+-R) + [v]A - [w]B, the doublings shared. T is computed only where an addition
  // reads it: by the doubling before a position's additions and by each addition but
  // the position's last.
  Ext acc = identity();
  for (int i = std::max({lu, lv, llo, lhi}) - 1; i >= 0; --i) {
    const int du = nu[i], dv = nv[i], dl = nlo[i], dh = nhi[i];
    const int last = dh != 0 ? 3 : dl != 0 ? 2 : dv != 0 ? 1 : du != 0 ? 0 : -1;
    if (last < 0) {
      acc = dbl_without_t(acc);
      continue;
    }
    acc = dbl(acc);
    if (du != 0) acc = last == 0 ? add_digit<false>(acc, odd_r, du) : add_digit<true>(acc, odd_r, du);
    if (dv != 0) acc = last == 1 ? add_digit<false>(acc, odd_a, dv) : add_digit<true>(acc, odd_a, dv);
    if (dl != 0) acc = last == 2 ? sub_base_digit<false>(acc, bo.lo, dl) : sub_base_digit<true>(acc, bo.lo, dl);
    if (dh != 0) acc = sub_base_digit<false>(acc, bo.hi, dh);
  }
  return fe_is_zero(acc.X) && fe_equal(acc.Y, acc.Z);
}

std::optional<bool> half_scalar_verify(const PublicKey& pk, vesk_core::ByteSpan message,
                                       const Signature& sig) noexcept {
  if (strict_only_refusal_possible(pk, sig)) return std::nullopt;
  // Both libsodium and OpenSSL refuse an S of L or more, a key that is not a point, and
  // R bytes that no point has (the encoding of [S]B - [h]A never equals them).
  const uint8_t* s = sig.data() + 32;
  if (!s_is_canonical(s)) return false;
  uint8_t h[32];
  challenge(sig, pk, message, h);
  return half_scalar_equation(pk, sig, h);
}

}  // namespace vesk_sqisign::ed25519::detail
