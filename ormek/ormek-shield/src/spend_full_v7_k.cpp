/*
 * Proves and checks a merge of 2 to MAX_INS v7 notes of one wallet into two outputs plus a public
 * value. The input count k is not stored separately: the builder takes it from the number of
 * notes, the prover from the trace width, and the AIR and verifier from the number of nullifiers.
 * These must agree, because k fixes the column layout and the constraint list in v7core. Control
 * runs from the checked builder to the unchecked one and on to v7core, then through prove or
 * verify.
 */
#include "ormek_shield/spend_full_v7_k.hpp"

#include <set>

#include "spend_v7_core.hpp"
#include "vesk_core/random.hpp"

namespace ormek_shield::spend_full_v7_k {

namespace {

v7core::Statement statement_of(const SpendFullV7kPublicInputs& in) {
  return {in.anchor, in.nullifiers, in.public_value, in.output_commitment0, in.output_commitment1};
}

// Inverts width(k) by trying the permitted counts in turn. Zero means that no count has this
// width, so callers must test for it before using the result. The inversion depends on width
// giving a different value for each k.
size_t k_of_width(size_t w) {
  for (size_t k = 2; k <= MAX_INS; ++k)
    if (width(k) == w) return k;
  return 0;
}

}  // namespace

std::vector<Felt> SpendFullV7kPublicInputs::to_elements() const { return v7core::elements(statement_of(*this)); }

// k_ is read from inputs_ because the parameter has been moved from by then. Members are
// initialised in declaration order, so inputs_ has to stay declared ahead of k_.
SpendFullV7kAir::SpendFullV7kAir(const vesk_stark::TraceInfo& info, SpendFullV7kPublicInputs inputs,
                                 const vesk_stark::ProofOptions&)
    : AirBase(info), inputs_(std::move(inputs)), k_(inputs_.nullifiers.size()) {
  // Tested before the shape check and before assertions can run, since these need at least one
  // nullifier and a valid count.
  if (k_ < 2 || k_ > MAX_INS)
    v7_params::internal_fault("a wide merge takes 2..=" + std::to_string(MAX_INS) + " inputs, not " +
                              std::to_string(k_));
  v7core::check_air_shape(info, k_);
}

// Passes false for the order flag even when k is 2, so a two-input proof from here uses the plain
// constraint order and not the one of the dedicated two-input AIR.
std::vector<vesk_stark::TransitionDegree> SpendFullV7kAir::transition_degrees() const {
  return v7core::transition_degrees(k_, false);
}
size_t SpendFullV7kAir::num_exemptions() const { return v7_params::kExemptions; }
std::vector<std::vector<Felt>> SpendFullV7kAir::periodic_columns() const { return v7_params::periodic_columns(); }
std::vector<vesk_stark::Assertion> SpendFullV7kAir::assertions() const {
  return v7core::assertions(statement_of(inputs_));
}

template <class E>
void SpendFullV7kAir::eval(std::span<const E> cur, std::span<const E> nxt, std::span<const E> periodic,
                           std::span<E> out) const {
  v7core::evaluate<E>(k_, false, cur, nxt, periodic, out);
}
template void SpendFullV7kAir::eval<Felt>(std::span<const Felt>, std::span<const Felt>, std::span<const Felt>,
                                          std::span<Felt>) const;
template void SpendFullV7kAir::eval<vesk_stark::Ext2>(std::span<const vesk_stark::Ext2>,
                                                      std::span<const vesk_stark::Ext2>,
                                                      std::span<const vesk_stark::Ext2>,
                                                      std::span<vesk_stark::Ext2>) const;
template void SpendFullV7kAir::eval<vesk_stark::Ext3>(std::span<const vesk_stark::Ext3>,
                                                      std::span<const vesk_stark::Ext3>,
                                                      std::span<const vesk_stark::Ext3>,
                                                      std::span<vesk_stark::Ext3>) const;

// Takes the filler seed from the operating system, then wipes it once the rows exist; the seeded
// form below is the one that checks the witness.
vesk_stark::TraceTable build_spend_full_v7k_trace(std::span<const NoteV7> notes, std::span<const MerklePathV7> paths,
                                                  Felt public_value, const std::array<OutputNoteV7, 2>& outputs,
                                                  const vesk_stark::ProofOptions& options) {
  auto seed = vesk_core::os_random_array<32>();
  auto trace = build_spend_full_v7k_trace_seeded(notes, paths, public_value, outputs, options, seed);
  vesk_core::secure_wipe(seed);
  return trace;
}

vesk_stark::TraceTable build_spend_full_v7k_trace_seeded(std::span<const NoteV7> notes,
                                                         std::span<const MerklePathV7> paths, Felt public_value,
                                                         const std::array<OutputNoteV7, 2>& outputs,
                                                         const vesk_stark::ProofOptions& options,
                                                         const std::array<uint8_t, 32>& seed) {
  using v7_params::internal_fault;
  const size_t k = notes.size();
  // The count and the number of paths are settled first, because the loops below index notes and
  // paths with the same i.
  if (k < 2 || k > MAX_INS) internal_fault("a wide merge takes 2..=" + std::to_string(MAX_INS) + " inputs");
  if (paths.size() != k) internal_fault("one path per input");
  // All inputs are hashed with the key and owner of notes[0], so comparing each note with the
  // first is enough to show they share one key.
  for (size_t i = 1; i < k; ++i)
    if (!(notes[i].spend_key() == notes[0].spend_key())) internal_fault("a v7 merge spends notes of ONE wallet");
  // The first root is the reference. Since each path is compared with it, equality among all of
  // them follows without comparing pairs.
  const Digest4 root0 = v7core::climb(paths[0]);
  for (size_t i = 0; i < k; ++i) {
    if (!(notes[i].commitment() == paths[i].leaf)) internal_fault("each path must authenticate its note's commitment");
    if (!(v7core::climb(paths[i]) == root0)) internal_fault("every path must climb to the same root");
  }
  // Insertion reports false for a position already present. With positions 4, 9 and 4 the third
  // insert fails, which stops a merge that would count one note twice and repeat its nullifier.
  std::set<uint64_t> positions;
  for (size_t i = 0; i < k; ++i)
    if (!positions.insert(v7core::path_position(paths[i])).second) internal_fault("the inputs must be different notes");
  // Accumulated in 128 bits, because the sum of up to MAX_INS 64-bit values can pass 64 bits. For
  // example 10 + 20 + 30 on the input side balances public value 15 with outputs 25 and 20.
  unsigned __int128 ins = 0;
  for (const auto& n : notes) ins += n.value().value();
  const unsigned __int128 outs =
      (unsigned __int128)public_value.value() + outputs[0].value.value() + outputs[1].value.value();
  if (ins != outs) internal_fault("non-conserving witness: public_value + \u03a3 outputs must equal \u03a3 inputs");
  if (public_value.value() >= note_v7::kValueBound) internal_fault("public value exceeds the range bound");
  if (outputs[0].value.value() >= note_v7::kValueBound || outputs[1].value.value() >= note_v7::kValueBound)
    internal_fault("output value exceeds the range bound");
  return build_v7k_trace_unchecked(notes, paths, public_value, outputs, options, seed);
}

vesk_stark::TraceTable build_v7k_trace_unchecked(std::span<const NoteV7> notes, std::span<const MerklePathV7> paths,
                                                 Felt public_value, const std::array<OutputNoteV7, 2>& outputs,
                                                 const vesk_stark::ProofOptions& options,
                                                 const std::array<uint8_t, 32>& seed) {
  // Repeats the count test although v7core has one, because v7core also accepts a single input,
  // which has no valid width here.
  if (notes.size() < 2 || notes.size() > MAX_INS || paths.size() != notes.size())
    v7_params::internal_fault("assertion failed: (2..=MAX_INS).contains(&k) && paths.len() == k");
  v7core::Witness w{notes, paths, public_value, &outputs};
  return v7core::build_unchecked(w, options, seed);
}

// Works out k from the width and then reads that many nullifiers, in the order in which the notes
// were given to the builder.
SpendFullV7kPublicInputs public_inputs_from_trace(const vesk_stark::TraceTable& trace) {
  const size_t k = k_of_width(trace.width());
  if (k == 0) v7_params::internal_fault("not a wide-merge trace width");
  if (trace.length() < v7_params::kRealRows) v7_params::internal_fault("index out of range: not a v7 merge trace");
  const auto s = v7core::read_statement(trace, k);
  return {s.anchor, s.nullifiers, s.public_value, s.out0, s.out1};
}

V7VerifyResult verify_spend_full_v7k(vesk_stark::Proof proof, const SpendFullV7kPublicInputs& inputs) {
  const size_t k = inputs.nullifiers.size();
  // Handled as an ordinary error since the AIR constructor would fault on such a count. There is
  // no trace width to report for it, so got is 0 and expected is the smallest merge width.
  if (k < 2 || k > MAX_INS) {
    V7VerifyError e;
    e.kind = V7VerifyError::Kind::WrongTraceWidth;
    e.expected = width(2);
    e.got = 0;
    return vesk_core::Err(e);
  }
  // The expected width follows from the nullifiers the caller supplied, so a proof made for
  // another number of inputs does not fit.
  return v7core::verify(std::move(proof), width(k), inputs.public_value, [&](const vesk_stark::TraceInfo& info) {
    return SpendFullV7kAir(info, inputs, vesk_stark::ProofOptions{});
  });
}

std::vector<zk_mask::SecretCell> SpendFullV7kProver::secrets(const vesk_stark::TraceTable& trace) const {
  return zk_mask::secret_cells_v7k(trace);
}

vesk_core::Result<vesk_stark::Proof, vesk_stark::ProveError> SpendFullV7kProver::prove(
    const vesk_stark::TraceTable& trace) const {
  const size_t k = k_of_width(trace.width());
  // Both failures are turned into an error value here; past this line the width is known to belong
  // to a valid k, so reading the inputs and constructing the AIR do not fault on shape.
  if (k == 0 || trace.length() != v7_params::kTraceLength) return vesk_core::Err(vesk_stark::ProveError::BadTraceShape);
  const SpendFullV7kAir air(vesk_stark::TraceInfo{trace.width(), v7_params::kTraceLength, {}},
                            public_inputs_from_trace(trace), options_);
  return vesk_stark::prove(air, trace, options_);
}

}  // namespace ormek_shield::spend_full_v7_k
