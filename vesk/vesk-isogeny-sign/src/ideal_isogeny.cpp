#include "vesk_isogeny_sign/ideal_isogeny.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vesk_isogeny/theta.hpp"
#include "vesk_isogeny_sign/drbg.hpp"
#include "vesk_isogeny_sign/norm_equation.hpp"
#include "vesk_isogeny_sign/reduction.hpp"

namespace vesk_isogeny_sign {

using namespace vesk_isogeny;

namespace {

// Which codomain factor carries the wanted isogeny is read off a pairing at this level:
// the two candidate degrees differ modulo 4 already.
constexpr int kPairingLevel = 16;
// The smallest degree fixed_degree_isogeny takes: u (2^498 - u) must exceed p with room
// for the norm equation's random choices.
const mpz_class kMinDegree = mpz_class(1) << 16;
// Norm-equation solutions tried per fixed-degree isogeny (a third is refused at once).
constexpr int kThetaTries = 12;
// Distinct quotients d paired in the search for u and v.
constexpr size_t kCandidatePool = 600;

JacPoint jac_infinity() { return {fp2_one(), fp2_one(), fp2_zero()}; }
JacPoint jac_of(const AffinePoint& p) { return p.infinity ? jac_infinity() : JacPoint{p.x, p.y, fp2_one()}; }
AffinePoint affine_of(const JacPoint& p) {
  if (fp2_is_zero(p.z)) return {fp2_zero(), fp2_zero(), true};
  Fp2 zi = fp2_inv(p.z), zi2 = fp2_sqr(zi);
  return {fp2_mul(p.x, zi2), fp2_mul(p.y, fp2_mul(zi2, zi)), false};
}
Basis xz_basis(const JacPoint& p, const JacPoint& q, const Curve& e) {
  return {jac_to_xz(p), jac_to_xz(q), jac_to_xz(jac_add(p, jac_neg(q), e))};
}

const Curve& e0_model() {
  static const Curve c = curve_from_A(fp2_zero());
  return c;
}

// e_{2^k} of E0's fixed basis brought down to E0[2^k], computed once.
const std::optional<Fp2>& e0_basis_pairing() {
  static const std::optional<Fp2> w = [] () -> std::optional<Fp2> {
    const TorsionBasis* b = e0_basis();
    if (b == nullptr) return std::nullopt;
    return pairing_at_level(e0_model(), jac_of(b->p), jac_of(b->q), kPairingLevel);
  }();
  return w;
}

// The images (x-only, on one factor of a chain's codomain) of three points R, S, R - S,
// lifted to full points; true when they pair as an isogeny of degree `degree` applied to
// E0's basis would (e(P, Q)^degree at the test level).
bool lift_if_degree(const Curve& factor, const Point& r, const Point& s, const Point& rms, const mpz_class& degree,
                    IsogenyImages& out) {
  const auto& w0 = e0_basis_pairing();
  if (!w0) return false;
  Curve e = factor;
  JacPoint jr, js;
  if (!lift_basis({r, s, rms}, e, jr, js)) return false;
  auto w = pairing_at_level(e, jr, js, kPairingLevel);
  if (!w) return false;
  mpz_class reduced = degree % (mpz_class(1) << kPairingLevel);
  if (!fp2_equal(*w, fp2_pow(*w0, reduced))) return false;
  out = {e, jr, js};
  return true;
}

// Of the chain's two codomain factors, the one whose images of (R, 0), (S, 0),
// (R - S, 0) pair as `degree` says.
bool pick_factor(const Curve& e3, const Curve& e4, std::span<const CoupleImage> images, const mpz_class& degree,
                 IsogenyImages& out) {
  return lift_if_degree(e3, images[0].p1, images[1].p1, images[2].p1, degree, out) ||
         lift_if_degree(e4, images[0].p2, images[1].p2, images[2].p2, degree, out);
}

// The point a P' + c Q' for an action matrix column and the images P', Q' of a basis.
struct MatrixImages {
  JacPoint p, q;
};
MatrixImages apply_matrix(const Matrix2& m, const JacPoint& p, const JacPoint& q, const Curve& e) {
  return {jac_combination(p, m[0], q, m[2], e), jac_combination(p, m[1], q, m[3], e)};
}

// (a - b) / 2 in O0.
bool congruent_mod_2(const Algebra& alg, const Quat& a, const Quat& b) {
  return lattice_contains(maximal_order_o0(), alg.scale(alg.sub(a, b), 1, 2));
}

// A candidate beta of the ideal with d = nrd(beta) / N odd.
struct Candidate {
  Quat beta;
  mpz_class d;
};

// Small combinations of the reduced basis (boxes of radius up to 4, one of each +-
// pair), keeping those of odd d, shortest first.
std::vector<Candidate> candidates(const Algebra& alg, const LeftIdeal& ideal) {
  std::vector<Candidate> out;
  auto f = reduce(alg, ideal.lattice);
  if (!f) return out;
  // nrd(sum x_i b_i) = x^T G x / scale for the reduced basis's integral Gram matrix G:
  // d is read off G in integers, and only the combinations kept are formed.
  const mpz_class divisor = f->scale * ideal.norm;
  mpz_class form, quotient, remainder;
  constexpr long kRadius = 4;
  for (long a = -kRadius; a <= kRadius; ++a)
    for (long b = -kRadius; b <= kRadius; ++b)
      for (long c = -kRadius; c <= kRadius; ++c)
        for (long d = -kRadius; d <= kRadius; ++d) {
          // One of x and -x: the first nonzero coordinate positive.
          long first = a != 0 ? a : b != 0 ? b : c != 0 ? c : d;
          if (first <= 0) continue;
          const long x[4] = {a, b, c, d};
          form = 0;
          for (int i = 0; i < 4; ++i) {
            if (x[i] == 0) continue;
            form += f->gram[i][i] * (x[i] * x[i]);
            for (int j = i + 1; j < 4; ++j)
              if (x[j] != 0) form += f->gram[i][j] * (2 * x[i] * x[j]);
          }
          mpz_tdiv_qr(quotient.get_mpz_t(), remainder.get_mpz_t(), form.get_mpz_t(), divisor.get_mpz_t());
          if (remainder != 0 || mpz_even_p(quotient.get_mpz_t())) continue;
          Quat beta = alg.add(alg.add(alg.scale(f->basis[0], a), alg.scale(f->basis[1], b)),
                              alg.add(alg.scale(f->basis[2], c), alg.scale(f->basis[3], d)));
          out.push_back({std::move(beta), quotient});
        }
  std::sort(out.begin(), out.end(), [](const Candidate& x, const Candidate& y) { return x.d < y.d; });
  return out;
}

// Odd u, v in [2^16, 2^498 - 2^16) with d1 u + d2 v = 2^498 (gcd(d1, d2) = 1), the
// smallest such u among the four smallest positive solutions; false when none of them
// fits (with d1 d2 near p there is rarely more than one).
bool find_uv(const mpz_class& d1, const mpz_class& d2, mpz_class& u, mpz_class& v) {
  const mpz_class two_e = mpz_class(1) << kKaniLength;
  const mpz_class top = two_e - kMinDegree;
  // d1 is invertible modulo d2 exactly when gcd(d1, d2) = 1 (always for d2 = 1).
  mpz_class inv;
  if (d2 == 1) {
    inv = 0;
  } else if (mpz_invert(inv.get_mpz_t(), d1.get_mpz_t(), d2.get_mpz_t()) == 0) {
    return false;
  }
  // u = 2^498 / d1 mod d2, then u + t d2; d2 odd flips the parity at each step.
  u = (two_e % d2) * inv % d2;
  constexpr int kSteps = 4;
  for (int t = 0; t < kSteps; ++t, u += d2) {
    if (d1 * u >= two_e) return false;
    if (mpz_even_p(u.get_mpz_t()) || u < kMinDegree || u >= top) continue;
    v = (two_e - d1 * u) / d2;
    if (mpz_even_p(v.get_mpz_t()) || v < kMinDegree || v >= top) continue;
    return true;
  }
  return false;
}

// Which pairs of a row (d1 = d_a fixed, d2 = d_b for b > a) can pass find_uv. The
// solutions of d1 u + d2 v = 2^498 have v in one class modulo d1, whose least positive
// member is v0 = 2^498 / d2 mod d1 (d1 odd, above 1); those with u >= 0 have d2 v <=
// 2^498. So find_uv's least u >= 0 has d1 u < 2^498 exactly when d2 v0 <= 2^498, and
// it needs gcd(d1, d2) = 1: the pairs refused here are refused by find_uv at its first
// step. Along a row the modulus is fixed, so the inverses come in batches (one modular
// inverse and three products each) instead of an inverse modulo every d2; a d2 sharing
// a small prime with d1 (a third of them when 3 divides d1) is refused before the batch.
class RowFilter {
 public:
  RowFilter(const mpz_class& d1, const mpz_class& two_e) : d1_(d1), two_e_(two_e), two_e_mod_(two_e % d1) {
    for (unsigned long q = 3; q < kSmallPrimeBound; q += 2) {
      bool prime = true;
      for (unsigned long f = 3; f * f <= q && prime; f += 2) prime = q % f != 0;
      if (prime && mpz_divisible_ui_p(d1_.get_mpz_t(), q)) small_.push_back(q);
    }
  }

