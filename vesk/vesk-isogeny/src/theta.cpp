#include "vesk_isogeny/theta.hpp"

#include <vector>

namespace vesk_isogeny {
namespace {

struct ThetaPoint {
  Fp2 x, y, z, t;
};
struct Matrix4 {
  Fp2 m[4][4];
};

ThetaPoint hadamard(const ThetaPoint& p) {
  Fp2 t1 = fp2_add(p.x, p.y), t2 = fp2_sub(p.x, p.y);
  Fp2 t3 = fp2_add(p.z, p.t), t4 = fp2_sub(p.z, p.t);
  return {fp2_add(t1, t3), fp2_add(t2, t4), fp2_sub(t1, t3), fp2_sub(t2, t4)};
}
ThetaPoint squares(const ThetaPoint& p) { return {fp2_sqr(p.x), fp2_sqr(p.y), fp2_sqr(p.z), fp2_sqr(p.t)}; }
ThetaPoint squared_theta(const ThetaPoint& p) { return hadamard(squares(p)); }

// The same transform of reduced coordinates left unreduced (components below 4p), for
// the doublings and evaluations, where a product always comes next: half the carry
// chains of the reduced one.
ThetaPoint hadamard_unreduced(const ThetaPoint& p) {
  Fp2 t1 = fp2_add_unreduced(p.x, p.y), t2 = fp2_sub_unreduced(p.x, p.y);
  Fp2 t3 = fp2_add_unreduced(p.z, p.t), t4 = fp2_sub_unreduced(p.z, p.t);
  return {fp2_add_unreduced(t1, t3), fp2_add_unreduced(t2, t4), fp2_sub_unreduced2(t1, t3),
          fp2_sub_unreduced2(t2, t4)};
}
ThetaPoint squares_of_unreduced(const ThetaPoint& p) {
  return {fp2_sqr_unreduced(p.x), fp2_sqr_unreduced(p.y), fp2_sqr_unreduced(p.z), fp2_sqr_unreduced(p.t)};
}
const Fp2& coord(const ThetaPoint& p, int i) {
  switch (i & 3) {
    case 0: return p.x;
    case 1: return p.y;
    case 2: return p.z;
    default: return p.t;
  }
}

ThetaPoint apply(const Matrix4& m, const ThetaPoint& p) {
  const Fp2* in[4] = {&p.x, &p.y, &p.z, &p.t};
  Fp2 out[4];
  for (int i = 0; i < 4; ++i) {
    Fp2 acc = fp2_mul(*in[0], m.m[i][0]);
    for (int j = 1; j < 4; ++j) acc = fp2_add(acc, fp2_mul(*in[j], m.m[i][j]));
    out[i] = acc;
  }
  return {out[0], out[1], out[2], out[3]};
}

// A theta null point with the constants its doubling needs.
struct ThetaStructure {
  ThetaPoint null;
  Fp2 XYZ0, YZT0, XZT0, XYT0, xyz0, yzt0, xzt0, xyt0;
};
ThetaStructure make_structure(const ThetaPoint& null) {
  ThetaStructure s;
  s.null = null;
  ThetaPoint d = squared_theta(null);
  Fp2 t1 = fp2_mul(d.x, d.y), t2 = fp2_mul(d.z, d.t);
  s.XYZ0 = fp2_mul(t1, d.z);
  s.XYT0 = fp2_mul(t1, d.t);
  s.YZT0 = fp2_mul(t2, d.y);
  s.XZT0 = fp2_mul(t2, d.x);
  t1 = fp2_mul(null.x, null.y);
  t2 = fp2_mul(null.z, null.t);
  s.xyz0 = fp2_mul(t1, null.z);
  s.xyt0 = fp2_mul(t1, null.t);
  s.yzt0 = fp2_mul(t2, null.y);
  s.xzt0 = fp2_mul(t2, null.x);
  return s;
}
// The chain's points may have components below 4p (an evaluation leaves its last
// transform unreduced), so doublings and evaluations square them as such.
ThetaPoint theta_double(const ThetaStructure& s, const ThetaPoint& in) {
  ThetaPoint o = squares_of_unreduced(hadamard_unreduced(squares_of_unreduced(in)));
  o.x = fp2_mul(o.x, s.YZT0);
  o.y = fp2_mul(o.y, s.XZT0);
  o.z = fp2_mul(o.z, s.XYT0);
  o.t = fp2_mul(o.t, s.XYZ0);
  o = hadamard_unreduced(o);
  o.x = fp2_mul(o.x, s.yzt0);
  o.y = fp2_mul(o.y, s.xzt0);
  o.z = fp2_mul(o.z, s.xyt0);
  o.t = fp2_mul(o.t, s.xyz0);
  return o;
}

// ---- gluing E1 x E2 -> A ----

using CoupleJac = CouplePoint;
struct CoupleXZ {
  Point p1, p2;
};
struct Translation {
  Fp2 g00, g01, g10, g11;
};

struct Gluing {
  Curve e1, e2;
  CoupleJac k1_8;
  Fp2 image_x, image_y;  // image of K1_8, compact form
  Matrix4 m;
  ThetaPoint codomain;
};

// x(P+Q) and x(P-Q) as u, v, w: x(P+Q) x(P-Q) and their sum over a common denominator.
struct AddComponents {
  Fp2 u, v, w;
};
AddComponents add_components(const JacPoint& p, const JacPoint& q, const Curve& e) {
  Fp2 t0 = fp2_sqr(p.z), t1 = fp2_sqr(q.z);
  Fp2 t2 = fp2_mul(p.x, t1), t3 = fp2_mul(t0, q.x);
  Fp2 t4 = fp2_mul(fp2_mul(p.y, q.z), t1);
  Fp2 t5 = fp2_mul(fp2_mul(p.z, q.y), t0);
  t0 = fp2_mul(t0, t1);
  AddComponents c;
  c.v = fp2_dbl(fp2_mul(t4, t5));
  t4 = fp2_add(fp2_sqr(t4), fp2_sqr(t5));
  t5 = fp2_add(t2, t3);
  Fp2 t6 = fp2_sqr(fp2_sub(t5, fp2_dbl(t3)));
  t1 = fp2_mul(fp2_add(t5, fp2_mul(e.A, t0)), t6);
  c.u = fp2_sub(t4, t1);
  c.w = fp2_mul(t6, t0);
  return c;
}

bool action_by_translation(Translation g[4], const CoupleXZ& k1_4, const CoupleXZ& k2_4, const Curve& e1,
                           const Curve& e2) {
  const Fp2 a1 = curve_a24(e1), a2 = curve_a24(e2);
  CoupleXZ k1_2{xdbl(k1_4.p1, a1), xdbl(k1_4.p2, a2)};
  CoupleXZ k2_2{xdbl(k2_4.p1, a1), xdbl(k2_4.p2, a2)};
  // The kernel's 2-torsion: four points of order exactly 2, independent on each side.
  if (point_is_zero(k1_2.p1) || point_is_zero(k1_2.p2) || point_is_zero(k2_2.p1) || point_is_zero(k2_2.p2))
    return false;
  if (point_equal(k1_2.p1, k2_2.p1) || point_equal(k1_2.p2, k2_2.p2)) return false;
  if (!point_is_zero(xdbl(k1_2.p1, a1)) || !point_is_zero(xdbl(k1_2.p2, a2)) ||
      !point_is_zero(xdbl(k2_2.p1, a1)) || !point_is_zero(xdbl(k2_2.p2, a2)))
    return false;
  const Point* p4[4] = {&k1_4.p1, &k1_4.p2, &k2_4.p1, &k2_4.p2};
  const Point* p2[4] = {&k1_2.p1, &k1_2.p2, &k2_2.p1, &k2_2.p2};
  Fp2 inv[8];
  for (int i = 0; i < 4; ++i) {
    inv[i] = p4[i]->z;
    inv[4 + i] = fp2_sub(fp2_mul(p4[i]->x, p2[i]->z), fp2_mul(p4[i]->z, p2[i]->x));
  }
  for (const Fp2& v : inv)
    if (fp2_is_zero(v)) return false;
  fp2_batch_inv(inv);
  for (int i = 0; i < 4; ++i) {
    const Point& a = *p4[i];
    const Point& b = *p2[i];
    const Fp2& zi = inv[i];
    const Fp2& di = inv[4 + i];
    g[i].g10 = fp2_sub(fp2_mul(fp2_mul(a.x, b.x), di), fp2_mul(a.x, zi));
    g[i].g11 = fp2_mul(fp2_mul(b.x, di), a.z);
    g[i].g00 = fp2_neg(g[i].g11);
    g[i].g01 = fp2_neg(fp2_mul(fp2_mul(b.z, di), a.z));
  }
  return true;
}

bool gluing_change_of_basis(Matrix4& M, const CoupleXZ& k1_4, const CoupleXZ& k2_4, const Curve& e1,
                            const Curve& e2) {
  Translation G[4];
  if (!action_by_translation(G, k1_4, k2_4, e1, e2)) return false;
  auto mul = fp2_mul;
  auto add = fp2_add;
  Fp2 t001 = add(mul(G[0].g00, G[2].g00), mul(G[0].g01, G[2].g10));
  Fp2 t101 = add(mul(G[0].g10, G[2].g00), mul(G[0].g11, G[2].g10));
  Fp2 t002 = add(mul(G[1].g00, G[3].g00), mul(G[1].g01, G[3].g10));
  Fp2 t102 = add(mul(G[1].g10, G[3].g00), mul(G[1].g11, G[3].g10));
  auto& m = M.m;
  m[0][0] = add(add(add(fp2_one(), mul(t001, t002)), mul(G[2].g00, G[3].g00)), mul(G[0].g00, G[1].g00));
  m[0][1] = add(add(mul(t001, t102), mul(G[2].g00, G[3].g10)), mul(G[0].g00, G[1].g10));
  m[0][2] = add(add(mul(t101, t002), mul(G[2].g10, G[3].g00)), mul(G[0].g10, G[1].g00));
  m[0][3] = add(add(mul(t101, t102), mul(G[2].g10, G[3].g10)), mul(G[0].g10, G[1].g10));
  m[1][0] = add(mul(G[3].g00, m[0][0]), mul(G[3].g01, m[0][1]));
  m[1][1] = add(mul(G[3].g10, m[0][0]), mul(G[3].g11, m[0][1]));
  m[1][2] = add(mul(G[3].g00, m[0][2]), mul(G[3].g01, m[0][3]));
  m[1][3] = add(mul(G[3].g10, m[0][2]), mul(G[3].g11, m[0][3]));
  m[2][0] = add(mul(G[0].g00, m[0][0]), mul(G[0].g01, m[0][2]));
  m[2][1] = add(mul(G[0].g00, m[0][1]), mul(G[0].g01, m[0][3]));
  m[2][2] = add(mul(G[0].g10, m[0][0]), mul(G[0].g11, m[0][2]));
  m[2][3] = add(mul(G[0].g10, m[0][1]), mul(G[0].g11, m[0][3]));
  m[3][0] = add(mul(G[0].g00, m[1][0]), mul(G[0].g01, m[1][2]));
  m[3][1] = add(mul(G[0].g00, m[1][1]), mul(G[0].g01, m[1][3]));
  m[3][2] = add(mul(G[0].g10, m[1][0]), mul(G[0].g11, m[1][2]));
  m[3][3] = add(mul(G[0].g10, m[1][1]), mul(G[0].g11, m[1][3]));
  return true;
}

ThetaPoint base_change(const Matrix4& m, const CoupleXZ& t) {
  ThetaPoint n{fp2_mul(t.p1.x, t.p2.x), fp2_mul(t.p1.x, t.p2.z), fp2_mul(t.p2.x, t.p1.z), fp2_mul(t.p1.z, t.p2.z)};
  return apply(m, n);
}

CoupleJac couple_dbl(const CoupleJac& p, const Curve& e1, const Curve& e2) {
  return {jac_dbl(p.p1, e1), jac_dbl(p.p2, e2)};
}
CoupleXZ couple_xz(const CoupleJac& p) { return {jac_to_xz(p.p1), jac_to_xz(p.p2)}; }

bool gluing_compute(Gluing& out, const Curve& e1, const Curve& e2, const CoupleJac& k1_8, const CoupleJac& k2_8) {
  out.e1 = e1;
  out.e2 = e2;
  out.k1_8 = k1_8;
  CoupleXZ k1_4 = couple_xz(couple_dbl(k1_8, e1, e2));
  CoupleXZ k2_4 = couple_xz(couple_dbl(k2_8, e1, e2));
  if (!gluing_change_of_basis(out.m, k1_4, k2_4, e1, e2)) return false;
  ThetaPoint tt1 = squared_theta(base_change(out.m, couple_xz(k1_8)));
  ThetaPoint tt2 = squared_theta(base_change(out.m, couple_xz(k2_8)));
  if (!fp2_is_zero(tt1.t) || !fp2_is_zero(tt2.t)) return false;
  if (fp2_is_zero(tt1.x) || fp2_is_zero(tt2.x) || fp2_is_zero(tt1.y) || fp2_is_zero(tt2.z) || fp2_is_zero(tt1.z))
    return false;
  ThetaPoint cod{fp2_mul(tt1.x, tt2.x), fp2_mul(tt1.y, tt2.x), fp2_mul(tt1.x, tt2.z), fp2_zero()};
  ThetaPoint pre{fp2_mul(tt1.y, tt2.z), cod.z, cod.y, fp2_zero()};
  out.image_x = fp2_mul(tt1.x, pre.x);
  out.image_y = fp2_mul(tt1.z, pre.z);
  // The 8-torsion must be coherent with the isogeny it defines.
  if (!fp2_equal(out.image_x, fp2_mul(tt1.y, pre.y))) return false;
  if (!fp2_equal(fp2_mul(tt2.x, pre.x), fp2_mul(tt2.z, pre.z))) return false;
  out.codomain = hadamard(cod);
  return true;
}

ThetaPoint gluing_eval_components(const Gluing& g, const AddComponents& c1, const AddComponents& c2) {
  ThetaPoint t1, t2;
  t1.x = fp2_add(fp2_mul(c1.u, c2.u), fp2_mul(c1.v, c2.v));
  t1.y = fp2_mul(c1.u, c2.w);
  t1.z = fp2_mul(c1.w, c2.u);
  t1.t = fp2_mul(c1.w, c2.w);
  t2.x = fp2_sub(fp2_mul(fp2_add(c1.u, c1.v), fp2_add(c2.u, c2.v)), t1.x);
  t2.y = fp2_mul(c1.v, c2.w);
  t2.z = fp2_mul(c1.w, c2.v);
  t2.t = fp2_zero();
  t1 = squares(apply(g.m, t1));
  t2 = squares(apply(g.m, t2));
  ThetaPoint d = hadamard({fp2_sub(t1.x, t2.x), fp2_sub(t1.y, t2.y), fp2_sub(t1.z, t2.z), fp2_sub(t1.t, t2.t)});
  ThetaPoint img{fp2_mul(d.x, g.image_y), fp2_mul(d.y, g.image_y), fp2_mul(d.z, g.image_x), fp2_mul(d.t, g.image_x)};
  return hadamard(img);
}

ThetaPoint gluing_eval(const Gluing& g, const CoupleJac& p) {
  return gluing_eval_components(g, add_components(p.p1, g.k1_8.p1, g.e1), add_components(p.p2, g.k1_8.p2, g.e2));
}

// x(P + K) x(P - K) and x(P + K) + x(P - K) also for P at infinity, where both are x(K);
// false when P = +-K puts one of them at infinity.
bool components_any(AddComponents& out, const JacPoint& p, const JacPoint& k, const Curve& e) {
  if (fp2_is_zero(p.z)) {
    // u/w = (x+ + x-)/2 and v/w = (x- - x+)/2 (see gluing_eval's use): x(K) and 0.
    out = {k.x, fp2_zero(), fp2_sqr(k.z)};
    return true;
  }
  out = add_components(p, k, e);
  return !fp2_is_zero(out.w);
}

bool gluing_eval_any(ThetaPoint& out, const Gluing& g, const CoupleJac& p) {
  AddComponents c1, c2;
  if (!components_any(c1, p.p1, g.k1_8.p1, g.e1) || !components_any(c2, p.p2, g.k1_8.p2, g.e2)) return false;
  out = gluing_eval_components(g, c1, c2);
  return true;
}

// ---- generic (2,2)-step in the theta model ----

struct ThetaIsogeny {
  bool hadamard_in, hadamard_out;
  ThetaPoint pre;
  ThetaPoint codomain;
};

bool theta_isogeny_compute(ThetaIsogeny& out, const ThetaPoint& t1_8, const ThetaPoint& t2_8, bool had_in,
                           bool had_out, bool verify) {
  out.hadamard_in = had_in;
  out.hadamard_out = had_out;
  // Without the first transform the points may be unreduced; with it (the last step)
  // they come from a step that leaves them reduced.
  ThetaPoint tt1 = had_in ? squared_theta(hadamard(t1_8)) : hadamard(squares_of_unreduced(t1_8));
  ThetaPoint tt2 = had_in ? squared_theta(hadamard(t2_8)) : hadamard(squares_of_unreduced(t2_8));
  if (fp2_is_zero(tt2.x) || fp2_is_zero(tt2.y) || fp2_is_zero(tt2.z) || fp2_is_zero(tt2.t) || fp2_is_zero(tt1.x) ||
      fp2_is_zero(tt1.y))
    return false;
  Fp2 a = fp2_mul(tt1.x, tt2.y), b = fp2_mul(tt1.y, tt2.x);
  ThetaPoint& c = out.codomain;
  c = {fp2_mul(tt2.x, a), fp2_mul(tt2.y, b), fp2_mul(tt2.z, a), fp2_mul(tt2.t, b)};
  Fp2 zt = fp2_mul(tt2.z, tt2.t);
  out.pre = {fp2_mul(zt, tt1.y), fp2_mul(zt, tt1.x), c.t, c.z};
  if (verify) {
    const ThetaPoint& p = out.pre;
    if (!fp2_equal(fp2_mul(tt1.x, p.x), fp2_mul(tt1.y, p.y))) return false;
    if (!fp2_equal(fp2_mul(tt1.z, p.z), fp2_mul(tt1.t, p.t))) return false;
    if (!fp2_equal(fp2_mul(tt2.x, p.x), fp2_mul(tt2.z, p.z))) return false;
    if (!fp2_equal(fp2_mul(tt2.y, p.y), fp2_mul(tt2.t, p.t))) return false;
  }
  if (had_out) c = hadamard(c);
  return true;
}

ThetaPoint theta_isogeny_eval(const ThetaIsogeny& phi, const ThetaPoint& p) {
  // Only the last step transforms first, and the step before it (no final transform)
  // leaves its points reduced, as the unreduced transform needs.
  ThetaPoint o = phi.hadamard_in ? hadamard_unreduced(squares_of_unreduced(hadamard_unreduced(p)))
                                  : hadamard_unreduced(squares_of_unreduced(p));
  o = {fp2_mul(o.x, phi.pre.x), fp2_mul(o.y, phi.pre.y), fp2_mul(o.z, phi.pre.z), fp2_mul(o.t, phi.pre.t)};
  return phi.hadamard_out ? hadamard_unreduced(o) : o;
}

// ---- splitting A -> E3 x E4 ----

// The ten even theta characteristics and the changes of basis that move the one whose
// constant vanishes to the product position.
constexpr int kEvenIndex[10][2] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 2}, {2, 0}, {2, 1}, {3, 0}, {3, 3}};
constexpr int kChi[4][4] = {{1, 1, 1, 1}, {1, -1, 1, -1}, {1, 1, -1, -1}, {1, -1, -1, 1}};
enum : uint8_t { Z0 = 0, P1 = 1, PI = 2, M1 = 3, MI = 4 };  // 0, 1, i, -1, -i
constexpr uint8_t kSplit[10][4][4] = {
    {{P1, PI, P1, PI}, {P1, MI, M1, PI}, {P1, PI, M1, MI}, {M1, PI, M1, PI}},
    {{P1, Z0, Z0, Z0}, {Z0, Z0, Z0, P1}, {Z0, Z0, P1, Z0}, {Z0, M1, Z0, Z0}},
    {{P1, Z0, Z0, Z0}, {Z0, P1, Z0, Z0}, {Z0, Z0, Z0, P1}, {Z0, Z0, M1, Z0}},
    {{P1, Z0, Z0, Z0}, {Z0, P1, Z0, Z0}, {Z0, Z0, P1, Z0}, {Z0, Z0, Z0, M1}},
    {{P1, P1, P1, P1}, {P1, M1, M1, P1}, {P1, P1, M1, M1}, {M1, P1, M1, P1}},
    {{P1, Z0, Z0, Z0}, {Z0, P1, Z0, Z0}, {Z0, Z0, Z0, P1}, {Z0, Z0, P1, Z0}},
    {{P1, P1, P1, P1}, {P1, M1, P1, M1}, {P1, M1, M1, P1}, {M1, M1, P1, P1}},
    {{P1, P1, P1, P1}, {P1, M1, P1, M1}, {P1, M1, M1, P1}, {P1, P1, M1, M1}},
    {{P1, P1, P1, P1}, {P1, M1, P1, M1}, {P1, P1, M1, M1}, {M1, P1, P1, M1}},
    {{P1, Z0, Z0, Z0}, {Z0, P1, Z0, Z0}, {Z0, Z0, P1, Z0}, {Z0, Z0, Z0, P1}}};

