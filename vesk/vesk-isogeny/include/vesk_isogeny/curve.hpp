// Montgomery curves y^2 = x^3 + (A/C) x^2 + x over GF(p^2): x-only arithmetic on
// projective points (X : Z), Jacobian lifts, 2- and 4-isogeny chains and the
// deterministic 2^500-torsion basis.
//
// Where a later step depends on the exact projective coordinates of a point (the
// square-root choice inside the basis difference), the formulas here are fixed: the
// same polynomial in the inputs as the published verifier, so both derive the same
// basis. Elsewhere only the projective point matters.
#pragma once

#include <cstdint>
#include <span>

#include "vesk_isogeny/field.hpp"

namespace vesk_isogeny {

inline constexpr int TORSION_EVEN_POWER = 500;

struct Point {
  Fp2 x, z;  // (1 : 0) is the point at infinity
};
inline Point point_infinity() { return {fp2_one(), fp2_zero()}; }
inline bool point_is_zero(const Point& p) { return fp2_is_zero(p.z); }
bool point_equal(const Point& p, const Point& q);

struct Curve {
  Fp2 A, C;  // the curve y^2 = x^3 + (A/C) x^2 + x
};
inline Curve curve_from_A(const Fp2& a) { return {a, fp2_one()}; }
// (A/C : 1).
Curve curve_normalized(const Curve& e);
// (A + 2)/4 of a normalized curve, the constant of the doubling formulas.
Fp2 curve_a24(const Curve& e);
// A^2 != 4C^2 (A/C is not +-2), i.e. the curve is non-singular.
bool curve_is_valid(const Curve& e);
Fp2 j_invariant(const Curve& e);

// Doubling on a normalized curve with a24 = (A + 2)/4.
Point xdbl(const Point& p, const Fp2& a24);
Point xdbl_iter(Point p, int n, const Fp2& a24);
// x(P + Q) from x(P), x(Q), x(P - Q).
Point xadd(const Point& p, const Point& q, const Point& pmq);
// k P for a little-endian multi-limb scalar of `kbits` bits.
Point xmul(const Point& p, std::span<const uint64_t> k, int kbits, const Fp2& a24);
// P + m Q (m: `mbits` bits); false when the formulas do not apply.
bool ladder3pt(Point& out, std::span<const uint64_t> m, int mbits, const Point& p, const Point& q,
               const Point& pmq, const Fp2& a24);

bool is_two_torsion(const Point& p, const Curve& e);
bool is_four_torsion(const Point& p, const Curve& e);
// P and Q of the basis have order 4 with distinct doubles.
struct Basis {
  Point p, q, pmq;  // x(P), x(Q), x(P - Q)
};
bool basis_is_four_torsion(const Basis& b, const Curve& e);
// Exact order test: P has order 2^t (t >= 1).
bool has_order_two_pow(const Point& p, const Curve& e, int t);

// Jacobian points (x = X/Z^2, y = Y/Z^3) on a normalized curve.
struct JacPoint {
  Fp2 x, y, z;
};
JacPoint jac_dbl(const JacPoint& p, const Curve& e);
JacPoint jac_add(const JacPoint& p, const JacPoint& q, const Curve& e);
// [2^n] P (n >= 0).
JacPoint jac_dbl_iter(const JacPoint& p, int n, const Curve& e);
JacPoint jac_neg(const JacPoint& p);
Point jac_to_xz(const JacPoint& p);
// Lifts x(P), x(Q), x(P - Q) to full points with consistent signs; normalizes `e` and
// the basis. False when x(P) is not the abscissa of a point over GF(p^2).
bool lift_basis(const Basis& b, Curve& e, JacPoint& p, JacPoint& q);
// x(aP + bQ) for the basis, the scalars read modulo 2^f (f <= 256 bits used).
bool biscalar_mul(Point& out, std::span<const uint64_t> a, std::span<const uint64_t> b, int f, const Basis& bas,
                  const Curve& e);
// The basis (R, S, R - S) for R = aP + bQ, S = cP + dQ, scalars modulo 2^f.
bool biscalar_mul_basis(Basis& out, std::span<const uint64_t> a, std::span<const uint64_t> b,
                        std::span<const uint64_t> c, std::span<const uint64_t> d, int f, const Basis& bas,
                        const Curve& e);

// The canonical basis of E[2^500] from the one-byte hint (Q above (0, 0)).
// Normalizes `e`. False only when the hint leads off the curve.
bool basis_from_hint(Basis& out, Curve& e, uint8_t hint);

// The 2^n-isogeny with kernel <K> (K of order 2^n, n >= 1), by 4-isogenies and one
// 2-isogeny when n is odd; `e` becomes the codomain and `points` their images.
// False for kernels the verifier refuses (wrong order, or a first step above (0, 0)).
bool isogeny_chain(Curve& e, const Point& kernel, int n, std::span<Point> points);
// The same through n 2-isogenies one at a time (short chains).
bool isogeny_chain_small(Curve& e, const Point& kernel, int n, std::span<Point> points);

}  // namespace vesk_isogeny
