// Internals of the evaluation, exposed to the tests (private to vesk-vdf).
#pragma once

#include "vesk_vdf/vdf.hpp"

namespace vesk_vdf::detail {

// eval() with the chunk size as a parameter: up to `chunk_bits` squarings the exponents
// 2^t and floor(2^t / l) are built whole; beyond, y is squared chunk by chunk and pi is
// built one quotient bit per step, as the definition runs. Same results for any size.
VdfProof eval_chunked(const ModSquaring& group, const BigUint& x, uint64_t t, uint64_t chunk_bits);

}  // namespace vesk_vdf::detail
