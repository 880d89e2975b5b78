// The wide-merge circuit v7k: k = 2..7 notes of one wallet in one proof, two outputs and
// a public amount. Columns 0..66 as in the single-input circuit (input 0); input j >= 1
// adds 24 columns at B = 67 + 24(j - 1); one position-gap-inverse column per pair of
// inputs (lexicographic) forces all positions to differ. Input values carry no range
// constraint here; the ledger keeps every note on chain below 2^58.
//
// Width k(k-1)/2 + 24k + 43, 256 rows; transcript: anchor(4), nullifiers in input order
// (4 each), public value, output 0(4), output 1(4). Pure; caller's thread.
#pragma once

#include <vector>

#include "ormek_shield/spend_full_v7.hpp"

namespace ormek_shield::spend_full_v7_k {

inline constexpr size_t MAX_INS = 7;
// Trace width for k inputs.
constexpr size_t width(size_t k) { return k * (k - 1) / 2 + 24 * k + 43; }

struct SpendFullV7kPublicInputs {
  Digest4 anchor;
  std::vector<Digest4> nullifiers;  // k, in input order
  Felt public_value;
  Digest4 output_commitment0;
  Digest4 output_commitment1;

  std::vector<Felt> to_elements() const;  // 13 + 4k elements
  friend bool operator==(const SpendFullV7kPublicInputs&, const SpendFullV7kPublicInputs&) = default;
};

// Stops the program unless k is 2..7 and the trace is W(k) x 256.
class SpendFullV7kAir final : public vesk_stark::AirBase<SpendFullV7kAir> {
 public:
  SpendFullV7kAir(const vesk_stark::TraceInfo& info, SpendFullV7kPublicInputs inputs,
                  const vesk_stark::ProofOptions& options);
  std::vector<vesk_stark::TransitionDegree> transition_degrees() const override;
  size_t num_exemptions() const override;
  std::vector<std::vector<Felt>> periodic_columns() const override;
  std::vector<vesk_stark::Assertion> assertions() const override;
  std::vector<Felt> public_inputs() const override { return inputs_.to_elements(); }
  template <class E>
  void eval(std::span<const E> cur, std::span<const E> nxt, std::span<const E> periodic, std::span<E> out) const;
  size_t k() const { return k_; }

 private:
  SpendFullV7kPublicInputs inputs_;
  size_t k_;
};

// The seeded builder stops the program on a witness that breaks its preconditions (input
// count, one path per input, one spend key, each path authenticating its note and
// reaching path 0's root, distinct positions, conservation, ranges).
vesk_stark::TraceTable build_spend_full_v7k_trace(std::span<const NoteV7> notes, std::span<const MerklePathV7> paths,
                                                  Felt public_value, const std::array<OutputNoteV7, 2>& outputs,
                                                  const vesk_stark::ProofOptions& options);
vesk_stark::TraceTable build_spend_full_v7k_trace_seeded(std::span<const NoteV7> notes,
                                                         std::span<const MerklePathV7> paths, Felt public_value,
                                                         const std::array<OutputNoteV7, 2>& outputs,
                                                         const vesk_stark::ProofOptions& options,
                                                         const std::array<uint8_t, 32>& seed);
vesk_stark::TraceTable build_v7k_trace_unchecked(std::span<const NoteV7> notes, std::span<const MerklePathV7> paths,
                                                 Felt public_value, const std::array<OutputNoteV7, 2>& outputs,
                                                 const vesk_stark::ProofOptions& options,
                                                 const std::array<uint8_t, 32>& seed);

// k from the trace width ("not a wide-merge trace width" stop otherwise), then the public
// inputs as the trace holds them.
SpendFullV7kPublicInputs public_inputs_from_trace(const vesk_stark::TraceTable& trace);

// k outside 2..7 (WrongTraceWidth 92/0), width W(k), length 256, public value range, then
// the STARK check. Never stops on outside input.
V7VerifyResult verify_spend_full_v7k(vesk_stark::Proof proof, const SpendFullV7kPublicInputs& inputs);

class SpendFullV7kProver final : public zk_mask::HidingProver {
 public:
  explicit SpendFullV7kProver(vesk_stark::ProofOptions options) : options_(options) {}
  const vesk_stark::ProofOptions& options() const override { return options_; }
  std::vector<zk_mask::SecretCell> secrets(const vesk_stark::TraceTable& trace) const override;
  vesk_core::Result<vesk_stark::Proof, vesk_stark::ProveError> prove(
      const vesk_stark::TraceTable& trace) const override;

 private:
  vesk_stark::ProofOptions options_;
};

}  // namespace ormek_shield::spend_full_v7_k
