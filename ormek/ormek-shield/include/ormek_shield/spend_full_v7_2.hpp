// The two-input merge circuit v7x2: two notes of one wallet (one spend key) are consumed
// in one proof; two outputs and a public amount come out. Columns 0..66 are those of
// the single-input circuit for input 0; 67..90 carry input 1 and 91 the inverse of the
// position gap, which makes two equal positions unprovable. The trace is cell for cell
// the wide circuit's trace for k = 2; the constraints are the same with one moved.
//
// Trace 92 x 256; transcript: anchor(4), nullifier 0(4), nullifier 1(4), public value,
// output 0(4), output 1(4). Pure; runs on the caller's thread (proving: engine pool).
#pragma once

#include "ormek_shield/spend_full_v7.hpp"

namespace ormek_shield::spend_full_v7_2 {

inline constexpr size_t kWidth = 92;
inline constexpr size_t kConstraints = 260;
inline constexpr size_t kAssertions = 29;

struct SpendFullV7x2PublicInputs {
  Digest4 anchor;
  Digest4 nullifier0;
  Digest4 nullifier1;
  Felt public_value;
  Digest4 output_commitment0;
  Digest4 output_commitment1;

  std::vector<Felt> to_elements() const;  // 21 elements
  friend bool operator==(const SpendFullV7x2PublicInputs&, const SpendFullV7x2PublicInputs&) = default;
};

// Stops the program unless the trace is 92 x 256.
class SpendFullV7x2Air final : public vesk_stark::AirBase<SpendFullV7x2Air> {
 public:
  SpendFullV7x2Air(const vesk_stark::TraceInfo& info, SpendFullV7x2PublicInputs inputs,
                   const vesk_stark::ProofOptions& options);
  std::vector<vesk_stark::TransitionDegree> transition_degrees() const override;
  size_t num_exemptions() const override;
  std::vector<std::vector<Felt>> periodic_columns() const override;
  std::vector<vesk_stark::Assertion> assertions() const override;
  std::vector<Felt> public_inputs() const override { return inputs_.to_elements(); }
  template <class E>
  void eval(std::span<const E> cur, std::span<const E> nxt, std::span<const E> periodic, std::span<E> out) const;

 private:
  SpendFullV7x2PublicInputs inputs_;
};

// The seeded builder stops the program, in this order, on: two spend keys, a path not
// authenticating its note, equal positions, different roots, non-conservation, public
// value >= 2^58, output >= 2^58. The unchecked builder checks only path shape and options.
vesk_stark::TraceTable build_spend_full_v7x2_trace(const std::array<NoteV7, 2>& notes,
                                                   const std::array<MerklePathV7, 2>& paths, Felt public_value,
                                                   const std::array<OutputNoteV7, 2>& outputs,
                                                   const vesk_stark::ProofOptions& options);
vesk_stark::TraceTable build_spend_full_v7x2_trace_seeded(const std::array<NoteV7, 2>& notes,
                                                          const std::array<MerklePathV7, 2>& paths,
                                                          Felt public_value,
                                                          const std::array<OutputNoteV7, 2>& outputs,
                                                          const vesk_stark::ProofOptions& options,
                                                          const std::array<uint8_t, 32>& seed);
vesk_stark::TraceTable build_v7x2_trace_unchecked(const std::array<NoteV7, 2>& notes,
                                                  const std::array<MerklePathV7, 2>& paths, Felt public_value,
                                                  const std::array<OutputNoteV7, 2>& outputs,
                                                  const vesk_stark::ProofOptions& options,
                                                  const std::array<uint8_t, 32>& seed);

// The public inputs as the trace holds them. Stops on a trace under 92 x 152.
SpendFullV7x2PublicInputs public_inputs_from_trace(const vesk_stark::TraceTable& trace);

// Width 92 (all segments), length 256, public value range, then the STARK check.
V7VerifyResult verify_spend_full_v7x2(vesk_stark::Proof proof, const SpendFullV7x2PublicInputs& inputs);

class SpendFullV7x2Prover final : public zk_mask::HidingProver {
 public:
  explicit SpendFullV7x2Prover(vesk_stark::ProofOptions options) : options_(options) {}
  const vesk_stark::ProofOptions& options() const override { return options_; }
  std::vector<zk_mask::SecretCell> secrets(const vesk_stark::TraceTable& trace) const override;
  vesk_core::Result<vesk_stark::Proof, vesk_stark::ProveError> prove(
      const vesk_stark::TraceTable& trace) const override;

 private:
  vesk_stark::ProofOptions options_;
};

}  // namespace ormek_shield::spend_full_v7_2
