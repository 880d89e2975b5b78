// Arithmetic modulo p = 2^255 - 19 (private to vesk-sqisign): five 51-bit limbs, every
// operation carried, variable time (used on public values only: keys, signatures).
#pragma once

#include <cstdint>

#include "vesk_core/bytes.hpp"

namespace vesk_sqisign::detail::fe25519 {

using u64 = uint64_t;
using u128 = unsigned __int128;
constexpr u64 MASK51 = (u64(1) << 51) - 1;

// Field elements modulo p = 2^255 - 19 in five 51-bit limbs (limbs may exceed 51 bits
// between operations; every product input stays below 2^54).
struct Fe {
  u64 v[5];
};

inline Fe fe_from_bytes(const uint8_t s[32]) {
  using vesk_core::load_le64;
  Fe f;
  f.v[0] = load_le64(s) & MASK51;
  f.v[1] = (load_le64(s + 6) >> 3) & MASK51;
  f.v[2] = (load_le64(s + 12) >> 6) & MASK51;
  f.v[3] = (load_le64(s + 19) >> 1) & MASK51;
  f.v[4] = (load_le64(s + 24) >> 12) & MASK51;  // drops bit 255, the sign of x
  return f;
}

inline Fe fe_const(u64 c) { return Fe{{c, 0, 0, 0, 0}}; }

// Every column stays below 2^115, so each carry out of it fits 64 bits; only the
// wrap-around into limb 0 (times 19) needs the wide type again.
[[gnu::always_inline]] inline Fe fe_carry(const u128 t[5]) {
  Fe r;
  u128 a = t[0];
  r.v[0] = u64(a) & MASK51;
  a = t[1] + u64(a >> 51);
  r.v[1] = u64(a) & MASK51;
  a = t[2] + u64(a >> 51);
  r.v[2] = u64(a) & MASK51;
  a = t[3] + u64(a >> 51);
  r.v[3] = u64(a) & MASK51;
  a = t[4] + u64(a >> 51);
  r.v[4] = u64(a) & MASK51;
  const u128 w = u128(u64(a >> 51)) * 19 + r.v[0];
  r.v[0] = u64(w) & MASK51;
  r.v[1] += u64(w >> 51);
  return r;
}

[[gnu::always_inline]] inline Fe fe_mul(const Fe& a, const Fe& b) {
  const u64* x = a.v;
  const u64* y = b.v;
  u64 y1 = y[1] * 19, y2 = y[2] * 19, y3 = y[3] * 19, y4 = y[4] * 19;
  u128 t[5];
  t[0] = (u128)x[0] * y[0] + (u128)x[1] * y4 + (u128)x[2] * y3 + (u128)x[3] * y2 + (u128)x[4] * y1;
  t[1] = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4 + (u128)x[3] * y3 + (u128)x[4] * y2;
  t[2] = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4 + (u128)x[4] * y3;
  t[3] = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y4;
  t[4] = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0];
  return fe_carry(t);
}

// Squaring: the products of distinct limbs counted twice, 15 multiplications instead of 25.
[[gnu::always_inline]] inline Fe fe_sq(const Fe& a) {
  const u64* x = a.v;
  const u64 x0_2 = 2 * x[0], x1_2 = 2 * x[1];
  const u64 x3_19 = 19 * x[3], x3_38 = 38 * x[3], x4_19 = 19 * x[4], x4_38 = 38 * x[4];
  u128 t[5];
  t[0] = (u128)x[0] * x[0] + (u128)x4_38 * x[1] + (u128)x3_38 * x[2];
  t[1] = (u128)x0_2 * x[1] + (u128)x4_38 * x[2] + (u128)x3_19 * x[3];
  t[2] = (u128)x0_2 * x[2] + (u128)x[1] * x[1] + (u128)x4_38 * x[3];
  t[3] = (u128)x0_2 * x[3] + (u128)x1_2 * x[2] + (u128)x4_19 * x[4];
  t[4] = (u128)x0_2 * x[4] + (u128)x1_2 * x[3] + (u128)x[2] * x[2];
  return fe_carry(t);
}

inline Fe fe_sq_n(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = fe_sq(a);
  return a;
}

