// Internals of the evaluation, exposed to the tests (private to vesk-vdf).
#pragma once

#include "vesk_vdf/vdf.hpp"

namespace vesk_vdf::detail {

// Asked between slices of an evaluation; true stops it.
class StopPoll {
 public:
  virtual bool stop_now() = 0;

 protected:
  ~StopPoll() = default;
};

// eval() with its sizes as parameters. y is squared `slice_bits` squarings at a time,
// `stop` (none: never) asked before each slice. Up to `chunk_bits` squarings floor(2^t / l)
// is built whole and pi is the product over the slices j of x^(2^(j slice_bits)), met on
// the way to y, raised to the j-th slice of the quotient's bits (ceil(t / slice_bits)
// powers kept); beyond, pi is built one quotient bit per step, as the definition runs, and
// `stop` asked every `slice_bits` steps. Same results for any sizes. x must be below N.
vesk_core::Result<VdfProof, VdfError> eval_chunked(const ModSquaring& group, const BigUint& x, uint64_t t,
                                                   uint64_t chunk_bits, uint64_t slice_bits = STOP_POLL_SQUARINGS,
                                                   StopPoll* stop = nullptr);

}  // namespace vesk_vdf::detail
