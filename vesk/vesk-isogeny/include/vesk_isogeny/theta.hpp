// The dimension-2 step of verification: the (2^n, 2^n)-isogeny out of a product of
// elliptic curves E1 x E2 whose kernel is given by two bases of E1[2^(n+2)] and
// E2[2^(n+2)] (two extra levels of torsion drive the last steps), computed as a gluing
// into the theta model, n - 1 generic (2,2)-steps and a split back to a product.
#pragma once

#include "vesk_isogeny/curve.hpp"

namespace vesk_isogeny {

// Codomain of the chain as a product E3 x E4 (Montgomery models in the order the
// splitting yields them). False when a step fails or the codomain does not split.
// Requires n >= 2.
bool theta_chain_codomain(int n, const Curve& e1, const Basis& b1, const Curve& e2, const Basis& b2, Curve& e3,
                          Curve& e4);

}  // namespace vesk_isogeny