Matrix4 split_matrix(int i) {
  const Fp2 consts[5] = {fp2_zero(), fp2_one(), {fp_zero(), fp_one()}, fp2_neg(fp2_one()), {fp_zero(), fp_neg(fp_one())}};
  Matrix4 m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m.m[r][c] = consts[kSplit[i][r][c]];
  return m;
}

// With the two extra torsion levels the vanishing constant must be the ninth one.
bool splitting(ThetaPoint& out, Matrix4& basis_change, const ThetaPoint& null) {
  constexpr int kZeroIndex = 8;
  int count = 0, chosen = -1;
  for (int i = 0; i < 10; ++i) {
    Fp2 u = fp2_zero();
    for (int t = 0; t < 4; ++t) {
      Fp2 v = fp2_mul(coord(null, t ^ kEvenIndex[i][1]), coord(null, t));
      u = kChi[kEvenIndex[i][0]][t] < 0 ? fp2_sub(u, v) : fp2_add(u, v);
    }
    bool zero = fp2_is_zero(u);
    if (zero) {
      ++count;
      chosen = i;
    }
    if (i == kZeroIndex && !zero) return false;
  }
  if (count != 1) return false;
  basis_change = split_matrix(chosen);
  out = apply(basis_change, null);
  return true;
}

bool product_to_curves(const ThetaPoint& n, Curve& e1, Curve& e2) {
  if (!fp2_equal(fp2_mul(n.x, n.t), fp2_mul(n.y, n.z))) return false;
  if (fp2_is_zero(n.x) || fp2_is_zero(n.y) || fp2_is_zero(n.z)) return false;
  Fp2 xx = fp2_sqr(fp2_sqr(n.x));
  Fp2 yy = fp2_sqr(fp2_sqr(n.y));
  Fp2 zz = fp2_sqr(fp2_sqr(n.z));
  e2 = {fp2_neg(fp2_dbl(fp2_add(xx, yy))), fp2_sub(xx, yy)};
  e1 = {fp2_neg(fp2_dbl(fp2_add(xx, zz))), fp2_sub(xx, zz)};
  return !fp2_is_zero(e1.C) && !fp2_is_zero(e2.C);
}