  // False only when find_uv(d1, ds[b]) is false.
  bool may_pass(std::span<const mpz_class> ds, size_t b) {
    if (d1_ == 1) return true;
    if (b < start_ || b >= start_ + count_) fill(ds, b);
    const size_t i = b - start_;
    if (shares_[i]) return false;
    if (!verdicts_) return true;  // a d2 of the batch shares a larger factor with d1
    mpz_mul(work_.get_mpz_t(), ds[b].get_mpz_t(), v0_[i].get_mpz_t());
    return work_ <= two_e_;
  }

 private:
  static constexpr size_t kBatch = 16;
  static constexpr unsigned long kSmallPrimeBound = 256;

  // The batch's values live in fixed arrays of integers that keep their limbs from one
  // batch to the next: no allocation once the first batch has run.
  void fill(std::span<const mpz_class> ds, size_t b) {
    start_ = b;
    const size_t n = std::min(kBatch, ds.size() - b);
    count_ = n;
    for (size_t i = 0; i < n; ++i) {
      shares_[i] = false;
      for (unsigned long q : small_)
        if (mpz_divisible_ui_p(ds[b + i].get_mpz_t(), q)) shares_[i] = true;
      if (shares_[i]) v0_[i] = 1;  // shared ones stand in as 1
      else mpz_mod(v0_[i].get_mpz_t(), ds[b + i].get_mpz_t(), d1_.get_mpz_t());
      if (i == 0) {
        prefix_[0] = v0_[0];
      } else {
        mpz_mul(work_.get_mpz_t(), prefix_[i - 1].get_mpz_t(), v0_[i].get_mpz_t());
        mpz_mod(prefix_[i].get_mpz_t(), work_.get_mpz_t(), d1_.get_mpz_t());
      }
    }
    verdicts_ = mpz_invert(inv_.get_mpz_t(), prefix_[n - 1].get_mpz_t(), d1_.get_mpz_t()) != 0;
    if (!verdicts_) return;
    for (size_t i = n; i-- > 0;) {
      // inv_ is the inverse of prefix_[i]; that of v0_[i] is inv_ prefix_[i - 1].
      if (i == 0) {
        xi_inv_ = inv_;
      } else {
        mpz_mul(work_.get_mpz_t(), inv_.get_mpz_t(), prefix_[i - 1].get_mpz_t());
        mpz_mod(xi_inv_.get_mpz_t(), work_.get_mpz_t(), d1_.get_mpz_t());
        mpz_mul(work_.get_mpz_t(), inv_.get_mpz_t(), v0_[i].get_mpz_t());
        mpz_mod(inv_.get_mpz_t(), work_.get_mpz_t(), d1_.get_mpz_t());
      }
      mpz_mul(work_.get_mpz_t(), two_e_mod_.get_mpz_t(), xi_inv_.get_mpz_t());
      mpz_mod(v0_[i].get_mpz_t(), work_.get_mpz_t(), d1_.get_mpz_t());
    }
  }

