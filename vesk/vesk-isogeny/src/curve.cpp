#include "vesk_isogeny/curve.hpp"

#include <vector>

namespace vesk_isogeny {
namespace {

// x(2P) for the curve constant given projectively as (A + 2C : 4C).
Point xdbl_proj(const Point& p, const Fp2& a24x, const Fp2& a24z) {
  Fp2 t0 = fp2_sqr(fp2_add(p.x, p.z));
  Fp2 t1 = fp2_sqr(fp2_sub(p.x, p.z));
  Fp2 t2 = fp2_sub(t0, t1);
  t1 = fp2_mul(t1, a24z);
  Point r;
  r.x = fp2_mul(t0, t1);
  r.z = fp2_mul(fp2_add(fp2_mul(t2, a24x), t1), t2);
  return r;
}

// 2P and P + Q (given P - Q) with a normalized a24.
void xdbladd(Point& r, Point& s, const Point& p, const Point& q, const Point& pmq, const Fp2& a24) {
  Fp2 t0 = fp2_add(p.x, p.z);
  Fp2 t1 = fp2_sub(p.x, p.z);
  Fp2 rx = fp2_sqr(t0);
  Fp2 t2 = fp2_sub(q.x, q.z);
  Fp2 sx = fp2_add(q.x, q.z);
  t0 = fp2_mul(t0, t2);
  Fp2 rz = fp2_sqr(t1);
  t1 = fp2_mul(t1, sx);
  t2 = fp2_sub(rx, rz);
  rx = fp2_mul(rx, rz);
  sx = fp2_mul(a24, t2);
  Fp2 sz = fp2_sub(t0, t1);
  rz = fp2_add(rz, sx);
  sx = fp2_add(t0, t1);
  rz = fp2_mul(rz, t2);
  sz = fp2_sqr(sz);
  sx = fp2_sqr(sx);
  s.z = fp2_mul(sz, pmq.x);
  s.x = fp2_mul(sx, pmq.z);
  r.x = rx;
  r.z = rz;
}

bool has_zero_coordinate(const Point& p) { return fp2_is_zero(p.x) || fp2_is_zero(p.z); }

// 4-isogeny with kernel <P>, P of order 4: the codomain's (A + 2C : 4C) and the
// constants that evaluate it.
struct Kps4 {
  Fp2 k0, k1, k2;
};
Kps4 xisog4(Fp2& a24x, Fp2& a24z, const Point& p) {
  Fp2 xx = fp2_sqr(p.x), zz = fp2_sqr(p.z);
  a24x = fp2_mul(fp2_add(zz, xx), fp2_sub(zz, xx));
  a24z = fp2_sqr(zz);
  Kps4 k;
  k.k2 = fp2_add(p.x, p.z);
  k.k1 = fp2_sub(p.x, p.z);
  k.k0 = fp2_dbl(fp2_dbl(zz));
  return k;
}
Point xeval4(const Point& q, const Kps4& k) {
  Fp2 t0 = fp2_add(q.x, q.z), t1 = fp2_sub(q.x, q.z);
  Fp2 rx = fp2_mul(t0, k.k1), rz = fp2_mul(t1, k.k2);
  t0 = fp2_mul(fp2_mul(t0, t1), k.k0);
  t1 = fp2_sqr(fp2_add(rx, rz));
  rz = fp2_sqr(fp2_sub(rx, rz));
  Point r;
  r.x = fp2_mul(fp2_add(t0, t1), t1);
  r.z = fp2_mul(rz, fp2_sub(t0, rz));
  return r;
}

// 2-isogeny with kernel <P>, P of order 2 other than (0, 0).
struct Kps2 {
  Fp2 kx, kz;
};
Kps2 xisog2(Fp2& a24x, Fp2& a24z, const Point& p) {
  Fp2 xx = fp2_sqr(p.x);
  a24z = fp2_sqr(p.z);
  a24x = fp2_sub(a24z, xx);
  return {fp2_add(p.x, p.z), fp2_sub(p.x, p.z)};
}
Point xeval2(const Point& q, const Kps2& k) {
  Fp2 t0 = fp2_add(q.x, q.z), t1 = fp2_sub(q.x, q.z);
  Fp2 t2 = fp2_mul(k.kx, t1);
  t1 = fp2_mul(k.kz, t0);
  return {fp2_mul(q.x, fp2_add(t2, t1)), fp2_mul(q.z, fp2_sub(t2, t1))};
}

Curve curve_from_a24(const Fp2& a24x, const Fp2& a24z) {
  // (A : C) = (4(A + 2C) / 2 - 4C ... ) = (2(2 a24x - a24z) : a24z)
  Fp2 a = fp2_dbl(fp2_sub(fp2_dbl(a24x), a24z));
  return {a, a24z};
}

}  // namespace

bool point_equal(const Point& p, const Point& q) {
  bool pz = point_is_zero(p), qz = point_is_zero(q);
  if (pz || qz) return pz && qz;
  return fp2_equal(fp2_mul(p.x, q.z), fp2_mul(p.z, q.x));
}

Curve curve_normalized(const Curve& e) {
  if (fp2_is_one(e.C)) return e;
  return {fp2_mul(e.A, fp2_inv(e.C)), fp2_one()};
}

Fp2 curve_a24(const Curve& e) {
  // (A + 2) / 4 for a normalized curve
  Fp2 t = e.A;
  t.re = fp_add(t.re, fp_from_u64(2));
  return fp2_half(fp2_half(t));
}

bool curve_is_valid(const Curve& e) {
  // A^2 - 4C^2 != 0, and C != 0
  if (fp2_is_zero(e.C)) return false;
  Fp2 c2 = fp2_sqr(e.C);
  return !fp2_equal(fp2_sqr(e.A), fp2_dbl(fp2_dbl(c2)));
}

Fp2 j_invariant(const Curve& e) {
  // 256 (A^2 - 3C^2)^3 / (C^4 (A^2 - 4C^2))
  Fp2 t1 = fp2_sqr(e.C);
  Fp2 j = fp2_sqr(e.A);
  Fp2 t0 = fp2_sub(fp2_sub(j, fp2_dbl(t1)), t1);  // A^2 - 3C^2
  j = fp2_sub(t0, t1);                            // A^2 - 4C^2
  t1 = fp2_sqr(t1);
  j = fp2_mul(j, t1);
  t0 = fp2_dbl(fp2_dbl(t0));
  t0 = fp2_mul(t0, fp2_sqr(t0));
  t0 = fp2_dbl(fp2_dbl(t0));
  return fp2_mul(t0, fp2_inv(j));
}

Point xdbl(const Point& p, const Fp2& a24) {
  Fp2 t0 = fp2_sqr(fp2_add(p.x, p.z));
  Fp2 t1 = fp2_sqr(fp2_sub(p.x, p.z));
  Fp2 t2 = fp2_sub(t0, t1);
  return {fp2_mul(t0, t1), fp2_mul(fp2_add(fp2_mul(t2, a24), t1), t2)};
}

Point xdbl_iter(Point p, int n, const Fp2& a24) {
  for (int i = 0; i < n; ++i) p = xdbl(p, a24);
  return p;
}

Point xadd(const Point& p, const Point& q, const Point& pmq) {
  Fp2 t0 = fp2_add(p.x, p.z), t1 = fp2_sub(p.x, p.z);
  Fp2 t2 = fp2_add(q.x, q.z), t3 = fp2_sub(q.x, q.z);
  t0 = fp2_mul(t0, t3);
  t1 = fp2_mul(t1, t2);
  t2 = fp2_sqr(fp2_add(t0, t1));
  t3 = fp2_sqr(fp2_sub(t0, t1));
  return {fp2_mul(pmq.z, t2), fp2_mul(pmq.x, t3)};
}

Point xmul(const Point& p, std::span<const uint64_t> k, int kbits, const Fp2& a24) {
  Point r0 = point_infinity(), r1 = p;
  for (int i = kbits - 1; i >= 0; --i) {
    bool bit = (k[i / 64] >> (i % 64)) & 1;
    if (bit) {
      xdbladd(r1, r0, r1, r0, p, a24);
    } else {
      xdbladd(r0, r1, r0, r1, p, a24);
    }
  }
  return r0;
}

bool ladder3pt(Point& out, std::span<const uint64_t> m, int mbits, const Point& p, const Point& q,
               const Point& pmq, const Fp2& a24) {
  if (has_zero_coordinate(pmq)) return false;
  Point x0 = q, x1 = p, x2 = pmq;
  for (int i = 0; i < mbits; ++i) {
    bool bit = (m[i / 64] >> (i % 64)) & 1;
    if (bit) {
      xdbladd(x0, x1, x0, x1, x2, a24);
    } else {
      xdbladd(x0, x2, x0, x2, x1, a24);
    }
  }
  out = x1;
  return true;
}

bool is_two_torsion(const Point& p, const Curve& e) {
  if (point_is_zero(p)) return false;
  Fp2 t0 = fp2_sqr(fp2_add(p.x, p.z));
  Fp2 t1 = fp2_sqr(fp2_sub(p.x, p.z));
  Fp2 t2 = fp2_mul(fp2_sub(t0, t1), e.A);
  t1 = fp2_dbl(fp2_mul(fp2_add(t0, t1), e.C));
  return fp2_is_zero(p.x) || fp2_is_zero(fp2_add(t1, t2));
}

bool is_four_torsion(const Point& p, const Curve& e) {
  Curve n = curve_normalized(e);
  return is_two_torsion(xdbl(p, curve_a24(n)), e);
}

bool basis_is_four_torsion(const Basis& b, const Curve& e) {
  Fp2 a24 = curve_a24(curve_normalized(e));
  Point p2 = xdbl(b.p, a24), q2 = xdbl(b.q, a24);
  return is_two_torsion(p2, e) && is_two_torsion(q2, e) && !point_equal(p2, q2);
}

bool has_order_two_pow(const Point& p, const Curve& e, int t) {
  if (point_is_zero(p) || t < 1) return false;
  Fp2 a24 = curve_a24(curve_normalized(e));
  Point q = xdbl_iter(p, t - 1, a24);
  if (point_is_zero(q)) return false;
  return point_is_zero(xdbl(q, a24));
}

// ---- Jacobian coordinates ----

JacPoint jac_dbl(const JacPoint& p, const Curve& e) {
  if (fp2_is_zero(p.z)) return p;
  Fp2 t0 = fp2_sqr(p.x);
  t0 = fp2_add(t0, fp2_dbl(t0));  // 3x^2
  Fp2 t1 = fp2_sqr(p.z);
  Fp2 t2 = fp2_dbl(fp2_mul(p.x, e.A));
  t2 = fp2_add(t0, fp2_mul(t1, fp2_add(t1, t2)));  // alpha
  JacPoint q;
  q.z = fp2_dbl(fp2_mul(p.y, p.z));
  t0 = fp2_mul(fp2_sqr(q.z), e.A);
  t1 = fp2_dbl(fp2_sqr(p.y));
  Fp2 t3 = fp2_mul(t1, fp2_dbl(p.x));
  q.x = fp2_sub(fp2_sub(fp2_sub(fp2_sqr(t2), t0), t3), t3);
  q.y = fp2_mul(fp2_sub(t3, q.x), t2);
  t1 = fp2_sqr(t1);
  q.y = fp2_sub(fp2_sub(q.y, t1), t1);
  return q;
}

JacPoint jac_dbl_iter(const JacPoint& p, int n, const Curve& e) {
  if (n <= 0 || fp2_is_zero(p.z)) return p;
  if (n == 1) return jac_dbl(p, e);
  // In the short Weierstrass model u = x + A/3 with modified Jacobian coordinates
  // (U, Y, Z, T = a Z^4), a = 1 - A^2/3, a doubling costs 3M + 5S.
  Fp2 a3{fp_div3(e.A.re), fp_div3(e.A.im)};
  Fp2 z2 = fp2_sqr(p.z);
  Fp2 x = fp2_add(p.x, fp2_mul(a3, z2));
  Fp2 a = fp2_sub(fp2_one(), fp2_mul(a3, e.A));
  Fp2 t = fp2_mul(fp2_sqr(z2), a);
  Fp2 y = p.y, z = p.z;
  for (int i = 0; i < n; ++i) {
    Fp2 xx = fp2_sqr(x);
    Fp2 c = fp2_dbl(fp2_sqr(y));
    Fp2 cc = fp2_sqr(c);
    Fp2 r = fp2_dbl(cc);
    Fp2 s = fp2_sub(fp2_sub(fp2_sqr(fp2_add(x, c)), xx), cc);
    Fp2 m = fp2_add(fp2_add(fp2_dbl(xx), xx), t);
    Fp2 x2 = fp2_sub(fp2_sqr(m), fp2_dbl(s));
    z = fp2_dbl(fp2_mul(y, z));
    y = fp2_sub(fp2_mul(m, fp2_sub(s, x2)), r);
    t = fp2_dbl(fp2_mul(t, r));
    x = x2;
  }
  return {fp2_sub(x, fp2_mul(fp2_sqr(z), a3)), y, z};
}

JacPoint jac_add(const JacPoint& p, const JacPoint& q, const Curve& e) {
  if (fp2_is_zero(p.z)) return q;
  if (fp2_is_zero(q.z)) return p;
  Fp2 z1z1 = fp2_sqr(p.z), z2z2 = fp2_sqr(q.z);
  Fp2 u1 = fp2_mul(p.x, z2z2), u2 = fp2_mul(q.x, z1z1);
  Fp2 s1 = fp2_mul(p.y, fp2_mul(z2z2, q.z)), s2 = fp2_mul(q.y, fp2_mul(z1z1, p.z));
  Fp2 dx = fp2_sub(u2, u1), dy = fp2_sub(s2, s1);
  if (fp2_is_zero(dx)) {
    if (fp2_is_zero(dy)) return jac_dbl(p, e);
    return {fp2_one(), fp2_one(), fp2_zero()};
  }
  Fp2 z1z2 = fp2_mul(p.z, q.z);
  Fp2 dx2 = fp2_sqr(dx);
  JacPoint r;
  r.x = fp2_sub(fp2_sqr(dy), fp2_mul(dx2, fp2_add(fp2_add(fp2_mul(e.A, fp2_sqr(z1z2)), u1), u2)));
  r.y = fp2_sub(fp2_mul(dy, fp2_sub(fp2_mul(u1, dx2), r.x)), fp2_mul(fp2_mul(dx2, dx), s1));
  r.z = fp2_mul(dx, z1z2);
  return r;
}

JacPoint jac_neg(const JacPoint& p) { return {p.x, fp2_neg(p.y), p.z}; }

Point jac_to_xz(const JacPoint& p) {
  Point r{p.x, fp2_sqr(p.z)};
  if (fp2_is_zero(r.x) && fp2_is_zero(r.z)) r.x = fp2_one();
  return r;
}

bool lift_basis(const Basis& b, Curve& e, JacPoint& p, JacPoint& q) {
  e = curve_normalized(e);
  if (fp2_is_zero(b.p.z)) return false;
  Fp2 px = fp2_mul(b.p.x, fp2_inv(b.p.z));
  p.x = px;
  p.z = fp2_one();
  Fp2 rhs = fp2_mul(px, fp2_add(fp2_mul(px, fp2_add(px, e.A)), fp2_one()));
  bool ok = fp2_sqrt_checked(rhs, p.y);
  // y(Q) from x(P), y(P), x(Q), x(P - Q) (Okeya-Sakurai), then Jacobian form.
  const Fp2& qx = b.q.x;
  const Fp2& qz = b.q.z;
  Fp2 v1 = fp2_mul(px, qz);
  Fp2 v2 = fp2_add(qx, v1);
  Fp2 v3 = fp2_mul(fp2_sqr(fp2_sub(qx, v1)), b.pmq.x);
  v1 = fp2_mul(fp2_dbl(e.A), qz);
  v2 = fp2_add(v2, v1);
  Fp2 v4 = fp2_add(fp2_mul(px, qx), qz);
  v2 = fp2_mul(v2, v4);
  v1 = fp2_mul(v1, qz);
  v2 = fp2_mul(fp2_sub(v2, v1), b.pmq.z);
  Fp2 y = fp2_sub(v3, v2);
  v1 = fp2_mul(fp2_mul(fp2_dbl(p.y), qz), b.pmq.z);
  Fp2 x = fp2_mul(qx, v1);
  Fp2 z = fp2_mul(qz, v1);
  q.y = fp2_mul(y, fp2_sqr(z));
  q.x = fp2_mul(x, z);
  q.z = z;
  return ok;
}

namespace {

// P + Q for an affine Q (Z = 1): the additions of a double-and-add with fixed summands.
JacPoint jac_add_affine(const JacPoint& p, const Fp2& qx, const Fp2& qy, const Curve& e) {
  if (fp2_is_zero(p.z)) return {qx, qy, fp2_one()};
  Fp2 z1z1 = fp2_sqr(p.z);
  Fp2 u2 = fp2_mul(qx, z1z1);
  Fp2 s2 = fp2_mul(qy, fp2_mul(z1z1, p.z));
  Fp2 dx = fp2_sub(u2, p.x), dy = fp2_sub(s2, p.y);
  if (fp2_is_zero(dx)) {
    if (fp2_is_zero(dy)) return jac_dbl(p, e);
    return {fp2_one(), fp2_one(), fp2_zero()};
  }
  Fp2 dx2 = fp2_sqr(dx);
  JacPoint r;
  r.x = fp2_sub(fp2_sqr(dy), fp2_mul(dx2, fp2_add(fp2_add(fp2_mul(e.A, z1z1), p.x), u2)));
  r.y = fp2_sub(fp2_mul(dy, fp2_sub(fp2_mul(p.x, dx2), r.x)), fp2_mul(fp2_mul(dx2, dx), p.y));
  r.z = fp2_mul(dx, p.z);
  return r;
}

// a P + b Q by joint double-and-add over the low f bits, with P, Q, P + Q affine.
JacPoint jac_biscalar(std::span<const uint64_t> a, std::span<const uint64_t> b, int f, const Fp2 xs[3],
                      const Fp2 ys[3], const Curve& e) {
  JacPoint r{fp2_one(), fp2_one(), fp2_zero()};
  for (int i = f - 1; i >= 0; --i) {
    r = jac_dbl(r, e);
    int sel = (int)((a[i / 64] >> (i % 64)) & 1) | (int)(((b[i / 64] >> (i % 64)) & 1) << 1);
    if (sel) r = jac_add_affine(r, xs[sel - 1], ys[sel - 1], e);
  }
  return r;
}

}  // namespace

bool biscalar_mul(Point& out, std::span<const uint64_t> a, std::span<const uint64_t> b, int f, const Basis& bas,
                  const Curve& e) {
  Basis r;
  if (!biscalar_mul_basis(r, a, b, a, b, f, bas, e)) return false;
  out = r.p;
  return true;
}

bool biscalar_mul_basis(Basis& out, std::span<const uint64_t> a, std::span<const uint64_t> b,
                        std::span<const uint64_t> c, std::span<const uint64_t> d, int f, const Basis& bas,
                        const Curve& e) {
  Curve en = e;
  JacPoint p, q;
  if (!lift_basis(bas, en, p, q)) return false;
  JacPoint pq = jac_add(p, q, en);
  if (fp2_is_zero(pq.z) || fp2_is_zero(q.z)) return false;  // not a basis
  // Affine Q and P + Q with one inversion (P is affine already).
  Fp2 zs[2] = {q.z, pq.z};
  fp2_batch_inv(zs);
  Fp2 xs[3], ys[3];
  xs[0] = p.x;
  ys[0] = p.y;
  const JacPoint* jp[2] = {&q, &pq};
  for (int k = 0; k < 2; ++k) {
    Fp2 zi2 = fp2_sqr(zs[k]);
    xs[k + 1] = fp2_mul(jp[k]->x, zi2);
    ys[k + 1] = fp2_mul(jp[k]->y, fp2_mul(zi2, zs[k]));
  }
  JacPoint r = jac_biscalar(a, b, f, xs, ys, en);
  JacPoint s = jac_biscalar(c, d, f, xs, ys, en);
  out.p = jac_to_xz(r);
  out.q = jac_to_xz(s);
  out.pmq = jac_to_xz(jac_add(r, jac_neg(s), en));
  return true;
}

// ---- torsion basis ----
namespace {

// x(P - Q) for P, Q of full order: the root of the quadratic that the published basis
// picks (the normalisation makes the square root's sign choice deterministic).
Point difference_point(const Point& p, const Point& q, const Curve& e) {
  Fp2 t0 = fp2_mul(p.x, q.x), t1 = fp2_mul(p.z, q.z);
  Fp2 bxx = fp2_mul(fp2_sqr(fp2_sub(t0, t1)), e.C);
  Fp2 bxz = fp2_add(t0, t1);
  t0 = fp2_mul(p.x, q.z);
  t1 = fp2_mul(p.z, q.x);
  Fp2 bzz = fp2_add(t0, t1);
  bxz = fp2_mul(bxz, bzz);
  bzz = fp2_mul(fp2_sqr(fp2_sub(t0, t1)), e.C);
  bxz = fp2_mul(bxz, e.C);
  t0 = fp2_dbl(fp2_mul(fp2_mul(t0, t1), e.A));
  bxz = fp2_add(bxz, t0);
  // Normalise by C * conj(C)^2 * conj(Pz)^2 * conj(Qz)^2.
  Fp2 n = fp2_mul(fp2_sqr(fp2_conj(e.C)), e.C);
  n = fp2_mul(n, fp2_sqr(fp2_conj(p.z)));
  n = fp2_mul(n, fp2_sqr(fp2_conj(q.z)));
  bxx = fp2_mul(bxx, n);
  bxz = fp2_mul(bxz, n);
  bzz = fp2_mul(bzz, n);
  Fp2 d = fp2_sub(fp2_sqr(bxz), fp2_mul(bxx, bzz));
  d = fp2_sqrt(d);
  return {fp2_add(bxz, d), bzz};
}

bool on_curve_x(const Fp2& x, const Curve& e) {  // e normalized
  Fp2 t = fp2_mul(fp2_add(fp2_mul(fp2_add(x, e.A), x), fp2_one()), x);
  return fp2_is_square(t);
}

// Each candidate succeeds with probability about 1/2 or 1/4; an honest signer never
// needs this many, and a bound keeps crafted curves from stalling verification.
constexpr unsigned kMaxSearch = 4096;

// x(P) = -A / (1 + b i) with 1 + b^2 a non-square in GF(p), searching b from `start`.
bool search_nqr_factor(const Curve& e, unsigned start, Fp2& x) {
  for (unsigned n = start; n < start + kMaxSearch; ++n) {
    if (fp_is_square(fp_from_u64((uint64_t)n * n + 1))) continue;
    Fp2 z{fp_one(), fp_from_u64(n)};
    Fp2 t0{fp_zero(), fp_from_u64(n)};
    t0 = fp2_sub(fp2_mul(t0, fp2_sqr(e.A)), fp2_sqr(z));
    if (!fp2_is_square(t0)) {
      x = fp2_neg(fp2_mul(fp2_inv(z), e.A));
      return true;
    }
  }
  return false;
}

// x(P) = n A, the first n >= start that lies on the curve.
bool search_multiple_of_a(const Curve& e, unsigned start, Fp2& x) {
  x = start == 1 ? e.A : fp2_mul_small(e.A, start);
  for (unsigned n = 0; n < kMaxSearch; ++n, x = fp2_add(x, e.A)) {
    if (on_curve_x(x, e)) return true;
  }
  return false;
}

// The published basis of E[2^500] on the curve A = 0: x(P) and x(Q) as integers.
const uint64_t kE0PxRe[8] = {0x80025cdeb187b4c0ull, 0xe7842a612b6fdf81ull, 0xc8f149c4c4083604ull, 0x6ba009922e2d459eull, 0x3587f06737f9bc68ull, 0x6abe233871b01f4aull, 0x13d5e487f010c802ull, 0x009fafe5085fcb1full};
const uint64_t kE0PxIm[8] = {0x8cddfbffe867063dull, 0x128f5782cdd197f4ull, 0x28b7198e48ed9281ull, 0xd01940b2eba9aaacull, 0xff4d204a43d47ad8ull, 0xe46785ddce14f150ull, 0xd3e2e7a2d88faba1ull, 0x00c42a516ef3cf80ull};
const uint64_t kE0QxRe[8] = {0x6e654099bfc8aa09ull, 0xf68aa3572c70ef5eull, 0x872afcebb4608219ull, 0xf0cb99b58b09a91eull, 0xe96371e74bc4b725ull, 0xd43c6f2764437e66ull, 0x3ddcd3f8408657d1ull, 0x00bce91be61859cdull};
const uint64_t kE0QxIm[8] = {0x2be58b7086fffbe8ull, 0x3bd75145d72ec8f5ull, 0xfd9443a752304999ull, 0x1bed0e58d70ebd39ull, 0x90e21dd7c6b44eb8ull, 0x134f31d64466875full, 0xadbf0813505a561eull, 0x00a48c9987de3810ull};

}  // namespace

bool basis_from_hint(Basis& out, Curve& e, uint8_t hint) {
  e = curve_normalized(e);
  if (fp2_is_zero(e.A)) {
    Point p{{fp_from_limbs(kE0PxRe), fp_from_limbs(kE0PxIm)}, fp2_one()};
    Point q{{fp_from_limbs(kE0QxRe), fp_from_limbs(kE0QxIm)}, fp2_one()};
    out.p = p;
    out.q = difference_point(p, q, e);
    out.pmq = q;
    return true;
  }
  // Low bit: whether A is a square; the other seven: where the search for x(P) ends
  // (0: not within the first 127 candidates, search on from 128).
  bool a_is_square = hint & 1;
  unsigned n = hint >> 1;
  Point p;
  if (n == 0) {
    bool found = a_is_square ? search_nqr_factor(e, 128, p.x) : search_multiple_of_a(e, 128, p.x);
    if (!found) return false;
  } else if (!a_is_square) {
    p.x = fp2_mul_small(e.A, n);
  } else {
    Fp2 z{fp_one(), fp_from_u64(n)};
    p.x = fp2_neg(fp2_mul(fp2_inv(z), e.A));
  }
  p.z = fp2_one();
  // The hint must lead to a point of the curve whose abscissa is a non-square (such a
  // point has full 2-power order); anything else is refused.
  if (!on_curve_x(p.x, e) || fp2_is_square(p.x)) return false;
  Point q{fp2_neg(fp2_add(e.A, p.x)), fp2_one()};
  const Fp2 a24 = curve_a24(e);
  const uint64_t cofactor[1] = {27};
  p = xmul(p, cofactor, 5, a24);
  q = xmul(q, cofactor, 5, a24);
  out.p = p;
  out.q = difference_point(p, q, e);
  out.pmq = q;
  return true;
}

bool isogeny_chain(Curve& e, const Point& kernel, int n, std::span<Point> points) {
  if (n < 1) return false;
  const Curve domain = e;
  Fp2 a24x = curve_a24(curve_normalized(e)), a24z = fp2_one();
  // Balanced strategy: a stack of multiples of the kernel, each with the number of
  // 4-isogeny steps still ahead of it.
  std::vector<Point> splits{kernel};
  std::vector<int> todo{n};
  splits.reserve(16);
  todo.reserve(16);
  for (int j = 0; j < n / 2; ++j) {
    while (todo.back() != 2) {
      int prev = todo.back();
      int dbls = prev / 4 * 2 + prev % 2;
      Point s = splits.back();
      for (int i = 0; i < dbls; ++i) s = xdbl_proj(s, a24x, a24z);
      splits.push_back(s);
      todo.push_back(prev - dbls);
    }
    const Point k4 = splits.back();
    splits.pop_back();
    todo.pop_back();
    if (j == 0) {
      if (!is_four_torsion(k4, domain)) return false;
      if (fp2_is_zero(xdbl_proj(k4, a24x, a24z).x)) return false;  // above (0, 0)
    }
    Kps4 k = xisog4(a24x, a24z, k4);
    for (auto& s : splits) s = xeval4(s, k);
    for (auto& t : todo) t -= 2;
    for (auto& pt : points) pt = xeval4(pt, k);
  }
  if (n % 2) {
    const Point& k2 = splits[0];
    if (n == 1 && !is_two_torsion(k2, domain)) return false;
    if (fp2_is_zero(k2.x)) return false;
    Kps2 k = xisog2(a24x, a24z, k2);
    for (auto& pt : points) pt = xeval2(pt, k);
  }
  e = curve_from_a24(a24x, a24z);
  return true;
}

bool isogeny_chain_small(Curve& e, const Point& kernel, int n, std::span<Point> points) {
  Fp2 a24z = fp2_dbl(e.C);
  Fp2 a24x = fp2_add(e.A, a24z);
  a24z = fp2_dbl(a24z);
  Point big = kernel;
  for (int i = 0; i < n; ++i) {
    Point small = big;
    for (int j = 0; j < n - i - 1; ++j) small = xdbl_proj(small, a24x, a24z);
    if (i == 0 && !is_two_torsion(small, e)) return false;
    if (fp2_is_zero(small.x)) return false;
    Kps2 k = xisog2(a24x, a24z, small);
    big = xeval2(big, k);
    for (auto& pt : points) pt = xeval2(pt, k);
  }
  e = curve_from_a24(a24x, a24z);
  return true;
}

}  // namespace vesk_isogeny
