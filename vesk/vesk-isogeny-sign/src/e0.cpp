#include "vesk_isogeny_sign/e0.hpp"

namespace vesk_isogeny_sign {

using namespace vesk_isogeny;

namespace {

// 27 R for the first R = (1 + n u, y) with n >= start of order 2^500 after the cofactor.
// (Abscissas n + u would not do: x - u in GF(p) is always a square, so every such R
// has the same image in E/2E and no two of them form a basis.)
std::optional<std::pair<AffinePoint, long>> next_full_order(const AffineCurve& e, long start) {
  for (long n = start; n < start + 4096; ++n) {
    Fp2 x{fp_one(), fp_from_u64(static_cast<uint64_t>(n))};
    Fp2 rhs = fp2_add(fp2_mul(fp2_sqr(x), x), x);
    Fp2 y;
    if (!fp2_sqrt_checked(rhs, y)) continue;
    AffinePoint p = affine_mul(e, {x, y, false}, mpz_class(27));
    if (p.infinity) continue;
    if (affine_mul(e, p, mpz_class(1) << (kE0TorsionPower - 1)).infinity) continue;
    return std::make_pair(p, n);
  }
  return std::nullopt;
}

bool primitive(const Fp2& z) {
  Fp2 t = z;
  for (int n = 0; n < kE0TorsionPower - 1; ++n) t = fp2_sqr(t);
  return fp2_equal(t, fp2_neg(fp2_one()));
}

}  // namespace

AffineCurve e0_curve() { return {fp2_zero()}; }

std::optional<TorsionBasis> e0_torsion_basis() {
  const AffineCurve e = e0_curve();
  auto first = next_full_order(e, 2);
  if (!first) return std::nullopt;
  long n = first->second + 1;
  for (int tries = 0; tries < 64; ++tries) {
    auto second = next_full_order(e, n);
    if (!second) return std::nullopt;
    auto w = weil_pairing(e, first->first, second->first, kE0TorsionPower);
    if (w && primitive(*w)) return TorsionBasis{first->first, second->first};
    n = second->second + 1;
  }
  return std::nullopt;
}

AffinePoint e0_apply_i(const AffinePoint& pt) {
  if (pt.infinity) return pt;
  const Fp2 u{Fp{}, fp_one()};
  return {fp2_neg(pt.x), fp2_mul(u, pt.y), false};
}

AffinePoint e0_apply_frobenius(const AffinePoint& pt) {
  if (pt.infinity) return pt;
  return {fp2_conj(pt.x), fp2_conj(pt.y), false};
}

std::optional<Matrix2> action_matrix(const TorsionBasis& b, AffinePoint (*endo)(const AffinePoint&)) {
  const AffineCurve e = e0_curve();
  auto gp = torsion_coordinates(e, b.p, b.q, endo(b.p), kE0TorsionPower);
  auto gq = torsion_coordinates(e, b.p, b.q, endo(b.q), kE0TorsionPower);
  if (!gp || !gq) return std::nullopt;
  return Matrix2{gp->first, gq->first, gp->second, gq->second};
}

}  // namespace vesk_isogeny_sign