// A point of the product structure (a1 a2 : a1 b2 : b1 a2 : b1 b2) with null point
// (x : y : z : t) to its factors in the Montgomery models of product_to_curves. On a
// factor with null (a : b) the theta coordinates of (X : Z) are (a (X - Z) : b (X + Z)),
// which sends 0 to (a : b) and the 2-torsion to (a : -b), (b : +-a) on the curve of
// A = -2 (a^4 + b^4) / (a^4 - b^4); so (X : Z) = (a t1 + b t0 : a t1 - b t0).
Point theta_to_montgomery(const Fp2& a, const Fp2& b, const Fp2& t0, const Fp2& t1) {
  Fp2 u = fp2_mul(a, t1), v = fp2_mul(b, t0);
  return {fp2_add(u, v), fp2_sub(u, v)};
}
bool product_point_to_curves(const ThetaPoint& null, const ThetaPoint& q, CoupleImage& out) {
  // E1 reads (x : z) of the point, or (y : t) where the E2 factor's first coordinate
  // vanishes; E2 reads (x : y), or (z : t).
  bool first = !fp2_is_zero(q.x) || !fp2_is_zero(q.z);
  out.p1 = first ? theta_to_montgomery(null.x, null.z, q.x, q.z) : theta_to_montgomery(null.x, null.z, q.y, q.t);
  bool second = !fp2_is_zero(q.x) || !fp2_is_zero(q.y);
  out.p2 = second ? theta_to_montgomery(null.x, null.y, q.x, q.y) : theta_to_montgomery(null.x, null.y, q.z, q.t);
  auto degenerate = [](const Point& pt) { return fp2_is_zero(pt.x) && fp2_is_zero(pt.z); };
  return !degenerate(out.p1) && !degenerate(out.p2);
}

