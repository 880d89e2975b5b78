/*
 * Does exact quaternion arithmetic on four integer coordinates over one shared denominator. Sums,
 * differences, products and scalings build an unreduced fraction and then pass it through
 * normalize, so results come back in lowest terms. Norm and trace give reduced rationals instead,
 * and inverse is put together from norm, conj and scale.
 */
#include "vesk_isogeny_sign/quaternion.hpp"

namespace vesk_isogeny_sign {

Quat Quat::integer(const mpz_class& n) {
  Quat q;
  q.c[0] = n;
  return q;
}

Quat Quat::of(long a, long b, long cc, long d, long den) {
  Quat q;
  q.c = {a, b, cc, d};
  q.den = den;
  q.normalize();
  return q;
}

// Makes the form unique: positive denominator, no factor common to all five integers. (2, 4, 0,
// 6)/-4 becomes (-1, -2, 0, -3)/2; zero ends with denominator 1, since the gcd is then den itself.
void Quat::normalize() {
  if (den < 0) {
    den = -den;
    for (auto& x : c) x = -x;
  }
  mpz_class g = den;
  for (const auto& x : c) mpz_gcd(g.get_mpz_t(), g.get_mpz_t(), x.get_mpz_t());
  if (g > 1) {
    den /= g;
    for (auto& x : c) mpz_divexact(x.get_mpz_t(), x.get_mpz_t(), g.get_mpz_t());
  }
}

// Compares fields, not values, so both sides must be normalized: an unreduced 2/2 would differ
// from 1/1.
bool Quat::operator==(const Quat& o) const { return den == o.den && c == o.c; }

bool Quat::is_zero() const { return c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0; }

std::string Quat::to_string() const {
  std::string s = "(";
  for (int n = 0; n < 4; ++n) {
    if (n) s.push_back(' ');
    s.append(c[n].get_str());
  }
  s.append(")/");
  s.append(den.get_str());
  return s;
}

mpz_class level5_prime() {
  mpz_class p = 27;
  p <<= 500;
  return p - 1;
}

namespace {
// Brings a and b to the denominator lcm and returns it.
mpz_class common(const Quat& a, const Quat& b, Coords& x, Coords& y) {
  mpz_class l;
  mpz_lcm(l.get_mpz_t(), a.den.get_mpz_t(), b.den.get_mpz_t());
  // Both divisions are exact because l is a multiple of each denominator: for 2 and 3, l = 6 and
  // the factors are 3 and 2.
  mpz_class fa = l / a.den, fb = l / b.den;
  for (int n = 0; n < 4; ++n) {
    x[n] = a.c[n] * fa;
    y[n] = b.c[n] * fb;
  }
  return l;
}
}  // namespace

Quat Algebra::add(const Quat& a, const Quat& b) const {
  Coords x, y;
  Quat r;
  r.den = common(a, b, x, y);
  for (int n = 0; n < 4; ++n) r.c[n] = x[n] + y[n];
  r.normalize();
  return r;
}

Quat Algebra::sub(const Quat& a, const Quat& b) const {
  Coords x, y;
  Quat r;
  r.den = common(a, b, x, y);
  for (int n = 0; n < 4; ++n) r.c[n] = x[n] - y[n];
  r.normalize();
  return r;
}

// With i^2 = -1, j^2 = -p, k = ij: ik = -j, ki = j, jk = p i, kj = -p i, k^2 = -p.
Quat Algebra::mul(const Quat& a, const Quat& b) const {
  const auto& x = a.c;
  const auto& y = b.c;
  Quat r;
  r.c[0] = x[0] * y[0] - x[1] * y[1] - p_ * (x[2] * y[2] + x[3] * y[3]);
  r.c[1] = x[0] * y[1] + x[1] * y[0] + p_ * (x[2] * y[3] - x[3] * y[2]);
  r.c[2] = x[0] * y[2] + x[2] * y[0] + x[3] * y[1] - x[1] * y[3];
  r.c[3] = x[0] * y[3] + x[3] * y[0] + x[1] * y[2] - x[2] * y[1];
  r.den = a.den * b.den;
  r.normalize();
  return r;
}

Quat Algebra::scale(const Quat& a, const mpz_class& num, const mpz_class& den) const {
  Quat r = a;
  for (auto& x : r.c) x *= num;
  r.den *= den;
  r.normalize();
  return r;
}

Quat Algebra::conj(const Quat& a) const {
  Quat r = a;
  for (int n = 1; n < 4; ++n) r.c[n] = -r.c[n];
  // Sign changes leave the gcd and the denominator alone, so a normalized input stays normalized.
  return r;
}

mpz_class Algebra::coord_norm(const Coords& x) const {
  return x[0] * x[0] + x[1] * x[1] + p_ * (x[2] * x[2] + x[3] * x[3]);
}

mpq_class Algebra::norm(const Quat& a) const {
  mpq_class r(coord_norm(a.c), a.den * a.den);
  // GMP's rational comparisons and arithmetic expect canonical form: (1, 1, 0, 0)/2 gives 2/4,
  // reduced here to 1/2.
  r.canonicalize();
  return r;
}

mpq_class Algebra::trace(const Quat& a) const {
  mpq_class r(2 * a.c[0], a.den);
  r.canonicalize();
  return r;
}

std::optional<Quat> Algebra::inverse(const Quat& a) const {
  if (a.is_zero()) return std::nullopt;
  mpq_class n = norm(a);
  // The inverse is conj(a) / norm(a), hence the norm's denominator multiplies and its numerator
  // divides: 1 + i has norm 2 and yields (1, -1, 0, 0)/2.
  return scale(conj(a), n.get_den(), n.get_num());
}

}  // namespace vesk_isogeny_sign
