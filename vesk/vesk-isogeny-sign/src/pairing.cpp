#include "vesk_isogeny_sign/pairing.hpp"

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "vesk_isogeny/curve.hpp"
#include "vesk_isogeny_sign/ideal_isogeny.hpp"

namespace vesk_isogeny_sign {

using namespace vesk_isogeny;

namespace {

Fp2 rhs(const AffineCurve& e, const Fp2& x) {
  Fp2 x2 = fp2_sqr(x);
  return fp2_add(fp2_add(fp2_mul(x2, x), fp2_mul(e.a, x2)), x);
}

// f_{2^e, P} at the points qs at once, each as numerator / denominator; ok[i] false on a
// zero or pole at qs[i], and every ok false (and the result) when T's chain fails (P not
// of order exactly 2^e). T runs in Jacobian coordinates (x = X/Z^2, y = Y/Z^3), so no
// step inverts: with N = 3X^2 + 2aXZ^2 + Z^4 the tangent's slope is N / (2YZ), its line
// at Q is l / (2YZ^3) with l = 2YZ^3 y_Q - 2Y^2 - N (Z^2 x_Q - X), and the vertical
// through 2T = (X', Y', Z') is (Z'^2 x_Q - X') / Z'^2: the denominators move across the
// fraction. T's doublings, slopes and 2YZ^3 are shared by all the points.
bool miller_many(const AffineCurve& c, const AffinePoint& p, std::span<const AffinePoint> qs, int e,
                 std::span<Fp2> num, std::span<Fp2> den, std::span<bool> ok) {
  for (bool& f : ok) f = false;
  if (p.infinity || e < 1) return false;
  const size_t k = qs.size();
  for (size_t i = 0; i < k; ++i) {
    ok[i] = !qs[i].infinity;
    num[i] = fp2_one();
    den[i] = fp2_one();
  }
  JacPoint t{p.x, p.y, fp2_one()};
  const auto fail = [&] {
    for (bool& f : ok) f = false;
    return false;
  };
  for (int step = 0; step < e; ++step) {
    if (fp2_is_zero(t.z)) return fail();
    for (size_t i = 0; i < k; ++i) {
      if (!ok[i]) continue;
      num[i] = fp2_sqr(num[i]);
      den[i] = fp2_sqr(den[i]);
    }
    const Fp2 z2 = fp2_sqr(t.z);
    if (fp2_is_zero(t.y)) {
      if (step != e - 1) return fail();
      for (size_t i = 0; i < k; ++i) {
        if (!ok[i]) continue;
        Fp2 l = fp2_sub(fp2_mul(qs[i].x, z2), t.x);
        if (fp2_is_zero(l)) {
          ok[i] = false;
          continue;
        }
        num[i] = fp2_mul(num[i], l);
        den[i] = fp2_mul(den[i], z2);
      }
      t.z = fp2_zero();
      continue;
    }
    const Fp2 x2 = fp2_sqr(t.x);
    const Fp2 slope_n =
        fp2_add(fp2_add(fp2_add(fp2_dbl(x2), x2), fp2_dbl(fp2_mul(c.a, fp2_mul(t.x, z2)))), fp2_sqr(z2));
    // 2T as jac_dbl makes it, from the same pieces: Z' = 2YZ, X' = N^2 - a Z'^2 - 8XY^2,
    // Y' = N (4XY^2 - X') - 8Y^4.
    const Fp2 y2 = fp2_dbl(fp2_sqr(t.y));  // 2Y^2
    JacPoint t2;
    t2.z = fp2_dbl(fp2_mul(t.y, t.z));
    const Fp2 yz3 = fp2_mul(t2.z, z2);  // 2YZ^3
    const Fp2 z2n = fp2_sqr(t2.z);
    const Fp2 t3 = fp2_mul(y2, fp2_dbl(t.x));
    t2.x = fp2_sub(fp2_sub(fp2_sub(fp2_sqr(slope_n), fp2_mul(c.a, z2n)), t3), t3);
    t2.y = fp2_sub(fp2_mul(fp2_sub(t3, t2.x), slope_n), fp2_dbl(fp2_sqr(y2)));
    for (size_t i = 0; i < k; ++i) {
      if (!ok[i]) continue;
      const AffinePoint& q = qs[i];
      const Fp2 l = fp2_sub(fp2_sub(fp2_mul(yz3, q.y), y2), fp2_mul(slope_n, fp2_sub(fp2_mul(z2, q.x), t.x)));
      const Fp2 v = fp2_sub(fp2_mul(q.x, z2n), t2.x);
      if (fp2_is_zero(l) || fp2_is_zero(v)) {
        ok[i] = false;
        continue;
      }
      num[i] = fp2_mul(num[i], fp2_mul(l, z2n));
      den[i] = fp2_mul(den[i], fp2_mul(yz3, v));
    }
    t = t2;
  }
  if (!fp2_is_zero(t.z)) return fail();
  return true;
}

// f_{2^e, P}(Q) alone.
bool miller(const AffineCurve& c, const AffinePoint& p, const AffinePoint& q, int e, Fp2& num, Fp2& den) {
  bool ok = false;
  miller_many(c, p, std::span<const AffinePoint>(&q, 1), e, std::span<Fp2>(&num, 1), std::span<Fp2>(&den, 1),
              std::span<bool>(&ok, 1));
  return ok;
}

// e(P, Q) = f_P(Q) / f_Q(P) from the two Miller values, as weil_pairing forms it.
Fp2 weil_from(const Fp2& pn, const Fp2& pd, const Fp2& qn, const Fp2& qd) {
  return fp2_mul(fp2_mul(pn, qd), fp2_inv(fp2_mul(pd, qn)));
}

mpz_class prime() {
  mpz_class p = 27;
  p <<= 500;
  return p - 1;
}

}  // namespace

bool on_curve(const AffineCurve& e, const AffinePoint& p) {
  return p.infinity || fp2_equal(fp2_sqr(p.y), rhs(e, p.x));
}

AffinePoint affine_neg(const AffinePoint& p) { return {p.x, fp2_neg(p.y), p.infinity}; }

AffinePoint affine_add(const AffineCurve& e, const AffinePoint& p, const AffinePoint& q) {
  if (p.infinity) return q;
  if (q.infinity) return p;
  Fp2 lam;
  if (fp2_equal(p.x, q.x)) {
    if (!fp2_equal(p.y, q.y) || fp2_is_zero(p.y)) return {fp2_zero(), fp2_zero(), true};
    Fp2 x2 = fp2_sqr(p.x);
    Fp2 n = fp2_add(fp2_add(fp2_add(fp2_dbl(x2), x2), fp2_dbl(fp2_mul(e.a, p.x))), fp2_one());
    lam = fp2_mul(n, fp2_inv(fp2_dbl(p.y)));
  } else {
    lam = fp2_mul(fp2_sub(q.y, p.y), fp2_inv(fp2_sub(q.x, p.x)));
  }
  Fp2 x3 = fp2_sub(fp2_sub(fp2_sub(fp2_sqr(lam), e.a), p.x), q.x);
  Fp2 y3 = fp2_sub(fp2_mul(lam, fp2_sub(p.x, x3)), p.y);
  return {x3, y3, false};
}

AffinePoint affine_mul(const AffineCurve& e, const AffinePoint& p, const mpz_class& k) {
  // Double-and-add in Jacobian coordinates (the same group law), one inversion at the end.
  const AffinePoint infinity{fp2_zero(), fp2_zero(), true};
  if (p.infinity || k == 0) return infinity;
  const Curve c{e.a, fp2_one()};
  const JacPoint base{p.x, k < 0 ? fp2_neg(p.y) : p.y, fp2_one()};
  const mpz_class m = abs(k);
  JacPoint acc{fp2_one(), fp2_one(), fp2_zero()};
  for (long bit = static_cast<long>(mpz_sizeinbase(m.get_mpz_t(), 2)) - 1; bit >= 0; --bit) {
    acc = jac_dbl(acc, c);
    if (mpz_tstbit(m.get_mpz_t(), static_cast<mp_bitcnt_t>(bit))) acc = jac_add(acc, base, c);
  }
  if (fp2_is_zero(acc.z)) return infinity;
  const Fp2 zi = fp2_inv(acc.z), zi2 = fp2_sqr(zi);
  return {fp2_mul(acc.x, zi2), fp2_mul(acc.y, fp2_mul(zi2, zi)), false};
}

Fp2 fp2_pow(const Fp2& x, const mpz_class& k) {
  Fp2 acc = fp2_one();
  for (long bit = static_cast<long>(mpz_sizeinbase(k.get_mpz_t(), 2)) - 1; bit >= 0 && k != 0; --bit) {
    acc = fp2_sqr(acc);
    if (mpz_tstbit(k.get_mpz_t(), bit)) acc = fp2_mul(acc, x);
  }
  return acc;
}

std::optional<Fp2> weil_pairing(const AffineCurve& c, const AffinePoint& p, const AffinePoint& q, int e) {
  Fp2 pn, pd, qn, qd;
  if (!miller(c, p, q, e, pn, pd) || !miller(c, q, p, e, qn, qd)) return std::nullopt;
  // (-1)^(2^e) = 1: e(P, Q) = f_P(Q) / f_Q(P).
  return fp2_mul(fp2_mul(pn, qd), fp2_inv(fp2_mul(pd, qn)));
}

std::optional<Fp2> tate_pairing(const AffineCurve& c, const AffinePoint& p, const AffinePoint& q, int e) {
  Fp2 n, d;
  if (!miller(c, p, q, e, n, d)) return std::nullopt;
  mpz_class p0 = prime();
  mpz_class exp = (p0 * p0 - 1) >> e;
  return fp2_pow(fp2_mul(n, fp2_inv(d)), exp);
}

namespace {

// x in [0, 2^e) with g^x = h for g = zeta^(2^s) of order 2^e, inv[k] = zeta^(-2^k): the low
// half of x from h^(2^e2) (generator g^(2^e2) of order 2^e1), then the high half from
// h g^(-x0) (generator g^(2^e1)). O(e log e) products instead of the bitwise O(e^2). False
// when h is found outside the group (a base step sees neither 1 nor -1).
bool dlog_split(const Fp2& h, int e, int s, const std::vector<Fp2>& inv, mpz_class& x) {
  if (e == 1) {
    if (fp2_is_one(h)) {
      x = 0;
      return true;
    }
    x = 1;
    return fp2_equal(h, fp2_neg(fp2_one()));
  }
  const int e1 = e / 2, e2 = e - e1;
  Fp2 low = h;
  for (int n = 0; n < e2; ++n) low = fp2_sqr(low);
  mpz_class x0, x1;
  if (!dlog_split(low, e1, s + e2, inv, x0)) return false;
  Fp2 rest = h;
  for (int j = 0; j < e1; ++j)
    if (mpz_tstbit(x0.get_mpz_t(), static_cast<mp_bitcnt_t>(j))) rest = fp2_mul(rest, inv[static_cast<size_t>(s + j)]);
  if (!dlog_split(rest, e2, s + e1, inv, x1)) return false;
  x = x0 + (x1 << e1);
  return true;
}

}  // namespace

std::optional<mpz_class> dlog_2e(const Fp2& h, const Fp2& zeta, int e) {
  if (e < 1) return std::nullopt;
  // Up to 2^500 the roots of unity have norm 1 (2^500 divides p + 1), so an inverse is
  // a conjugate; E[2^501] gives roots beyond that (GF(p^2)* has 2^501 in its order).
  auto inverse = [e](const Fp2& z) { return e <= 500 ? Fp2{z.re, fp_neg(z.im)} : fp2_inv(z); };
  std::vector<Fp2> inv(static_cast<size_t>(e));  // zeta^(-2^k)
  Fp2 power = zeta;
  for (int k = 0; k < e; ++k) {
    inv[static_cast<size_t>(k)] = inverse(power);
    if (k + 1 < e) power = fp2_sqr(power);
  }
  // zeta of order exactly 2^e: zeta^(2^(e-1)) = -1.
  if (!fp2_equal(power, fp2_neg(fp2_one()))) return std::nullopt;
  mpz_class x;
  if (!dlog_split(h, e, 0, inv, x)) return std::nullopt;
  // The halves only see powers of h: check h = zeta^x itself.
  Fp2 rest = h;
  for (int k = 0; k < e; ++k)
    if (mpz_tstbit(x.get_mpz_t(), static_cast<mp_bitcnt_t>(k))) rest = fp2_mul(rest, inv[static_cast<size_t>(k)]);
  if (!fp2_is_one(rest)) return std::nullopt;
  return x;
}

std::optional<std::pair<mpz_class, mpz_class>> torsion_coordinates(const AffineCurve& c, const AffinePoint& p,
                                                                   const AffinePoint& q, const AffinePoint& r,
                                                                   int e) {
  auto zeta = weil_pairing(c, p, q, e);
  if (!zeta) return std::nullopt;
  if (r.infinity) return std::make_pair(mpz_class(0), mpz_class(0));
  // The Miller loops below need R of order exactly 2^e. One of smaller order lies in
  // 2 E[2^e], so R + P has full order: solve for it and take P back off.
  if (e >= 1 && affine_mul(c, r, mpz_class(1) << (e - 1)).infinity) {
    AffinePoint shifted = affine_add(c, r, p);
    if (shifted.infinity || affine_mul(c, shifted, mpz_class(1) << (e - 1)).infinity) return std::nullopt;
    auto ab = torsion_coordinates(c, p, q, shifted, e);
    if (!ab) return std::nullopt;
    mpz_class a = ab->first - 1;
    mpz_fdiv_r_2exp(a.get_mpz_t(), a.get_mpz_t(), static_cast<mp_bitcnt_t>(e));
    return std::make_pair(a, ab->second);
  }
  // e(R, Q) = zeta^a and e(P, R) = zeta^b; a dependent pair falls back on the other
  // Miller function being defined, so pairings of R with P + Q are used when needed.
  auto with_q = weil_pairing(c, r, q, e), with_p = weil_pairing(c, p, r, e);
  std::optional<mpz_class> a, b;
  if (with_q) a = dlog_2e(*with_q, *zeta, e);
  if (with_p) b = dlog_2e(*with_p, *zeta, e);
  if (!with_q && !with_p) return std::nullopt;
  // R = aP + bQ: when R is a multiple of Q, e(R, Q) is undefined here but a = 0.
  if (!with_q) a = mpz_class(0);
  if (!with_p) b = mpz_class(0);
  if (!a || !b) return std::nullopt;
  // Check the answer: both coordinates are read back off the curve.
  AffinePoint back = affine_add(c, affine_mul(c, p, *a), affine_mul(c, q, *b));
  if (back.infinity != r.infinity || !fp2_equal(back.x, r.x) || !fp2_equal(back.y, r.y)) return std::nullopt;
  return std::make_pair(*a, *b);
}

std::optional<std::vector<std::pair<mpz_class, mpz_class>>> torsion_coordinates(
    const AffineCurve& c, const AffinePoint& p, const AffinePoint& q, std::span<const AffinePoint> rs, int e) {
  // The same answers as one torsion_coordinates call per point, with the Miller loops
  // shared: f_P and f_Q each run once for Q or P and every R, f_R once for Q and P (its
  // own chain also tells that R has order exactly 2^e, which the single form tests by a
  // scalar multiple). A point of smaller order, or one whose chain fails, takes the
  // single form; the check R = aP + bQ walks one joint doubling chain.
  using Coords = std::pair<mpz_class, mpz_class>;
  const size_t n = rs.size();
  std::vector<Coords> out(n);
  std::vector<bool> fast(n, false);
  std::vector<AffinePoint> at_p{q}, at_q{p};  // where f_P and f_Q are evaluated
  std::vector<size_t> slot(n, 0);             // R's index in at_p and at_q
  std::vector<std::array<Fp2, 2>> rnum(n), rden(n);  // f_R at Q, at P
  std::vector<std::array<bool, 2>> rok(n);
  for (size_t i = 0; i < n; ++i) {
    if (rs[i].infinity) continue;
    const AffinePoint both[2] = {q, p};
    bool okr[2];
    if (!miller_many(c, rs[i], both, e, rnum[i], rden[i], okr)) continue;
    rok[i] = {okr[0], okr[1]};
    fast[i] = true;
    slot[i] = at_p.size();
    at_p.push_back(rs[i]);
    at_q.push_back(rs[i]);
  }
  const size_t m = at_p.size();
  std::vector<Fp2> pn(m), pd(m), qn(m), qd(m);
  std::unique_ptr<bool[]> pok(new bool[m]), qok(new bool[m]);
  miller_many(c, p, at_p, e, pn, pd, std::span<bool>(pok.get(), m));
  miller_many(c, q, at_q, e, qn, qd, std::span<bool>(qok.get(), m));
  if (!pok[0] || !qok[0]) return std::nullopt;  // zeta = e(P, Q) undefined
  const Fp2 zeta = weil_from(pn[0], pd[0], qn[0], qd[0]);
  const Curve curve{c.a, fp2_one()};
  const JacPoint jp{p.x, p.y, fp2_one()}, jq{q.x, q.y, fp2_one()};
  for (size_t i = 0; i < n; ++i) {
    const AffinePoint& r = rs[i];
    if (r.infinity) {
      out[i] = {mpz_class(0), mpz_class(0)};
      continue;
    }
    if (!fast[i]) {
      auto one = torsion_coordinates(c, p, q, r, e);
      if (!one) return std::nullopt;
      out[i] = std::move(*one);
      continue;
    }
    const size_t s = slot[i];
    // e(R, Q) from f_R(Q) and f_Q(R); e(P, R) from f_P(R) and f_R(P).
    const bool with_q = rok[i][0] && qok[s], with_p = pok[s] && rok[i][1];
    if (!with_q && !with_p) return std::nullopt;
    std::optional<mpz_class> a = mpz_class(0), b = mpz_class(0);
    if (with_q) a = dlog_2e(weil_from(rnum[i][0], rden[i][0], qn[s], qd[s]), zeta, e);
    if (with_p) b = dlog_2e(weil_from(pn[s], pd[s], rnum[i][1], rden[i][1]), zeta, e);
    if (!a || !b) return std::nullopt;
    const JacPoint back = jac_combination(jp, *a, jq, *b, curve);
    if (fp2_is_zero(back.z)) return std::nullopt;
    const Fp2 z2 = fp2_sqr(back.z);
    if (!fp2_equal(back.x, fp2_mul(r.x, z2)) || !fp2_equal(back.y, fp2_mul(r.y, fp2_mul(z2, back.z))))
      return std::nullopt;
    out[i] = {std::move(*a), std::move(*b)};
  }
  return out;
}

}  // namespace vesk_isogeny_sign