// How many doublings to take from a kernel point t steps before its use (the rest of
// the chain then runs on the doubled copy first): the choices that make the doublings
// (cost 2: eight squarings and eight products) and evaluations (cost 1) of the stacked
// points fewest, a classic strategy table. Halving at every split costs about 3% more
// at n = 498. Beyond the table's reach the chain halves.
constexpr int kStrategyReach = 1024;
const std::vector<int>& strategy_splits() {
  static const std::vector<int> splits = [] {
    std::vector<long> cost(kStrategyReach + 1, 0);
    std::vector<int> split(kStrategyReach + 1, 1);
    for (int t = 2; t <= kStrategyReach; ++t) {
      long best = -1;
      for (int d = 1; d < t; ++d) {
        const long c = cost[static_cast<size_t>(t - d)] + cost[static_cast<size_t>(d)] + 2L * d + (t - d);
        if (best < 0 || c < best) {
          best = c;
          split[static_cast<size_t>(t)] = d;
        }
      }
      cost[static_cast<size_t>(t)] = best;
    }
    return split;
  }();
  return splits;
}

bool run_chain(int n, const Curve& e1_in, const Basis& b1, const Curve& e2_in, const Basis& b2,
               std::span<const CouplePoint> points, Curve& e3, Curve& e4, std::span<CoupleImage> images) {
  if (n < 2 || points.size() != images.size()) return false;
  Curve e1 = e1_in, e2 = e2_in;
  CoupleJac t1, t2;
  if (!lift_basis(b1, e1, t1.p1, t2.p1)) return false;
  if (!lift_basis(b2, e2, t1.p2, t2.p2)) return false;

  // Strategy: a stack of multiples of the kernel generators; todo counts the steps
  // still to take before each reaches the 8-torsion of the current step's domain.
  std::vector<CoupleJac> jq1{t1}, jq2{t2};
  std::vector<int> todo{n};
  while (todo.back() != 1) {
    int prev = todo.back();
    int dbls = prev >= 16 ? prev / 2 : prev - 1;
    const CoupleJac a = jq1.back(), b = jq2.back();
    jq1.push_back({jac_dbl_iter(a.p1, dbls, e1), jac_dbl_iter(a.p2, dbls, e2)});
    jq2.push_back({jac_dbl_iter(b.p1, dbls, e1), jac_dbl_iter(b.p2, dbls, e2)});
    todo.push_back(prev - dbls);
  }
  int current = (int)todo.size() - 1;

  Gluing glue;
  if (!gluing_compute(glue, e1, e2, jq1[current], jq2[current])) return false;
  std::vector<ThetaPoint> pushed(points.size());
  for (size_t k = 0; k < points.size(); ++k)
    if (!gluing_eval_any(pushed[k], glue, points[k])) return false;
  // Room for 1 + log2(n) entries to start with (halving's depth); the strategy's deeper
  // stacks grow it.
  size_t space = 1;
  for (int i = 1; i < n; i *= 2) ++space;
  if (todo.size() > space) space = todo.size();
  todo.resize(space);
  std::vector<ThetaPoint> tq1(space), tq2(space);
  for (int j = 0; j < current; ++j) {
    tq1[j] = gluing_eval(glue, jq1[j]);
    tq2[j] = gluing_eval(glue, jq2[j]);
    --todo[j];
  }
  --current;

  ThetaStructure theta = make_structure(glue.codomain);
  const std::vector<int>& splits = strategy_splits();
  for (int i = 1; current >= 0 && todo[current]; ++i) {
    while (todo[current] != 1) {
      int prev = todo[current];
      int dbls = prev <= kStrategyReach ? splits[static_cast<size_t>(prev)] : prev / 2;
      ThetaPoint a = tq1[current], b = tq2[current];
      for (int k = 0; k < dbls; ++k) {
        a = theta_double(theta, a);
        b = theta_double(theta, b);
      }
      ++current;
      if (static_cast<size_t>(current) >= tq1.size()) {
        tq1.resize(tq1.size() * 2);
        tq2.resize(tq2.size() * 2);
        todo.resize(tq1.size());
      }
      tq1[current] = a;
      tq2[current] = b;
      todo[current] = prev - dbls;
    }
    ThetaIsogeny step;
    bool ok;
    if (i == n - 2) {
      ok = theta_isogeny_compute(step, tq1[current], tq2[current], false, false, true);
    } else if (i == n - 1) {
      ok = theta_isogeny_compute(step, tq1[current], tq2[current], true, false, false);
    } else {
      ok = theta_isogeny_compute(step, tq1[current], tq2[current], false, true, true);
    }
    if (!ok) return false;
    theta = make_structure(step.codomain);
    for (int j = 0; j < current; ++j) {
      tq1[j] = theta_isogeny_eval(step, tq1[j]);
      tq2[j] = theta_isogeny_eval(step, tq2[j]);
      --todo[j];
    }
    for (ThetaPoint& q : pushed) q = theta_isogeny_eval(step, q);
    --current;
  }

  ThetaPoint split;
  Matrix4 to_product;
  if (!splitting(split, to_product, theta.null)) return false;
  if (!product_to_curves(split, e3, e4)) return false;
  for (size_t k = 0; k < points.size(); ++k)
    if (!product_point_to_curves(split, apply(to_product, pushed[k]), images[k])) return false;
  return true;
}

}  // namespace

bool theta_chain_codomain(int n, const Curve& e1, const Basis& b1, const Curve& e2, const Basis& b2, Curve& e3,
                          Curve& e4) {
  return run_chain(n, e1, b1, e2, b2, {}, e3, e4, {});
}

bool theta_chain_eval(int n, const Curve& e1, const Basis& b1, const Curve& e2, const Basis& b2,
                      std::span<const CouplePoint> points, Curve& e3, Curve& e4, std::span<CoupleImage> images) {
  return run_chain(n, e1, b1, e2, b2, points, e3, e4, images);
}

}  // namespace vesk_isogeny