  mpz_class d1_, two_e_, two_e_mod_;
  std::vector<unsigned long> small_;  // primes below kSmallPrimeBound dividing d1
  size_t start_ = 0, count_ = 0;
  std::array<mpz_class, kBatch> v0_, prefix_;
  std::array<bool, kBatch> shares_{};
  mpz_class inv_, xi_inv_, work_;
  bool verdicts_ = false;
};

}  // namespace

namespace {

// Double-and-add chains in the short Weierstrass model u = x + A/3, v^2 = u^3 + a u + b
// (a = 1 - A^2/3), in modified Jacobian coordinates (U, Y, Z, T = a Z^4): a doubling
// costs 3M + 5S instead of 6M + 6S on the Montgomery model, an addition of a fixed point
// (its Z^2 and Z^3 kept) no A term. Both keep Y and Z as jac_dbl and jac_add make them
// (Z' = 2YZ, Z3 = Z1 Z2 (U2 Z1^2 - U1 Z2^2) with the same difference), and X = U - A/3 Z^2,
// so every point of the chain, the result included, has the coordinates the Montgomery
// chain gives it; so have the points at infinity it meets (a doubled 2-torsion point
// keeps its X and Y, a sum P + (-P) is (1 : 1 : 0), and adding to infinity copies).
class WeierstrassChain {
 public:
  explicit WeierstrassChain(const Curve& e)
      : a3_{fp_div3(e.A.re), fp_div3(e.A.im)}, a_(fp2_sub(fp2_one(), fp2_mul(a3_, e.A))) {}

