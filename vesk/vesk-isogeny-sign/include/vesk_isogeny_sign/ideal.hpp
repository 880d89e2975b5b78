// Orders and integral left ideals of B_{p,inf}: the maximal order O0, ideals by
// generators, norms, left and right orders, equivalence, connecting ideals.
// Not constant time; used only on the signing node's own secrets.
#pragma once

#include "vesk_isogeny_sign/reduction.hpp"

namespace vesk_isogeny_sign {

// O0 = Z<1, i, (i + j)/2, (1 + k)/2>, the maximal order of End(E0), E0: y^2 = x^3 + x
// (p = 3 mod 4).
Lattice maximal_order_o0();

// The maximal order Z + Z (1 + w)/2 + Z j (1 + w)/2 + Z (r + j) w / q, where
// w = (x i + y k)/z has w^2 = -q (x^2 + p y^2 = q z^2) and r^2 = -p mod q, for a prime
// q = 3 mod 4 with p not a square mod q: the endomorphism ring of a curve over F_p
// with an endomorphism of degree q. nullopt when the data do not satisfy that (or the
// lattice is not an order).
std::optional<Lattice> alternate_order(const Algebra& alg, const mpz_class& q, const mpz_class& r,
                                       const mpz_class& x, const mpz_class& y, const mpz_class& z);

// True when l holds 1 and is closed under products: an order.
bool is_order(const Algebra& alg, const Lattice& l);

// An integral left ideal of `order`: lattice inside order, order * lattice in lattice,
// [order : lattice] = norm^2.
struct LeftIdeal {
  Lattice lattice;
  Lattice order;
  mpz_class norm;
  bool operator==(const LeftIdeal& o) const { return lattice == o.lattice && order == o.order; }
};

// order * alpha + order * n; nullopt for alpha = 0 with n = 0, or a zero-norm result.
std::optional<LeftIdeal> left_ideal(const Algebra& alg, const Lattice& order, const Quat& alpha,
                                    const mpz_class& n);
// Checks that l is an integral left ideal of order and computes its norm.
std::optional<LeftIdeal> left_ideal_of(const Algebra& alg, const Lattice& order, const Lattice& l);

Lattice left_order(const Algebra& alg, const LeftIdeal& i);
Lattice right_order(const Algebra& alg, const LeftIdeal& i);
// I * J, for J a left ideal of the right order of I (refused otherwise).
std::optional<LeftIdeal> ideal_product(const Algebra& alg, const LeftIdeal& i, const LeftIdeal& j);
// The ideal I x for x in the algebra, seen as a left ideal of the same order (x != 0);
// its norm is N(I) nrd(x) and must be integral.
std::optional<LeftIdeal> ideal_times(const Algebra& alg, const LeftIdeal& i, const Quat& x);

// Whether J = I beta for some beta (the same left order): returns beta, found as a
// vector of norm N(I) N(J) in conj(I) J divided by N(I). nullopt when there is none or
// the enumeration budget ran out.
std::optional<Quat> equivalence(const Algebra& alg, const LeftIdeal& i, const LeftIdeal& j,
                                long max_nodes = 100000);

// An ideal with left order o1 and right order o2: N o1 o2, N = [o1 : o1 cap o2].
std::optional<LeftIdeal> connecting_ideal(const Algebra& alg, const Lattice& o1, const Lattice& o2);

}  // namespace vesk_isogeny_sign
