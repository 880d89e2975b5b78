// Reduction of rank-4 lattices for the reduced-norm form, and enumeration of their
// short vectors. Exact arithmetic throughout (no floating point: entries reach thousands
// of bits): LLL in integers only (Gram determinants and scaled Gram-Schmidt
// coefficients), enumeration over the rationals; every loop bounded by an explicit
// budget. Not constant time.
#pragma once

#include <functional>
#include <optional>

#include "vesk_isogeny_sign/quaternion.hpp"

namespace vesk_isogeny_sign {

using Gram = std::array<Coords, 4>;

// A basis of a lattice with its integral Gram matrix for the reduced norm:
// nrd(sum x_n basis[n]) = x^T gram x / scale.
struct NormForm {
  std::array<Quat, 4> basis;
  Gram gram;
  mpz_class scale;
};

// The norm form of a lattice in its HNF basis.
NormForm norm_form(const Algebra& alg, const Lattice& l);

// LLL (delta = 99/100) on the norm form, exact: the textbook path (full size reduction
// with mu rounded to floor(mu + 1/2), then the Lovasz test), carried in integers.
// nullopt when more than max_swaps swaps were needed (a lattice of 4 vectors of b bits
// needs O(16 b)) or the vectors are dependent.
std::optional<NormForm> lll_reduce(const NormForm& f, long max_swaps = 200000);
std::optional<NormForm> reduce(const Algebra& alg, const Lattice& l, long max_swaps = 200000);

// LLL-reduced in the exact sense (size-reduced, Lovasz condition with 99/100).
bool is_lll_reduced(const NormForm& f);

enum class EnumOutcome { Stopped, Exhausted, BudgetSpent };

// Calls visit(x, nrd(x)) for every nonzero x of the lattice with nrd(x) <= bound (both x
// and -x), until visit returns true (Stopped), all were visited (Exhausted), or
// max_nodes candidates were looked at (BudgetSpent).
EnumOutcome enumerate(const NormForm& f, const mpq_class& bound,
                      const std::function<bool(const Quat&, const mpq_class&)>& visit,
                      long max_nodes = 1000000);

}  // namespace vesk_isogeny_sign