  struct Addend {
    JacPoint jac;
    Fp2 u, y, z, z2, z3;
  };
  Addend addend(const JacPoint& q) const {
    Addend a{q, {}, q.y, q.z, fp2_sqr(q.z), {}};
    a.u = fp2_add(q.x, fp2_mul(a3_, a.z2));
    a.z3 = fp2_mul(a.z2, q.z);
    return a;
  }

  void dbl() {
    if (infinite_) return;
    const Fp2 xx = fp2_sqr(u_);
    const Fp2 c = fp2_dbl(fp2_sqr(y_));
    const Fp2 cc = fp2_sqr(c);
    const Fp2 r = fp2_dbl(cc);
    const Fp2 s = fp2_sub(fp2_sub(fp2_sqr(fp2_add(u_, c)), xx), cc);
    const Fp2 m = fp2_add(fp2_add(fp2_dbl(xx), xx), t_);
    const Fp2 u2 = fp2_sub(fp2_sqr(m), fp2_dbl(s));
    z_ = fp2_dbl(fp2_mul(y_, z_));
    y_ = fp2_sub(fp2_mul(m, fp2_sub(s, u2)), r);
    t_ = fp2_dbl(fp2_mul(t_, r));
    u_ = u2;
    if (fp2_is_zero(z_)) set_infinite({u_, y_, z_});  // X = U at Z = 0
  }

  void add(const Addend& q) {
    if (infinite_) {
      load(q.jac);
      return;
    }
    if (fp2_is_zero(q.z)) return;
    const Fp2 z1z1 = fp2_sqr(z_);
    const Fp2 u1 = fp2_mul(u_, q.z2), u2 = fp2_mul(q.u, z1z1);
    const Fp2 s1 = fp2_mul(y_, q.z3), s2 = fp2_mul(q.y, fp2_mul(z1z1, z_));
    const Fp2 dx = fp2_sub(u2, u1), dy = fp2_sub(s2, s1);
    if (fp2_is_zero(dx)) {
      if (fp2_is_zero(dy)) {
        dbl();
        return;
      }
      set_infinite({fp2_one(), fp2_one(), fp2_zero()});
      return;
    }
    const Fp2 dx2 = fp2_sqr(dx);
    const Fp2 u3 = fp2_sub(fp2_sqr(dy), fp2_mul(dx2, fp2_add(u1, u2)));
    y_ = fp2_sub(fp2_mul(dy, fp2_sub(fp2_mul(u1, dx2), u3)), fp2_mul(fp2_mul(dx2, dx), s1));
    z_ = fp2_mul(dx, fp2_mul(z_, q.z));
    u_ = u3;
    t_ = fp2_mul(a_, fp2_sqr(fp2_sqr(z_)));
  }

