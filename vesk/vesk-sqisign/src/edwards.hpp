// Edwards25519 point arithmetic shared by the verification engines (private to
// vesk-sqisign): extended coordinates, the additions and doubling of the a = -1 twisted
// Edwards curve, compressed-point decoding and encoding, and the fixed-base tables of
// signed radix-16 digits. Variable time: every input is public.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "fe25519.hpp"

namespace vesk_sqisign::detail::edwards {

using namespace vesk_sqisign::detail::fe25519;

// d = -121665 / 121666 mod p, little-endian.
inline constexpr uint8_t kD[32] = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41,
                                   0x41, 0x4d, 0x0a, 0x70, 0x00, 0x98, 0xe8, 0x79, 0x77, 0x79, 0x40,
                                   0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};
// The base point's encoding: y = 4/5, x even.
inline constexpr uint8_t kBase[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
// The group order L, little-endian.
inline constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                       0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

inline Fe fe_neg(const Fe& a) { return fe_sub(fe_const(0), a); }

// Uncarried sum and difference for the additions' inner steps: with carried inputs
// (limbs below 2^51 + 2^13) every limb stays below 2^54, the bound fe_mul accepts, and
// each result goes straight into a product.
inline Fe fe_add_lazy(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return r;
}
// a + 4p - b; `b` carried, `a` below 2^53.
inline Fe fe_sub_lazy(const Fe& a, const Fe& b) {
  static constexpr u64 FOUR_P[5] = {0x1FFFFFFFFFFFB4, 0x1FFFFFFFFFFFFC, 0x1FFFFFFFFFFFFC,
                                    0x1FFFFFFFFFFFFC, 0x1FFFFFFFFFFFFC};
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + FOUR_P[i] - b.v[i];
  return r;
}

// z^(p - 2) = (z^(2^252 - 3))^8 * z^3.
inline Fe fe_invert(const Fe& z) { return fe_mul(fe_sq_n(fe_pow22523(z), 3), fe_mul(fe_sq(z), z)); }

inline bool fe_is_odd(const Fe& f) {
  uint8_t b[32];
  fe_to_bytes(b, f);
  return (b[0] & 1) != 0;
}

struct Constants {
  Fe d, d2, sqrtm1;
};

inline const Constants& constants() {
  static const Constants c = [] {
    Constants k;
    k.d = fe_from_bytes(kD);
    k.d2 = fe_add(k.d, k.d);
    // sqrt(-1) = 2^((p - 1) / 4) = (2^(2^252 - 3))^2 * 2.
    const Fe two = fe_const(2);
    k.sqrtm1 = fe_mul(fe_sq(fe_pow22523(two)), two);
    if (!fe_is_zero(fe_add(fe_sq(k.sqrtm1), fe_const(1)))) std::abort();  // arithmetic is broken
    return k;
  }();
  return c;
}

// Extended coordinates: x = X/Z, y = Y/Z, T = XY/Z.
struct Ext {
  Fe X, Y, Z, T;
};
// An affine point as (y + x, y - x, 2dxy): the operand of the mixed addition.
struct Niels {
  Fe yp, ym, t2d;
};
// An extended point as (Y + X, Y - X, Z, 2dT): the operand of the full addition.
struct Cached {
  Fe yp, ym, Z, t2d;
};

inline Ext identity() { return Ext{fe_const(0), fe_const(1), fe_const(1), fe_const(0)}; }

// Decodes like the plain verification: y modulo p, the top bit chooses the sign of x.
inline bool decode(const uint8_t s[32], Ext& out) {
  const Constants& k = constants();
  const Fe one = fe_const(1);
  const Fe y = fe_from_bytes(s);
  const Fe y2 = fe_sq(y);
  const Fe u = fe_sub(y2, one);
  const Fe v = fe_add(fe_mul(k.d, y2), one);
  const Fe v3 = fe_mul(fe_sq(v), v);
  const Fe uv7 = fe_mul(fe_mul(fe_sq(v3), v), u);
  Fe x = fe_mul(fe_mul(fe_pow22523(uv7), v3), u);
  const Fe vxx = fe_mul(fe_sq(x), v);
  if (!fe_is_zero(fe_sub(vxx, u))) {
    if (!fe_is_zero(fe_add(vxx, u))) return false;
    x = fe_mul(x, k.sqrtm1);
  }
  if (fe_is_odd(x) != ((s[31] >> 7) != 0)) x = fe_neg(x);
  out = Ext{x, y, one, fe_mul(x, y)};
  return true;
}

inline void encode(uint8_t out[32], const Ext& p) {
  const Fe zi = fe_invert(p.Z);
  fe_to_bytes(out, fe_mul(p.Y, zi));
  out[31] ^= uint8_t(fe_is_odd(fe_mul(p.X, zi)) ? 0x80 : 0);
}

// The completed sum (E, F, G, H) back to extended coordinates. Without `WithT` the sum's
// T is left unset, for a point that is doubled next (the doubling reads X, Y, Z only).
template <bool WithT = true>
[[gnu::always_inline]] inline Ext finish(const Fe& E, const Fe& F, const Fe& G, const Fe& H) {
  if constexpr (WithT) return Ext{fe_mul(E, F), fe_mul(G, H), fe_mul(F, G), fe_mul(E, H)};
  return Ext{fe_mul(E, F), fe_mul(G, H), fe_mul(F, G), Fe{}};
}

// p + q, or p - q with `Minus` (q negated swaps Y + X and Y - X and negates 2dT), from
// q's (Y + X, Y - X, 2dT) and d = 2 Z1 Z2. The sums and differences feed products only,
// so they stay uncarried where the bound allows: carried inputs (limbs below 2^51 + 2^13)
// give sums below 2^52 and lazy differences (a + 4p - b, b carried) below 2^54, the
// bound fe_mul and fe_sq accept.
template <bool WithT, bool Minus>
[[gnu::always_inline]] inline Ext sum_with(const Ext& p, const Fe& qyp, const Fe& qym, const Fe& qt2d, const Fe& d) {
  const Fe a = fe_mul(fe_sub_lazy(p.Y, p.X), Minus ? qyp : qym);
  const Fe b = fe_mul(fe_add_lazy(p.Y, p.X), Minus ? qym : qyp);
  const Fe c = fe_mul(p.T, qt2d);
  const Fe e = fe_sub_lazy(b, a), h = fe_add_lazy(b, a);
  if constexpr (Minus) return finish<WithT>(e, fe_add_lazy(d, c), fe_sub_lazy(d, c), h);
  return finish<WithT>(e, fe_sub_lazy(d, c), fe_add_lazy(d, c), h);
}

// With an extended (cached) point: the full addition.
template <bool WithT = true>
inline Ext add(const Ext& p, const Cached& q) {
  const Fe zz = fe_mul(p.Z, q.Z);
  return sum_with<WithT, false>(p, q.yp, q.ym, q.t2d, fe_add_lazy(zz, zz));
}
template <bool WithT = true>
inline Ext sub(const Ext& p, const Cached& q) {
  const Fe zz = fe_mul(p.Z, q.Z);
  return sum_with<WithT, true>(p, q.yp, q.ym, q.t2d, fe_add_lazy(zz, zz));
}

// With an affine point from a table (Z = 1): the verification's inner loop.
template <bool WithT = true>
inline Ext madd(const Ext& p, const Niels& q) {
  return sum_with<WithT, false>(p, q.yp, q.ym, q.t2d, fe_add_lazy(p.Z, p.Z));
}
template <bool WithT = true>
inline Ext msub(const Ext& p, const Niels& q) {
  return sum_with<WithT, true>(p, q.yp, q.ym, q.t2d, fe_add_lazy(p.Z, p.Z));
}

// The doubling's common part: X3, Y3, Z3 and the two factors of T3. `diff` is carried
// because it is subtracted again; everything else stays below 2^54 uncarried.
struct Doubled {
  Fe x3, t3, sum, diff;
};
[[gnu::always_inline]] inline Doubled dbl_parts(const Ext& p) {
  const Fe xx = fe_sq(p.X);
  const Fe yy = fe_sq(p.Y);
  const Fe zz = fe_sq(p.Z);
  const Fe b = fe_add_lazy(zz, zz);
  const Fe a = fe_sq(fe_add_lazy(p.X, p.Y));
  const Fe sum = fe_add_lazy(yy, xx);
  const Fe diff = fe_sub(yy, xx);
  return Doubled{fe_sub_lazy(a, sum), fe_sub_lazy(b, diff), sum, diff};
}

inline Ext dbl(const Ext& p) {
  const Doubled d = dbl_parts(p);
  return Ext{fe_mul(d.x3, d.t3), fe_mul(d.sum, d.diff), fe_mul(d.diff, d.t3), fe_mul(d.x3, d.sum)};
}

// The doubling for a point that is doubled again before anything is added to it: the
// doubling reads X, Y and Z only, so T is not computed and is left as it was (stale).
inline Ext dbl_without_t(const Ext& p) {
  const Doubled d = dbl_parts(p);
  return Ext{fe_mul(d.x3, d.t3), fe_mul(d.sum, d.diff), fe_mul(d.diff, d.t3), p.T};
}

inline Cached cached(const Ext& p) {
  return Cached{fe_add(p.Y, p.X), fe_sub(p.Y, p.X), p.Z, fe_mul(p.T, constants().d2)};
}

// Row i holds j * 16^i * P for j = 1..8.
struct Table {
  Niels row[64][8];
};

// Extended points in affine form for the mixed addition, with one inversion for all
// (prefix products, then back): `put(i, niels)` takes point i's. `prefix` is scratch of
// the points' length.
template <class Put>
inline void to_niels(std::span<const Ext> points, std::span<Fe> prefix, Put&& put) {
  Fe acc = fe_const(1);
  for (size_t i = 0; i < points.size(); ++i) {
    prefix[i] = acc;
    acc = fe_mul(acc, points[i].Z);
  }
  Fe inv = fe_invert(acc);
  const Fe& d2 = constants().d2;
  for (size_t i = points.size(); i-- > 0;) {
    const Fe zi = fe_mul(inv, prefix[i]);
    inv = fe_mul(inv, points[i].Z);
    const Fe x = fe_mul(points[i].X, zi), y = fe_mul(points[i].Y, zi);
    put(i, Niels{fe_add(y, x), fe_sub(y, x), fe_mul(fe_mul(x, y), d2)});
  }
}

inline std::unique_ptr<Table> build_table(const Ext& base) {
  std::vector<Ext> points;
  points.reserve(64 * 8);
  Ext q = base;
  for (int i = 0; i < 64; ++i) {
    const Cached c = cached(q);
    Ext m = q;
    points.push_back(m);
    for (int j = 1; j < 8; ++j) {
      m = add(m, c);
      points.push_back(m);
    }
    for (int k = 0; k < 4; ++k) q = dbl(q);
  }
  std::vector<Fe> prefix(points.size());
  auto table = std::make_unique<Table>();
  to_niels(points, prefix, [&](size_t i, const Niels& n) { table->row[i / 8][i % 8] = n; });
  return table;
}

// Never destroyed: signature checks run on threads that may still run while the process
// exits (a detached sync worker, the gossip check pool).
inline const Table& base_table() {
  static const Table& t = *[] {
    Ext b;
    if (!decode(kBase, b)) std::abort();
    return build_table(b);
  }().release();
  return t;
}

// Signed radix-16 digits of a scalar below 2^255: e[i] in [-8, 8), e[63] in [0, 8].
inline void recode(const uint8_t s[32], int8_t e[64]) {
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = int8_t(s[i] & 15);
    e[2 * i + 1] = int8_t(s[i] >> 4);
  }
  int8_t carry = 0;
  for (int i = 0; i < 63; ++i) {
    e[i] = int8_t(e[i] + carry);
    carry = int8_t((e[i] + 8) >> 4);
    e[i] = int8_t(e[i] - carry * 16);
  }
  e[63] = int8_t(e[63] + carry);
}

inline Ext add_digit(const Ext& acc, const Niels (&row)[8], int8_t digit) {
  if (digit > 0) return madd(acc, row[digit - 1]);
  if (digit < 0) return msub(acc, row[-digit - 1]);
  return acc;
}

inline bool s_is_canonical(const uint8_t s[32]) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // S == L
}

}  // namespace vesk_sqisign::detail::edwards
