/*
 * Proves and checks a merge of exactly two v7 notes of one wallet into two outputs plus a public
 * value. The seeded builder validates the witness and hands it to v7core, which lays out the
 * trace; the prover then recovers the public inputs from fixed cells of that trace, and the
 * verifier builds the AIR from the inputs it is given. Degrees and evaluation both ask v7core for
 * the special two-input constraint order, and the two must stay in step.
 */
#include "ormek_shield/spend_full_v7_2.hpp"

#include "spend_v7_core.hpp"
#include "vesk_core/random.hpp"

namespace ormek_shield::spend_full_v7_2 {

namespace {

// The order of the nullifiers is significant: the first belongs to the input in the base columns
// and the second to the extra input block, so swapping them describes another statement.
v7core::Statement statement_of(const SpendFullV7x2PublicInputs& in) {
  return {in.anchor, {in.nullifier0, in.nullifier1}, in.public_value, in.output_commitment0, in.output_commitment1};
}

}  // namespace

// Yields 21 elements: anchor 4, two nullifiers 8, public value 1 and the two outputs 8.
std::vector<Felt> SpendFullV7x2PublicInputs::to_elements() const { return v7core::elements(statement_of(*this)); }

SpendFullV7x2Air::SpendFullV7x2Air(const vesk_stark::TraceInfo& info, SpendFullV7x2PublicInputs inputs,
                                   const vesk_stark::ProofOptions&)
    : AirBase(info), inputs_(std::move(inputs)) {
  v7core::check_air_shape(info, 2);
}

// The flag true moves one constraint to another index. It must match the flag given to evaluate
// below, or degrees from the moved entry onwards would be declared for the wrong constraints.
std::vector<vesk_stark::TransitionDegree> SpendFullV7x2Air::transition_degrees() const {
  return v7core::transition_degrees(2, true);
}
size_t SpendFullV7x2Air::num_exemptions() const { return v7_params::kExemptions; }
std::vector<std::vector<Felt>> SpendFullV7x2Air::periodic_columns() const { return v7_params::periodic_columns(); }
std::vector<vesk_stark::Assertion> SpendFullV7x2Air::assertions() const {
  return v7core::assertions(statement_of(inputs_));
}

template <class E>
void SpendFullV7x2Air::eval(std::span<const E> cur, std::span<const E> nxt, std::span<const E> periodic,
                            std::span<E> out) const {
  v7core::evaluate<E>(2, true, cur, nxt, periodic, out);
}
// These instantiations are what other translation units link against, because the body of eval is
// not in the header; a new field type has to be added here.
template void SpendFullV7x2Air::eval<Felt>(std::span<const Felt>, std::span<const Felt>, std::span<const Felt>,
                                           std::span<Felt>) const;
template void SpendFullV7x2Air::eval<vesk_stark::Ext2>(std::span<const vesk_stark::Ext2>,
                                                       std::span<const vesk_stark::Ext2>,
                                                       std::span<const vesk_stark::Ext2>,
                                                       std::span<vesk_stark::Ext2>) const;
template void SpendFullV7x2Air::eval<vesk_stark::Ext3>(std::span<const vesk_stark::Ext3>,
                                                       std::span<const vesk_stark::Ext3>,
                                                       std::span<const vesk_stark::Ext3>,
                                                       std::span<vesk_stark::Ext3>) const;

// The seed feeds only the random filler rows. It is wiped after use, as its holder could recompute
// them; the seeded variant below gives repeatable traces for a chosen seed.
vesk_stark::TraceTable build_spend_full_v7x2_trace(const std::array<NoteV7, 2>& notes,
                                                   const std::array<MerklePathV7, 2>& paths, Felt public_value,
                                                   const std::array<OutputNoteV7, 2>& outputs,
                                                   const vesk_stark::ProofOptions& options) {
  auto seed = vesk_core::os_random_array<32>();
  auto trace = build_spend_full_v7x2_trace_seeded(notes, paths, public_value, outputs, options, seed);
  vesk_core::secure_wipe(seed);
  return trace;
}

// Validates the complete witness, then builds. Checks run from key ownership through the paths to
// the amounts, and the first that fails decides the message.
vesk_stark::TraceTable build_spend_full_v7x2_trace_seeded(const std::array<NoteV7, 2>& notes,
                                                          const std::array<MerklePathV7, 2>& paths,
                                                          Felt public_value,
                                                          const std::array<OutputNoteV7, 2>& outputs,
                                                          const vesk_stark::ProofOptions& options,
                                                          const std::array<uint8_t, 32>& seed) {
  using v7_params::internal_fault;
  // The trace carries one key and one owner, taken from notes[0], for both inputs. A second note
  // with another key would be hashed under the wrong owner and miss its leaf.
  if (!(notes[0].spend_key() == notes[1].spend_key())) internal_fault("a v7 merge spends two notes of ONE wallet");
  for (size_t i = 0; i < 2; ++i)
    if (!(notes[i].commitment() == paths[i].leaf)) internal_fault("each path must authenticate its note's commitment");
  // Compares positions and not commitments, because the nullifier is hashed from key and position.
  // Two equal notes at positions 3 and 8 are accepted and get different nullifiers, while the same
  // position twice would repeat one nullifier.
  if (v7core::path_position(paths[0]) == v7core::path_position(paths[1]))
    internal_fault("the two inputs must be different notes");
  // The AIR asserts one anchor for both inputs, so paths taken from two different tree states
  // cannot be combined.
  if (!(v7core::climb(paths[0]) == v7core::climb(paths[1]))) internal_fault("both paths must climb to the same root");
  const unsigned __int128 outs =
      (unsigned __int128)outputs[0].value.value() + public_value.value() + outputs[1].value.value();
  // Both sides are 128-bit integers so that neither sum wraps. Notes of 70 and 50 balance a public
  // value of 20 with outputs of 60 and 40, as both sides give 120.
  const unsigned __int128 ins = (unsigned __int128)notes[0].value().value() + notes[1].value().value();
  if (outs != ins)
    internal_fault("non-conserving witness: public_value + \u03a3 outputs must equal value + value2");
  // The bound itself is already refused; the largest accepted amount is kValueBound - 1.
  if (public_value.value() >= note_v7::kValueBound) internal_fault("public value exceeds the range bound");
  if (outputs[0].value.value() >= note_v7::kValueBound || outputs[1].value.value() >= note_v7::kValueBound)
    internal_fault("output value exceeds the range bound");
  return build_v7x2_trace_unchecked(notes, paths, public_value, outputs, options, seed);
}

// Performs none of the ownership, path or amount checks above, so the result may be a trace that
// breaks the constraints. Only the structural checks inside v7core remain.
vesk_stark::TraceTable build_v7x2_trace_unchecked(const std::array<NoteV7, 2>& notes,
                                                  const std::array<MerklePathV7, 2>& paths, Felt public_value,
                                                  const std::array<OutputNoteV7, 2>& outputs,
                                                  const vesk_stark::ProofOptions& options,
                                                  const std::array<uint8_t, 32>& seed) {
  v7core::Witness w{notes, paths, public_value, &outputs};
  return v7core::build_unchecked(w, options, seed);
}

SpendFullV7x2PublicInputs public_inputs_from_trace(const vesk_stark::TraceTable& trace) {
  // Guards the fixed cell reads below against a trace that is too narrow or too short. It is a
  // lower bound only, so a wider trace passes here, whereas prove insists on the exact shape.
  if (trace.width() < kWidth || trace.length() < v7_params::kRealRows)
    v7_params::internal_fault("index out of range: not a v7 merge trace");
  const auto s = v7core::read_statement(trace, 2);
  return {s.anchor, s.nullifiers[0], s.nullifiers[1], s.public_value, s.out0, s.out1};
}

// The lambda borrows inputs and must not outlive this call; the AIR takes its own copy of them.
V7VerifyResult verify_spend_full_v7x2(vesk_stark::Proof proof, const SpendFullV7x2PublicInputs& inputs) {
  return v7core::verify(std::move(proof), kWidth, inputs.public_value, [&](const vesk_stark::TraceInfo& info) {
    return SpendFullV7x2Air(info, inputs, vesk_stark::ProofOptions{});
  });
}

std::vector<zk_mask::SecretCell> SpendFullV7x2Prover::secrets(const vesk_stark::TraceTable& trace) const {
  return zk_mask::secret_cells_v7x2(trace);
}

vesk_core::Result<vesk_stark::Proof, vesk_stark::ProveError> SpendFullV7x2Prover::prove(
    const vesk_stark::TraceTable& trace) const {
  // The shape is tested first because both public_inputs_from_trace and the AIR constructor raise
  // an internal fault on a bad trace, while callers of prove expect an error value.
  if (trace.width() != kWidth || trace.length() != v7_params::kTraceLength)
    return vesk_core::Err(vesk_stark::ProveError::BadTraceShape);
  // The public inputs are copied out of the trace, so the digest assertions match by construction.
  // The zero assertions on the range and position columns can still fail for an unchecked witness.
  const SpendFullV7x2Air air(vesk_stark::TraceInfo{kWidth, v7_params::kTraceLength, {}},
                             public_inputs_from_trace(trace), options_);
  return vesk_stark::prove(air, trace, options_);
}

}  // namespace ormek_shield::spend_full_v7_2