  void load(const JacPoint& p) {
    if (fp2_is_zero(p.z)) {
      set_infinite(p);
      return;
    }
    infinite_ = false;
    const Fp2 z2 = fp2_sqr(p.z);
    u_ = fp2_add(p.x, fp2_mul(a3_, z2));
    y_ = p.y;
    z_ = p.z;
    t_ = fp2_mul(a_, fp2_sqr(z2));
  }

  JacPoint point() const {
    if (infinite_) return at_infinity_;
    return {fp2_sub(u_, fp2_mul(a3_, fp2_sqr(z_))), y_, z_};
  }

 private:
  void set_infinite(const JacPoint& p) {
    infinite_ = true;
    at_infinity_ = p;
  }

  Fp2 a3_, a_;
  bool infinite_ = true;
  JacPoint at_infinity_ = jac_infinity();
  Fp2 u_{}, y_{}, z_{}, t_{};
};

// a P + c Q for E0's fixed basis (P, Q) by the comb method: a scalar's 500 bits are read
// as kTeeth rows of kCombRows bits, and a table holds every sum of the points
// 2^(kCombRows i) P, i < kTeeth (affine, made once per process). So one chain of
// kCombRows doublings with at most two table additions each, instead of 500 doublings
// and about 375 additions.
class E0Comb {
 public:
  static constexpr int kTeeth = 5;
  static constexpr int kCombRows = kE0TorsionPower / kTeeth;
  static_assert(kTeeth * kCombRows == kE0TorsionPower);

  E0Comb(const JacPoint& p, const JacPoint& q) : chain_(e0_model()) {
    fill(p, table_p_);
    fill(q, table_q_);
  }

  // a P + c Q for a, c reduced modulo 2^500 first (P and Q have that order).
  JacPoint combination(const mpz_class& a, const mpz_class& c) const {
    mpz_class ra, rc;
    mpz_fdiv_r_2exp(ra.get_mpz_t(), a.get_mpz_t(), kE0TorsionPower);
    mpz_fdiv_r_2exp(rc.get_mpz_t(), c.get_mpz_t(), kE0TorsionPower);
    WeierstrassChain chain = chain_;
    for (int row = kCombRows - 1; row >= 0; --row) {
      chain.dbl();
      const unsigned ma = mask(ra, row), mc = mask(rc, row);
      if (ma != 0) chain.add(table_p_[ma]);
      if (mc != 0) chain.add(table_q_[mc]);
    }
    return chain.point();
  }

 private:
  using Table = std::array<WeierstrassChain::Addend, 1u << kTeeth>;

  static unsigned mask(const mpz_class& k, int row) {
    unsigned m = 0;
    for (int i = 0; i < kTeeth; ++i)
      if (mpz_tstbit(k.get_mpz_t(), static_cast<mp_bitcnt_t>(row + i * kCombRows)) != 0) m |= 1u << i;
    return m;
  }

  void fill(const JacPoint& p, Table& table) const {
    const Curve& e = e0_model();
    std::array<JacPoint, kTeeth> teeth;
    teeth[0] = p;
    for (int i = 1; i < kTeeth; ++i) teeth[i] = jac_dbl_iter(teeth[i - 1], kCombRows, e);
    std::array<JacPoint, 1u << kTeeth> sums;
    sums[0] = jac_infinity();
    for (unsigned m = 1; m < sums.size(); ++m) {
      const int low = __builtin_ctz(m);
      sums[m] = jac_add(sums[m & (m - 1)], teeth[low], e);
    }
    for (size_t m = 0; m < sums.size(); ++m) table[m] = chain_.addend(jac_of(affine_of(sums[m])));
  }

