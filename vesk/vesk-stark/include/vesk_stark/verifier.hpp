// The STARK verifier. Every rejection is an error value; no input aborts it.
#pragma once

#include "vesk_core/result.hpp"
#include "vesk_stark/air.hpp"
#include "vesk_stark/proof.hpp"

namespace vesk_stark {

enum class VerifyError {
  Malformed,              // the bytes are not a proof (parse failure)
  UnsupportedProof,       // auxiliary segments, trailing section, partitions, foreign modulus
  TraceShapeMismatch,     // declared width or length differ from the constraint system
  InsufficientSecurity,   // options give less than the required conjectured security
  UnsupportedShape,       // options and trace give no valid composition or FRI shape
  BadConstraintSystem,    // exemptions, periodic cycles or assertions out of range
  SectionSize,            // a body section has another size than the shape implies
  NonCanonicalElement,    // a field element of the body is >= p
  QueryCountMismatch,     // the distinct query count differs from the drawn positions
  GrindingFailed,         // the proof-of-work nonce does not meet the grinding bits
  TraceCommitment,        // trace openings do not authenticate against their root
  ConstraintCommitment,   // composition openings do not authenticate
  OodMismatch,            // the composition at the out-of-domain point disagrees
  FriCommitment,          // a FRI layer opening does not authenticate
  FriMismatch,            // FRI layer values disagree with the previous layer or DEEP values
  FriRemainderMismatch,   // the last folded values disagree with the remainder polynomial
};
const char* describe(VerifyError e);

// Verifies `proof` against `air` (whose public inputs seed the transcript); accepts only
// proofs of at least `min_security_bits` conjectured security.
vesk_core::Result<void, VerifyError> verify(const Air& air, const Proof& proof,
                                            unsigned min_security_bits = kMinSecurityBits);
// Parses then verifies.
vesk_core::Result<void, VerifyError> verify_bytes(const Air& air, vesk_core::ByteSpan proof_bytes,
                                                  unsigned min_security_bits = kMinSecurityBits);

}  // namespace vesk_stark
