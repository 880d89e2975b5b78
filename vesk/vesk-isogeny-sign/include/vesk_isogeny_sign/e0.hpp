// The starting curve E0: y^2 = x^3 + x over GF(p^2) = GF(p)(u), u^2 = -1, its fixed
// basis of E0[2^500] and the action of the endomorphisms i: (x, y) -> (-x, u y) and
// Frobenius j: (x, y) -> (x^p, y^p) on it (i^2 = -1, j^2 = -p, ij = -ji: the quaternion
// basis of `Algebra`).
#pragma once

#include <array>

#include "vesk_isogeny_sign/pairing.hpp"

namespace vesk_isogeny_sign {

inline constexpr int kE0TorsionPower = 500;

AffineCurve e0_curve();

struct TorsionBasis {
  AffinePoint p, q;
};

// P = 27 R and Q = 27 S for the first R = (1 + n u, y), S = (1 + m u, y'), n < m counted
// from 2, whose multiples have order 2^500 and pair to a primitive 2^500-th root
// (y = vesk_isogeny::fp2_sqrt of the right-hand side). Deterministic; nullopt cannot
// happen for the level-V prime but is the answer should the scan bound run out.
std::optional<TorsionBasis> e0_torsion_basis();

AffinePoint e0_apply_i(const AffinePoint& pt);
AffinePoint e0_apply_frobenius(const AffinePoint& pt);

// (a, b, c, d) for gamma(P) = a P + c Q and gamma(Q) = b P + d Q, entries mod 2^500:
// the matrix acting on column vectors of coordinates.
using Matrix2 = std::array<mpz_class, 4>;
std::optional<Matrix2> action_matrix(const TorsionBasis& b, AffinePoint (*endo)(const AffinePoint&));

}  // namespace vesk_isogeny_sign