  WeierstrassChain chain_;
  Table table_p_, table_q_;
};

const E0Comb* e0_comb() {
  static const std::optional<E0Comb> comb = [] () -> std::optional<E0Comb> {
    const TorsionBasis* b = e0_basis();
    if (b == nullptr) return std::nullopt;
    return E0Comb(jac_of(b->p), jac_of(b->q));
  }();
  return comb ? &*comb : nullptr;
}

}  // namespace

JacPoint jac_mul(const JacPoint& r, const mpz_class& k, const Curve& e) {
  const mpz_class m = abs(k);
  WeierstrassChain chain(e);
  const auto base = chain.addend(r);
  for (long bit = static_cast<long>(mpz_sizeinbase(m.get_mpz_t(), 2)) - 1; bit >= 0 && m != 0; --bit) {
    chain.dbl();
    if (mpz_tstbit(m.get_mpz_t(), static_cast<mp_bitcnt_t>(bit))) chain.add(base);
  }
  const JacPoint acc = chain.point();
  return k < 0 ? jac_neg(acc) : acc;
}

// One chain of doublings for both scalars (Straus and Shamir's trick): each bit pair adds
// r, s or r + s, so about 500 doublings and 375 additions for two 500-bit scalars instead
// of 1000 and 500.
JacPoint jac_combination(const JacPoint& r, const mpz_class& x, const JacPoint& s, const mpz_class& y,
                         const Curve& e) {
  const mpz_class a = abs(x), b = abs(y);
  const JacPoint rr = x < 0 ? jac_neg(r) : r, ss = y < 0 ? jac_neg(s) : s;
  WeierstrassChain chain(e);
  const auto add_r = chain.addend(rr), add_s = chain.addend(ss), add_both = chain.addend(jac_add(rr, ss, e));
  const long bits = static_cast<long>(std::max(mpz_sizeinbase(a.get_mpz_t(), 2), mpz_sizeinbase(b.get_mpz_t(), 2)));
  for (long bit = bits - 1; bit >= 0; --bit) {
    chain.dbl();
    const bool in_a = mpz_tstbit(a.get_mpz_t(), static_cast<mp_bitcnt_t>(bit)) != 0;
    const bool in_b = mpz_tstbit(b.get_mpz_t(), static_cast<mp_bitcnt_t>(bit)) != 0;
    if (in_a && in_b) chain.add(add_both);
    else if (in_a) chain.add(add_r);
    else if (in_b) chain.add(add_s);
  }
  return chain.point();
}

std::optional<Fp2> pairing_at_level(const Curve& e, const JacPoint& r, const JacPoint& s, int k) {
  if (k < 1 || k > kE0TorsionPower) return std::nullopt;
  const Curve n = curve_normalized(e);
  AffinePoint a = affine_of(jac_dbl_iter(r, kE0TorsionPower - k, n));
  AffinePoint b = affine_of(jac_dbl_iter(s, kE0TorsionPower - k, n));
  if (a.infinity || b.infinity) return std::nullopt;
  return weil_pairing(AffineCurve{n.A}, a, b, k);
}

template <class Rng>
std::optional<IsogenyImages> fixed_degree_isogeny(const Algebra& alg, const mpz_class& u, Rng& rng, int attempts) {
  const mpz_class two_e = mpz_class(1) << kKaniLength;
  if (mpz_even_p(u.get_mpz_t()) || u < kMinDegree || u >= two_e - kMinDegree) return std::nullopt;
  const auto& act = e0_action();
  const TorsionBasis* basis = e0_basis();
  if (!act || basis == nullptr) return std::nullopt;
  const E0Comb* comb = e0_comb();
  if (comb == nullptr) return std::nullopt;
  const Curve& e0 = e0_model();
  const JacPoint p = jac_of(basis->p), q = jac_of(basis->q);
  // Kernel generators of order 2^500 (the chain takes 4 times them), on E0 x E0.
  const Basis b1 = xz_basis(comb->combination(u, 0), comb->combination(0, u), e0);
  const JacPoint zero = jac_infinity();
  const std::array<CouplePoint, 3> points = {CouplePoint{p, zero}, CouplePoint{q, zero},
                                             CouplePoint{jac_add(p, jac_neg(q), e0), zero}};
  std::array<CoupleImage, 3> images;
  Curve e3, e4;
  bool done = false;
  for (int tries = 0; tries < kThetaTries && !done; ++tries) {
    auto theta = represent_integer(alg, u * (two_e - u), rng, attempts);
    if (!theta) return std::nullopt;
    // theta = 1 or i modulo 2 O0 acts on E0[2] as an automorphism does: the first step
    // would quotient E0 x E0 by the graph of an automorphism, a product again, where the
    // chain needs a gluing. (Odd-norm classes mod 2 O0 form GL2(F2); 2 of the 6 are these.)
    if (congruent_mod_2(alg, *theta, Quat::integer(1)) || congruent_mod_2(alg, *theta, Quat::of(0, 1, 0, 0)))
      continue;
    auto m = o0_action(*act, *theta);
    if (!m) return std::nullopt;
    const Basis b2 = xz_basis(comb->combination((*m)[0], (*m)[2]), comb->combination((*m)[1], (*m)[3]), e0);
    done = theta_chain_eval(kKaniLength, e0, b1, e0, b2, points, e3, e4, images);
  }
  if (!done) return std::nullopt;
  IsogenyImages out;
  if (!pick_factor(e3, e4, images, u, out)) return std::nullopt;
  return out;
}

namespace {

// The translation itself, on pairs of the ideal's own short elements.
template <class Rng>
std::optional<IsogenyImages> translate(const Algebra& alg, const E0Action& act, const LeftIdeal& ideal, Rng& rng,
                                       long max_pairs) {
  const std::vector<Candidate> cands = candidates(alg, ideal);
  const mpz_class modulus = mpz_class(1) << kE0TorsionPower;
  // A pair solves d1 u + d2 v = 2^498 with probability about 2^498 / (d1 d2): pairs of
  // the smallest products first. (beta and i beta have the same d: one of each.)
  std::vector<size_t> distinct;
  for (size_t i = 0; i < cands.size() && distinct.size() < kCandidatePool; ++i)
    if (distinct.empty() || cands[distinct.back()].d != cands[i].d) distinct.push_back(i);
  // Ordered by the product's bit length, then its top 64 bits, then position (i, then
  // j): exact integers, so every machine walks the pairs (and draws its randomness)
  // alike. The d are increasing, so each row (a, a+1), (a, a+2), ... is already in that
  // order and a heap of row heads merges them; the walk usually stops after a few
  // pairs, so only the products it reaches are formed.
  struct Pair {
    size_t bits;
    uint64_t top;
    size_t a, b;  // positions in `distinct`
  };
  mpz_class product;
  const auto pair_at = [&](size_t a, size_t b) {
    product = cands[distinct[a]].d * cands[distinct[b]].d;
    const size_t bits = mpz_sizeinbase(product.get_mpz_t(), 2);
    if (bits > 64) mpz_tdiv_q_2exp(product.get_mpz_t(), product.get_mpz_t(), bits - 64);
    return Pair{bits, static_cast<uint64_t>(mpz_get_ui(product.get_mpz_t())), a, b};
  };
  const auto later = [](const Pair& x, const Pair& y) {
    if (x.bits != y.bits) return x.bits > y.bits;
    if (x.top != y.top) return x.top > y.top;
    return x.a != y.a ? x.a > y.a : x.b > y.b;
  };
  std::vector<mpz_class> ds;
  for (size_t i : distinct) ds.push_back(cands[i].d);
  const mpz_class two_e = mpz_class(1) << kKaniLength;
  std::vector<std::optional<RowFilter>> rows(distinct.size());
  std::vector<Pair> heads;
  for (size_t a = 0; a + 1 < distinct.size(); ++a) heads.push_back(pair_at(a, a + 1));
  std::make_heap(heads.begin(), heads.end(), later);
  long pairs = 0;
  while (!heads.empty()) {
      std::pop_heap(heads.begin(), heads.end(), later);
      const Pair head = heads.back();
      heads.pop_back();
      if (head.b + 1 < distinct.size()) {
        heads.push_back(pair_at(head.a, head.b + 1));
        std::push_heap(heads.begin(), heads.end(), later);
      }
      if (++pairs > max_pairs) return std::nullopt;
      const Candidate& c1 = cands[distinct[head.a]];
      const Candidate& c2 = cands[distinct[head.b]];
      auto& row = rows[head.a];
      if (!row) row.emplace(c1.d, two_e);
      if (!row->may_pass(ds, head.b)) continue;
      mpz_class u, v;
      if (!find_uv(c1.d, c2.d, u, v)) continue;
      // gamma = beta_2 conj(beta_1) / N lies in I conj(I) / N = O0.
      const Quat gamma = alg.scale(alg.mul(c2.beta, alg.conj(c1.beta)), 1, ideal.norm);
      auto m_gamma = o0_action(act, gamma);
      auto m_beta = o0_action(act, c1.beta);
      if (!m_gamma || !m_beta) continue;
      auto phi_u = fixed_degree_isogeny(alg, u, rng);
      if (!phi_u) continue;
      auto phi_v = fixed_degree_isogeny(alg, v, rng);
      if (!phi_v) continue;

      const Curve& eu = phi_u->codomain;
      const Curve& ev = phi_v->codomain;
      const Basis b1 = xz_basis(jac_mul(phi_u->p, c1.d, eu), jac_mul(phi_u->q, c1.d, eu), eu);
      MatrixImages g = apply_matrix(*m_gamma, phi_v->p, phi_v->q, ev);
      const Basis b2 = xz_basis(g.p, g.q, ev);
      const JacPoint zero = jac_infinity();
      const std::array<CouplePoint, 3> points = {CouplePoint{phi_u->p, zero}, CouplePoint{phi_u->q, zero},
                                                 CouplePoint{jac_add(phi_u->p, jac_neg(phi_u->q), eu), zero}};
      std::array<CoupleImage, 3> images;
      Curve e3, e4;
      if (!theta_chain_eval(kKaniLength, eu, b1, ev, b2, points, e3, e4, images)) continue;
      // The first row sends phi_u(T) to u phi_J1(T): degree u^2 d_1 on E0's basis.
      IsogenyImages j1;
      if (!pick_factor(e3, e4, images, u * u * c1.d, j1)) continue;
      // phi_I(T) = phi_J1(beta_1 T) / d_1, and the images carry a factor u.
      mpz_class scale;
      mpz_class ud = u * c1.d;
      if (mpz_invert(scale.get_mpz_t(), ud.get_mpz_t(), modulus.get_mpz_t()) == 0) continue;
      // The scale joins the matrix (the images have order 2^500): two combinations
      // instead of two combinations and two 500-bit multiples.
      Matrix2 scaled = *m_beta;
      for (mpz_class& entry : scaled) {
        entry *= scale;
        mpz_fdiv_r_2exp(entry.get_mpz_t(), entry.get_mpz_t(), kE0TorsionPower);
      }
      MatrixImages b = apply_matrix(scaled, j1.p, j1.q, j1.codomain);
      return IsogenyImages{j1.codomain, b.p, b.q};
    }
  return std::nullopt;
}

}  // namespace

template <class Rng>
std::optional<IsogenyImages> ideal_to_isogeny(const Algebra& alg, const LeftIdeal& ideal, Rng& rng, long max_pairs) {
  if (!(ideal.order == maximal_order_o0()) || ideal.norm <= 0) return std::nullopt;
  const auto& act = e0_action();
  if (!act) return std::nullopt;
  return translate(alg, *act, ideal, rng, max_pairs);
}

template std::optional<IsogenyImages> fixed_degree_isogeny(const Algebra&, const mpz_class&, gmp_randclass&, int);
template std::optional<IsogenyImages> fixed_degree_isogeny(const Algebra&, const mpz_class&, DrbgRandom&, int);
template std::optional<IsogenyImages> ideal_to_isogeny(const Algebra&, const LeftIdeal&, gmp_randclass&, long);
template std::optional<IsogenyImages> ideal_to_isogeny(const Algebra&, const LeftIdeal&, DrbgRandom&, long);

}  // namespace vesk_isogeny_sign
