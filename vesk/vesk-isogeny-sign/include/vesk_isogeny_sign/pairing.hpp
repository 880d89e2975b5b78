// Pairings on the 2^e-torsion of Montgomery curves y^2 = x^3 + A x^2 + x over GF(p^2)
// (affine points, Miller's algorithm), and discrete logarithms in the 2^e-th roots of
// unity. Used to write torsion points in a basis. Not constant time.
#pragma once

#include <gmpxx.h>

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vesk_isogeny/field.hpp"

namespace vesk_isogeny_sign {

using vesk_isogeny::Fp2;

struct AffinePoint {
  Fp2 x, y;
  bool infinity = false;
};

// The curve y^2 = x^3 + a x^2 + x.
struct AffineCurve {
  Fp2 a;
};

bool on_curve(const AffineCurve& e, const AffinePoint& p);
AffinePoint affine_add(const AffineCurve& e, const AffinePoint& p, const AffinePoint& q);
AffinePoint affine_neg(const AffinePoint& p);
AffinePoint affine_mul(const AffineCurve& e, const AffinePoint& p, const mpz_class& k);
Fp2 fp2_pow(const Fp2& x, const mpz_class& k);

// Weil pairing e_{2^e}(P, Q) for P, Q in E[2^e] (nP = nQ = 0, n = 2^e). nullopt when a
// Miller function meets a zero or a pole (P and Q dependent, or not of that order).
std::optional<Fp2> weil_pairing(const AffineCurve& c, const AffinePoint& p, const AffinePoint& q, int e);
// The reduced Tate pairing f_{2^e,P}(Q)^((p^2 - 1)/2^e); nullopt on a degenerate input.
std::optional<Fp2> tate_pairing(const AffineCurve& c, const AffinePoint& p, const AffinePoint& q, int e);

// x in [0, 2^e) with zeta^x = h, zeta of order exactly 2^e; nullopt when h is not a
// power of zeta or zeta has another order.
std::optional<mpz_class> dlog_2e(const Fp2& h, const Fp2& zeta, int e);

// (a, b) with R = aP + bQ for a basis P, Q of E[2^e], by Weil pairings; nullopt when
// P, Q is not a basis or R is not in E[2^e].
std::optional<std::pair<mpz_class, mpz_class>> torsion_coordinates(const AffineCurve& c, const AffinePoint& p,
                                                                   const AffinePoint& q, const AffinePoint& r,
                                                                   int e);
// The same for several points R at once (the Miller functions of P and Q shared): the
// coordinates of each in order; nullopt when any single call would give nullopt.
std::optional<std::vector<std::pair<mpz_class, mpz_class>>> torsion_coordinates(
    const AffineCurve& c, const AffinePoint& p, const AffinePoint& q, std::span<const AffinePoint> rs, int e);

}  // namespace vesk_isogeny_sign
