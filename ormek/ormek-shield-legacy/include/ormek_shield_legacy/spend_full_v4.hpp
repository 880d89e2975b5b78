// The first one-input spend circuit of the v1 pool (MiMC notes). A proof shows a v1 note
// under the public anchor, its nullifier, the public fee and two output commitments, with
// value = fee + output 1 + output 2 (in the field) and both outputs below 2^58.
//
// Trace: 33 columns x N rows, N = 64 (d + 1) for a tree of depth d; blocks of 64 rows, one
// tree level per block. The v5 circuit uses this constraint system unchanged on a doubled
// trace; only the exemptions and the row of the last-row assertions move, so both are one
// class parameterised by them. 53 transition constraints, 9 assertions, 8 periodic
// columns; their order and signs are part of the proof format.
//
// v1 spends are forgeable (compress2 runs backwards) and closed on this chain; this code
// is kept for wallets, the browser prover and the tests that show why. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ormek_shield/field.hpp"
#include "vesk_core/result.hpp"
#include "vesk_stark/air.hpp"
#include "vesk_stark/proof.hpp"
#include "vesk_stark/verifier.hpp"

namespace ormek_shield {

// Value bound of outputs and fees: 2^58 base units.
inline constexpr uint64_t kLegacyValueBound = uint64_t(1) << 58;

// A note a v1 spend creates, as the circuit sees it: the recipient's owner key, not its
// spend key.
struct OutputNoteV1 {
  Felt value;
  Felt blinding;
  Felt owner_pk;
  // compress2(compress2(value, blinding), owner_pk)
  Felt commitment() const;
};

namespace spend_full_v4 {

inline constexpr size_t kWidth = 33;
inline constexpr size_t kConstraints = 53;
inline constexpr size_t kAssertions = 9;
inline constexpr size_t kNumPeriodic = 8;
inline constexpr size_t kBlockRows = 64;

struct SpendFullV4PublicInputs {
  Felt anchor;
  Felt nullifier;
  Felt fee;
  Felt output_commitment1;
  Felt output_commitment2;
  // Transcript order: anchor, nullifier, fee, first and second output commitment.
  std::vector<Felt> to_elements() const;
  friend bool operator==(const SpendFullV4PublicInputs&, const SpendFullV4PublicInputs&) = default;
};

// The constraint system. Construction stops the program (a caller's error) unless the
// width is 33 and the trace reaches row 63 and the last-row assertions; verifiers check
// the shape first. Not final: the v5 circuit is this class with other exemptions.
class SpendFullV4Air : public vesk_stark::AirBase<SpendFullV4Air> {
 public:
  // v4: one exemption, last-row assertions at N - 1.
  SpendFullV4Air(const vesk_stark::TraceInfo& info, SpendFullV4PublicInputs inputs,
                 const vesk_stark::ProofOptions& options);
  std::vector<vesk_stark::TransitionDegree> transition_degrees() const override;
  size_t num_exemptions() const override { return exemptions_; }
  std::vector<std::vector<Felt>> periodic_columns() const override;
  std::vector<vesk_stark::Assertion> assertions() const override;
  std::vector<Felt> public_inputs() const override { return inputs_.to_elements(); }
  const SpendFullV4PublicInputs& inputs() const { return inputs_; }
  size_t last_row() const { return last_row_; }

  template <class E>
  void eval(std::span<const E> cur, std::span<const E> nxt, std::span<const E> periodic, std::span<E> out) const;

 protected:
  SpendFullV4Air(const vesk_stark::TraceInfo& info, SpendFullV4PublicInputs inputs, size_t exemptions,
                 size_t last_row);

 private:
  SpendFullV4PublicInputs inputs_;
  size_t exemptions_;
  size_t last_row_;
};

// The STARK check at >= 90 bits with the proof's own shape and options. A proof of
// another width than 33 or fewer than 64 rows is TraceShapeMismatch, options that cannot
// carry degree 7 are UnsupportedShape: error values, never a stop.
vesk_core::Result<void, vesk_stark::VerifyError> verify_spend_full_v4(const vesk_stark::Proof& proof,
                                                                      const SpendFullV4PublicInputs& inputs);

}  // namespace spend_full_v4
}  // namespace ormek_shield
