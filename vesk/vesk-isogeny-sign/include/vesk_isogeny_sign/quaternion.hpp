// The quaternion algebra B_{p,inf} = Q<i, j>, i^2 = -1, j^2 = -p, k = ij, over GMP
// integers: elements with a common denominator, and full-rank lattices in it.
// Not constant time: values branch and GMP allocates by size. Callers hand in only
// the signing node's own secrets.
#pragma once

#include <gmpxx.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace vesk_isogeny_sign {

using Coords = std::array<mpz_class, 4>;

// (c[0] + c[1] i + c[2] j + c[3] k) / den, den > 0, kept in lowest terms.
struct Quat {
  Coords c{0, 0, 0, 0};
  mpz_class den = 1;

  static Quat integer(const mpz_class& n);
  static Quat of(long a, long b, long cc, long d, long den = 1);
  void normalize();
  bool operator==(const Quat& o) const;
  bool is_zero() const;
  std::string to_string() const;
};

// The algebra is fixed by p (p = 3 mod 4 for the maximal order O0 below).
class Algebra {
 public:
  explicit Algebra(mpz_class p) : p_(std::move(p)) {}
  const mpz_class& p() const { return p_; }

  Quat add(const Quat& a, const Quat& b) const;
  Quat sub(const Quat& a, const Quat& b) const;
  Quat mul(const Quat& a, const Quat& b) const;
  Quat scale(const Quat& a, const mpz_class& num, const mpz_class& den = 1) const;
  Quat conj(const Quat& a) const;
  // Reduced norm and trace, exact rationals.
  mpq_class norm(const Quat& a) const;
  mpq_class trace(const Quat& a) const;
  // a^-1 = conj(a) / nrd(a); nullopt for zero.
  std::optional<Quat> inverse(const Quat& a) const;
  // Integer norm form of coordinates (x0^2 + x1^2 + p x2^2 + p x3^2).
  mpz_class coord_norm(const Coords& x) const;

 private:
  mpz_class p_;
};

// The level-V prime 27 * 2^500 - 1.
mpz_class level5_prime();

// A full-rank lattice (1/den) * span of the columns of basis, basis in Hermite normal
// form: upper triangular, positive diagonal, 0 <= basis[r][c] < basis[r][r] for c > r;
// den > 0 and gcd(den, every entry) = 1. With that form, equal lattices have equal
// members, so == is lattice equality.
struct Lattice {
  std::array<Coords, 4> basis;  // basis[row][column]
  mpz_class den = 1;

  Quat column(int c) const;
  bool operator==(const Lattice& o) const { return den == o.den && basis == o.basis; }
  // Volume in the coordinates 1, i, j, k: det(basis) / den^4.
  mpq_class volume() const;
};

// Hermite normal form of the lattice spanned by the generators (each over den).
// nullopt when they do not span a rank-4 lattice or den is not positive.
std::optional<Lattice> lattice_from(const std::vector<Coords>& gens, const mpz_class& den);
std::optional<Lattice> lattice_from(const std::vector<Quat>& gens);

// Integer column vectors in HNF, for tests against other systems: nullopt on rank < 4.
std::optional<std::array<Coords, 4>> hnf(const std::vector<Coords>& gens);

Lattice lattice_sum(const Lattice& a, const Lattice& b);
Lattice lattice_intersect(const Lattice& a, const Lattice& b);
// The dual for the standard pairing of coordinates (used by intersection).
Lattice lattice_dual(const Lattice& a);
Lattice lattice_scale(const Lattice& a, const mpz_class& num, const mpz_class& den = 1);
bool lattice_contains(const Lattice& a, const Quat& x);
bool lattice_includes(const Lattice& big, const Lattice& small);
// [big : small] when small is inside big; nullopt otherwise.
std::optional<mpz_class> lattice_index(const Lattice& big, const Lattice& small);
// The lattice spanned by the products of members (ab for a in A, b in B).
Lattice lattice_mul(const Algebra& alg, const Lattice& a, const Lattice& b);
Lattice lattice_conj(const Algebra& alg, const Lattice& a);

// Coordinates x of q in the lattice basis (q = sum x_c column(c)); nullopt outside.
std::optional<Coords> lattice_coordinates(const Lattice& a, const Quat& q);

}  // namespace vesk_isogeny_sign