inline Fe fe_add(const Fe& a, const Fe& b) {
  u128 t[5];
  for (int i = 0; i < 5; ++i) t[i] = (u128)a.v[i] + b.v[i];
  return fe_carry(t);
}

// a - b computed as a + 4p - b so that no limb goes negative (inputs are carried).
inline Fe fe_sub(const Fe& a, const Fe& b) {
  static constexpr u64 FOUR_P[5] = {0x1FFFFFFFFFFFB4, 0x1FFFFFFFFFFFFC, 0x1FFFFFFFFFFFFC,
                                    0x1FFFFFFFFFFFFC, 0x1FFFFFFFFFFFFC};
  u128 t[5];
  for (int i = 0; i < 5; ++i) t[i] = (u128)a.v[i] + FOUR_P[i] - b.v[i];
  return fe_carry(t);
}

// Canonical little-endian bytes (fully reduced modulo p).
inline void fe_to_bytes(uint8_t out[32], const Fe& f) {
  u128 t[5];
  for (int i = 0; i < 5; ++i) t[i] = f.v[i];
  Fe h = fe_carry(t);
  // h < 2^255 + small; subtract p when h >= p.
  u64 q = (h.v[0] + 19) >> 51;
  q = (h.v[1] + q) >> 51;
  q = (h.v[2] + q) >> 51;
  q = (h.v[3] + q) >> 51;
  q = (h.v[4] + q) >> 51;
  h.v[0] += 19 * q;
  u64 c;
  c = h.v[0] >> 51; h.v[0] &= MASK51; h.v[1] += c;
  c = h.v[1] >> 51; h.v[1] &= MASK51; h.v[2] += c;
  c = h.v[2] >> 51; h.v[2] &= MASK51; h.v[3] += c;
  c = h.v[3] >> 51; h.v[3] &= MASK51; h.v[4] += c;
  h.v[4] &= MASK51;
  u64 w0 = h.v[0] | (h.v[1] << 51);
  u64 w1 = (h.v[1] >> 13) | (h.v[2] << 38);
  u64 w2 = (h.v[2] >> 26) | (h.v[3] << 25);
  u64 w3 = (h.v[3] >> 39) | (h.v[4] << 12);
  vesk_core::store_le64(out, w0);
  vesk_core::store_le64(out + 8, w1);
  vesk_core::store_le64(out + 16, w2);
  vesk_core::store_le64(out + 24, w3);
}

inline bool fe_is_zero(const Fe& f) {
  uint8_t b[32];
  fe_to_bytes(b, f);
  uint8_t acc = 0;
  for (uint8_t x : b) acc |= x;
  return acc == 0;
}

// z^((p - 5) / 8) = z^(2^252 - 3).
inline Fe fe_pow22523(const Fe& z) {
  Fe t0 = fe_sq(z);                    // 2
  Fe t1 = fe_sq_n(t0, 2);              // 8
  t1 = fe_mul(z, t1);                  // 9
  t0 = fe_mul(t0, t1);                 // 11
  t0 = fe_sq(t0);                      // 22
  t0 = fe_mul(t1, t0);                 // 31 = 2^5 - 1
  t1 = fe_sq_n(t0, 5);
  t0 = fe_mul(t1, t0);                 // 2^10 - 1
  t1 = fe_sq_n(t0, 10);
  t1 = fe_mul(t1, t0);                 // 2^20 - 1
  Fe t2 = fe_sq_n(t1, 20);
  t1 = fe_mul(t2, t1);                 // 2^40 - 1
  t1 = fe_sq_n(t1, 10);
  t0 = fe_mul(t1, t0);                 // 2^50 - 1
  t1 = fe_sq_n(t0, 50);
  t1 = fe_mul(t1, t0);                 // 2^100 - 1
  t2 = fe_sq_n(t1, 100);
  t1 = fe_mul(t2, t1);                 // 2^200 - 1
  t1 = fe_sq_n(t1, 50);
  t0 = fe_mul(t1, t0);                 // 2^250 - 1
  t0 = fe_sq_n(t0, 2);                 // 2^252 - 4
  return fe_mul(t0, z);                // 2^252 - 3
}

}  // namespace vesk_sqisign::detail::fe25519
