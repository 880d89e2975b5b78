// The single-input v7 spend circuit: one note is consumed, two output notes and a public
// amount come out. The proof shows that the note is a leaf under the public anchor, that
// the public nullifier is its nullifier at that leaf, that the two public output
// commitments open to the outputs in the trace, and that note value = output 0 + public
// value + output 1 with both outputs below 2^58.
//
// Trace: 67 columns x 256 rows (rows 0..151 compute, 152..255 are masking rows). Public
// inputs enter the transcript as anchor(4), nullifier(4), public value, output 0(4),
// output 1(4) and, for an unshield, the recipient binding(4).
//
// Also the types the two wider circuits share: OutputNoteV7 and V7VerifyError.
// Builders and verifier are pure and run on the caller's thread; proving uses the STARK
// engine's pool.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ormek_shield/note_v7.hpp"
#include "ormek_shield/tree_v7.hpp"
#include "ormek_shield/zk_mask.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"
#include "vesk_stark/air.hpp"
#include "vesk_stark/proof.hpp"
#include "vesk_stark/verifier.hpp"

namespace ormek_shield {

using note_v7::Digest4;
using note_v7::MerklePathV7;
using note_v7::NoteV7;

// The opening of a note a spend creates: the recipient's owner key, not its spend key.
struct OutputNoteV7 {
  Digest4 blinding;
  Digest4 owner_pk;
  Felt value;
  // merge(H(ORM7_VAL, value, blinding), owner_pk)
  Digest4 commitment() const;
};

// Why a v7 circuit verifier refused a proof. Debug form only.
struct V7VerifyError {
  enum class Kind { WrongTraceWidth, WrongTraceLength, PublicValueOutOfRange, Verifier };
  Kind kind = Kind::Verifier;
  size_t expected = 0;  // WrongTraceWidth, WrongTraceLength
  size_t got = 0;       // WrongTraceWidth, WrongTraceLength
  vesk_stark::VerifyError verifier = vesk_stark::VerifyError::Malformed;  // Verifier
  // "WrongTraceWidth { expected: 67, got: 92 }", "PublicValueOutOfRange",
  // "Verifier(OodMismatch)", ...
  std::string debug_string() const;
  friend bool operator==(const V7VerifyError&, const V7VerifyError&) = default;
};

using V7VerifyResult = vesk_core::Result<void, V7VerifyError>;

// The unshield recipient binding: BLAKE3("ormek-unshield-binding-v1" | to) as four u64 LE
// words, each reduced mod p. It enters only the transcript, no constraint.
std::array<Felt, 4> unshield_binding(const std::array<uint8_t, 32>& to);

namespace spend_full_v7 {

inline constexpr size_t kWidth = 67;
inline constexpr size_t kConstraints = 184;
inline constexpr size_t kAssertions = 20;

struct SpendFullV7PublicInputs {
  Digest4 anchor;
  Digest4 nullifier;
  Felt public_value;
  Digest4 output_commitment0;
  Digest4 output_commitment1;
  std::optional<std::array<Felt, 4>> binding;  // unshields only

  // The 17 transcript elements, then the binding's 4 when present.
  std::vector<Felt> to_elements() const;
  friend bool operator==(const SpendFullV7PublicInputs&, const SpendFullV7PublicInputs&) = default;
};

// The constraint system. Stops the program unless the trace is 67 x 256 (verifiers check
// the shape first and never reach that stop).
class SpendFullV7Air final : public vesk_stark::AirBase<SpendFullV7Air> {
 public:
  SpendFullV7Air(const vesk_stark::TraceInfo& info, SpendFullV7PublicInputs inputs,
                 const vesk_stark::ProofOptions& options);
  std::vector<vesk_stark::TransitionDegree> transition_degrees() const override;
  size_t num_exemptions() const override;
  std::vector<std::vector<Felt>> periodic_columns() const override;
  std::vector<vesk_stark::Assertion> assertions() const override;
  std::vector<Felt> public_inputs() const override { return inputs_.to_elements(); }
  template <class E>
  void eval(std::span<const E> cur, std::span<const E> nxt, std::span<const E> periodic, std::span<E> out) const;

 private:
  SpendFullV7PublicInputs inputs_;
};

// Trace builders. The seeded builder stops the program on a witness that breaks its
// preconditions (callers check first): commitment vs path leaf, conservation, public
// value range, output range. The unchecked builder checks only the path depth (15) and
// that the options pad to 256 rows. Masking rows come from `seed`.
vesk_stark::TraceTable build_spend_full_v7_trace(const NoteV7& note, const MerklePathV7& path, Felt public_value,
                                                 const std::array<OutputNoteV7, 2>& outputs,
                                                 const vesk_stark::ProofOptions& options);
vesk_stark::TraceTable build_spend_full_v7_trace_seeded(const NoteV7& note, const MerklePathV7& path,
                                                        Felt public_value, const std::array<OutputNoteV7, 2>& outputs,
                                                        const vesk_stark::ProofOptions& options,
                                                        const std::array<uint8_t, 32>& seed);
vesk_stark::TraceTable build_v7_trace_unchecked(const NoteV7& note, const MerklePathV7& path, Felt public_value,
                                                const std::array<OutputNoteV7, 2>& outputs,
                                                const vesk_stark::ProofOptions& options,
                                                const std::array<uint8_t, 32>& seed);

// The public inputs as the trace holds them (no check of meaning). Precondition: a trace
// of at least 63 columns and 152 rows.
SpendFullV7PublicInputs public_inputs_from_trace(const vesk_stark::TraceTable& trace);

// Shape (67 columns counting every segment, 256 rows), then the public value range, then
// the STARK check at >= 90 bits. Never stops on outside input.
V7VerifyResult verify_spend_full_v7(vesk_stark::Proof proof, const SpendFullV7PublicInputs& inputs);

// The prover the hiding prover drives. Public inputs are read from the trace; the binding
// it was made with (if any) is appended to them.
class SpendFullV7Prover final : public zk_mask::HidingProver {
 public:
  explicit SpendFullV7Prover(vesk_stark::ProofOptions options,
                             std::optional<std::array<Felt, 4>> binding = std::nullopt)
      : options_(options), binding_(binding) {}
  const vesk_stark::ProofOptions& options() const override { return options_; }
  std::vector<zk_mask::SecretCell> secrets(const vesk_stark::TraceTable& trace) const override;
  vesk_core::Result<vesk_stark::Proof, vesk_stark::ProveError> prove(
      const vesk_stark::TraceTable& trace) const override;

 private:
  vesk_stark::ProofOptions options_;
  std::optional<std::array<Felt, 4>> binding_;
};

}  // namespace spend_full_v7
}  // namespace ormek_shield
