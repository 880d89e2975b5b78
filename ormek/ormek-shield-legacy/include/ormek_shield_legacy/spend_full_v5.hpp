// The one-input spend circuit with which the v1 wallet proves its spends: the v4
// constraint system on a doubled trace. Rows 0..R-1 (R = 64 (d + 1)) are exactly a v4
// trace of depth d, rows R..2R-1 are masking rows drawn from a per-trace seed; transition
// constraints hold only for t = 0..R-2 (R + 1 exemptions) and the last-row assertions sit
// at row R - 1. With the pool's depth 15: R = 1024, N = 2048.
//
// Builders, AIR and verifier are pure (apart from the unseeded builder's seed and
// ORMEK_ZK_PAD, read for every masking row); any thread. Proving uses the engine's pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "ormek_shield/membership.hpp"
#include "ormek_shield_legacy/spend_full_v4.hpp"
#include "vesk_core/result.hpp"
#include "vesk_stark/prover.hpp"

namespace ormek_shield::spend_full_v5 {

using SpendFullV5PublicInputs = spend_full_v4::SpendFullV4PublicInputs;
using membership::MerklePath;

// The v4 system built for the full length N: N/2 + 1 exemptions, last-row assertions at
// N/2 - 1. Stops the program on a width other than 33 or fewer than 128 rows.
class SpendFullV5Air final : public spend_full_v4::SpendFullV4Air {
 public:
  SpendFullV5Air(const vesk_stark::TraceInfo& info, SpendFullV5PublicInputs inputs,
                 const vesk_stark::ProofOptions& options);
};

// The trace length the builder pads R real rows to: the smallest power of two >= R,
// doubled while below R + queries + 9.
size_t padded_length(size_t real_rows, const vesk_stark::ProofOptions& options);

// The builder's stop conditions, in order; the first message, or nothing:
//   "spend_full_v5 requires depth+1 a power of two (depth 1, 3, 7, 15, …); got depth {d}"
//   "v5 requires an exactly doubled trace; real_len {R} gave padded {P}"
//   "non-conserving witness: fee + Σ outputs must equal the note value"
//   "fee exceeds the range bound", "output value exceeds the range bound"
std::optional<std::string> trace_problem(Felt value, Felt fee, const std::array<OutputNoteV1, 2>& outputs,
                                         size_t depth, const vesk_stark::ProofOptions& options);

// Builds the 33 x 2R trace; stops the program with trace_problem's message (callers check
// first). The unseeded form draws the masking seed from the OS.
vesk_stark::TraceTable build_spend_full_v5_trace(Felt value, Felt blinding, Felt spend_key, Felt fee,
                                                 const std::array<OutputNoteV1, 2>& outputs, const MerklePath& path,
                                                 const vesk_stark::ProofOptions& options);
vesk_stark::TraceTable build_spend_full_v5_trace_seeded(Felt value, Felt blinding, Felt spend_key, Felt fee,
                                                        const std::array<OutputNoteV1, 2>& outputs,
                                                        const MerklePath& path,
                                                        const vesk_stark::ProofOptions& options,
                                                        const std::array<uint8_t, 32>& seed);

// The public inputs as the trace holds them, unchecked: anchor = column 2 at row N/2 - 1,
// nullifier = column 6 at row 63, fee = column 1 at row 0, commitments = columns 22 and 31
// at row 63. Precondition: a 33-column trace of at least 128 rows.
SpendFullV5PublicInputs public_inputs_from_trace(const vesk_stark::TraceTable& trace);

// Proves built traces under its options with the public inputs read from the trace.
class SpendFullV5Prover {
 public:
  explicit SpendFullV5Prover(vesk_stark::ProofOptions options) : options_(options) {}
  const vesk_stark::ProofOptions& options() const { return options_; }
  // BadTraceShape for a trace that is not 33 columns of at least 128 rows; the engine's
  // errors otherwise (DegreeTooHigh when the blowup is below 8).
  vesk_core::Result<vesk_stark::Proof, vesk_stark::ProveError> prove(const vesk_stark::TraceTable& trace) const;

 private:
  vesk_stark::ProofOptions options_;
};

// As verify_spend_full_v4 with the v5 system; fewer than 128 rows is TraceShapeMismatch.
vesk_core::Result<void, vesk_stark::VerifyError> verify_spend_full_v5(const vesk_stark::Proof& proof,
                                                                      const SpendFullV5PublicInputs& inputs);

}  // namespace ormek_shield::spend_full_v5
