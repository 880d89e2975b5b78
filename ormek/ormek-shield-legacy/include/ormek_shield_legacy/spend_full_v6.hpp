// The two-input spend circuit of the v1 pool: two v1 notes under one public anchor, their
// two nullifiers, the fee and two output commitments, with input 1 + input 2 = fee +
// output 1 + output 2 (in the field) and both outputs below 2^58.
//
// Trace: 46 columns x N rows, N = 128 (d + 1); rows 0..N/2-1 are real (blocks of 64 rows,
// one tree level per block), rows N/2..N-1 are free. Columns 0..32 have the roles of the v4
// trace, input 2 takes columns 33..45. 73 transition constraints (enforced for t = 0..
// N/2-2: N/2 + 1 exemptions), 12 assertions, 8 periodic columns. The transcript absorbs
// the tag "ORM_SPV6" before the six public values.
//
// The witness and its trace builder serve the browser prover; nodes only verify. Pure
// apart from the masking seed; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ormek_shield/membership.hpp"
#include "ormek_shield/note_v1.hpp"
#include "ormek_shield_legacy/spend_full_v4.hpp"
#include "vesk_core/result.hpp"
#include "vesk_stark/prover.hpp"

namespace ormek_shield::spend_full_v6 {

using membership::MerklePath;
using note_v1::Note;

inline constexpr size_t kWidth = 46;
inline constexpr size_t kConstraints = 73;
inline constexpr size_t kAssertions = 12;
// "ORM_SPV6", the first transcript element.
inline constexpr Felt kTag = domain_constant("ORM_SPV6");
// The fee every v6 trace built here carries.
inline constexpr uint64_t kFee = 100000;

struct SpendFullV6PublicInputs {
  Felt anchor;
  Felt nullifier1;
  Felt nullifier2;
  Felt fee;
  Felt output_commitment1;
  Felt output_commitment2;
  // Transcript order: tag, anchor, nullifier 1, nullifier 2, fee, commitment 1, commitment 2.
  std::vector<Felt> to_elements() const;
  friend bool operator==(const SpendFullV6PublicInputs&, const SpendFullV6PublicInputs&) = default;
};

// Stops the program unless the width is 46 and N >= 128 (verifiers check first). Not
// final so that tests can show a transcript without the tag being refused.
class SpendFullV6Air : public vesk_stark::AirBase<SpendFullV6Air> {
 public:
  SpendFullV6Air(const vesk_stark::TraceInfo& info, SpendFullV6PublicInputs inputs,
                 const vesk_stark::ProofOptions& options);
  std::vector<vesk_stark::TransitionDegree> transition_degrees() const override;
  size_t num_exemptions() const override;
  std::vector<std::vector<Felt>> periodic_columns() const override;
  std::vector<vesk_stark::Assertion> assertions() const override;
  std::vector<Felt> public_inputs() const override { return inputs_.to_elements(); }
  const SpendFullV6PublicInputs& inputs() const { return inputs_; }

  template <class E>
  void eval(std::span<const E> cur, std::span<const E> nxt, std::span<const E> periodic, std::span<E> out) const;

 private:
  SpendFullV6PublicInputs inputs_;
};

// Why a witness was refused.
struct SpendV6WitnessError {
  enum class Kind { DepthMismatch, PathMismatch } kind = Kind::DepthMismatch;
  size_t depth1 = 0, depth2 = 0;  // DepthMismatch: sibling counts, input 1 first
  size_t input = 0;               // PathMismatch: 0 or 1
  // "the two paths differ in depth: 15 and 14", "path of input 0 does not reach the anchor"
  std::string message() const;
  friend bool operator==(const SpendV6WitnessError&, const SpendV6WitnessError&) = default;
};

// The witness of a two-input spend. It borrows the two paths: they must outlive it.
class SpendV6Witness {
 public:
  // DepthMismatch when the paths differ in sibling count; PathMismatch (input 0, then 1)
  // when a path's leaf does not climb to the anchor. The leaf is not compared with the
  // note's commitment (the trace then fails its anchor assertion).
  static vesk_core::Result<SpendV6Witness, SpendV6WitnessError> make(Felt anchor, const std::array<Note, 2>& inputs,
                                                                      const std::array<OutputNoteV1, 2>& outputs,
                                                                      const std::array<const MerklePath*, 2>& paths);

  // The builder's stop conditions, in order; the first message, or nothing: the depth
  // equality, depth + 1 a power of two, the exactly doubled trace, conservation with the
  // fee of 100,000, input 0 / input 1 value range, output range.
  std::optional<std::string> trace_problem(uint8_t queries) const;
  // 46 x N trace with masking rows in the free half; stops the program with
  // trace_problem's message. The unseeded form draws the seed from the OS.
  vesk_stark::TraceTable build_trace(uint8_t queries) const;
  vesk_stark::TraceTable build_trace_seeded(uint8_t queries, const std::array<uint8_t, 32>& seed) const;

  Felt anchor() const { return anchor_; }
  const std::array<Note, 2>& inputs() const { return inputs_; }
  const std::array<OutputNoteV1, 2>& outputs() const { return outputs_; }

 private:
  SpendV6Witness(Felt anchor, const std::array<Note, 2>& inputs, const std::array<OutputNoteV1, 2>& outputs,
                 const std::array<const MerklePath*, 2>& paths)
      : paths_(paths), anchor_(anchor), inputs_(inputs), outputs_(outputs) {}
  std::array<const MerklePath*, 2> paths_;
  Felt anchor_;
  std::array<Note, 2> inputs_;
  std::array<OutputNoteV1, 2> outputs_;
};

// The public inputs as the trace holds them: anchor = column 2 at row N/2 - 1, nullifiers
// = columns 6 and 37 at row 63, fee = column 1 at row 0, commitments = columns 22 and 31
// at row 63. Precondition: a 46-column trace of at least 128 rows.
SpendFullV6PublicInputs public_inputs_from_trace(const vesk_stark::TraceTable& trace);

class SpendFullV6Prover {
 public:
  explicit SpendFullV6Prover(vesk_stark::ProofOptions options) : options_(options) {}
  const vesk_stark::ProofOptions& options() const { return options_; }
  // BadTraceShape for a trace that is not 46 columns of at least 128 rows.
  vesk_core::Result<vesk_stark::Proof, vesk_stark::ProveError> prove(const vesk_stark::TraceTable& trace) const;

 private:
  vesk_stark::ProofOptions options_;
};

// The STARK check at >= 90 bits; a width other than 46 or fewer than 128 rows is
// TraceShapeMismatch; never a stop.
vesk_core::Result<void, vesk_stark::VerifyError> verify_spend_full_v6(const vesk_stark::Proof& proof,
                                                                      const SpendFullV6PublicInputs& inputs);

}  // namespace ormek_shield::spend_full_v6
