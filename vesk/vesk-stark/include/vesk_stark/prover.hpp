// The STARK prover: proves that a trace satisfies a constraint system under given
// proof options, with BLAKE3 commitments and FRI. Thread-safe (uses the oneTBB pool).
#pragma once

#include "vesk_core/result.hpp"
#include "vesk_stark/air.hpp"
#include "vesk_stark/proof.hpp"

namespace vesk_stark {

enum class ProveError {
  BadTraceShape,            // trace width/length differ from the constraint system, or are out of range
  InvalidOptions,           // options fail options_valid, or the domain exceeds 2^32
  BadConstraintSystem,      // exemptions, periodic cycles or assertions out of range
  DegreeTooHigh,            // the composition needs more segments than the blowup factor
  UnsupportedFriShape,      // the folding factor does not divide the degree bound on the way down
  ConstraintsNotSatisfied,  // the composition is not a polynomial of the declared degree
};
const char* describe(ProveError e);

// The proof of `trace` under `air` and `options` (any extension, including none).
vesk_core::Result<Proof, ProveError> prove(const Air& air, const TraceTable& trace, const ProofOptions& options);

#ifdef VESK_STARK_TEST_HOOKS
namespace testing {
// Test builds only: while on, the prover skips its two satisfaction checks and emits a
// proof of whatever trace it is given, so that tests can show the verifier refusing it.
void set_force_unsatisfied(bool on);
}  // namespace testing
#endif

}  // namespace vesk_stark
