/*
 * Proves and checks the spend of one v7 note into two output notes plus a public value. The
 * builders turn the note, its Merkle path and the outputs into a trace, SpendFullV7Prover reads
 * the public inputs back from that trace and proves it, and verify_spend_full_v7 rebuilds the same
 * AIR from the inputs its caller supplies. Layout, constraints and assertions come from v7core,
 * called here with an input count of 1. An optional binding joins the public elements although no
 * trace cell holds it.
 */
#include "ormek_shield/spend_full_v7.hpp"

#include <cstring>

#include "spend_v7_core.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/random.hpp"

namespace ormek_shield {

namespace {
constexpr std::string_view kBindingDomain = "ormek-unshield-binding-v1";
}

// Hashes domain, value and blinding first, then merges that digest with the owner key. The trace
// builder repeats the same two steps with load6 and load8 in the output hasher, so a change in
// order or domain here must be made there too, or the proven commitment no longer equals this one.
Digest4 OutputNoteV7::commitment() const {
  const std::array<Felt, 6> inner_in{note_v7::DOMAIN_VAL, value, blinding.d[0], blinding.d[1], blinding.d[2],
                                     blinding.d[3]};
  return note_v7::merge(note_v7::hash_elements(inner_in), owner_pk);
}

std::string V7VerifyError::debug_string() const {
  switch (kind) {
    case Kind::WrongTraceWidth:
      return "WrongTraceWidth { expected: " + std::to_string(expected) + ", got: " + std::to_string(got) + " }";
    case Kind::WrongTraceLength:
      return "WrongTraceLength { expected: " + std::to_string(expected) + ", got: " + std::to_string(got) + " }";
    case Kind::PublicValueOutOfRange: return "PublicValueOutOfRange";
    case Kind::Verifier: return std::string("Verifier(") + vesk_stark::describe(verifier) + ")";
  }
  // Reached only when kind matches none of the cases above; the result is then an empty string.
  return {};
}

// Turns 32 bytes into four field elements: a fixed domain prefix and the bytes are hashed
// together, and the digest is cut into four little-endian 64-bit words, taken from bytes 0, 8, 16
// and 24.
std::array<Felt, 4> unshield_binding(const std::array<uint8_t, 32>& to) {
  // The size of a string_view leaves out the terminator, so the buffer is 25 + 32 = 57 bytes and
  // has no gap between prefix and payload.
  std::array<uint8_t, kBindingDomain.size() + 32> buf{};
  std::memcpy(buf.data(), kBindingDomain.data(), kBindingDomain.size());
  std::memcpy(buf.data() + kBindingDomain.size(), to.data(), 32);
  const auto h = vesk_blake3::hash(buf);
  std::array<Felt, 4> out;
  for (size_t i = 0; i < 4; ++i) out[i] = Felt(vesk_core::load_le64(h.data() + 8 * i));
  return out;
}

namespace spend_full_v7 {

namespace {

// The binding is left out on purpose of the shared statement, which describes only values that sit
// in the trace; to_elements adds it afterwards.
v7core::Statement statement_of(const SpendFullV7PublicInputs& in) {
  return {in.anchor, {in.nullifier}, in.public_value, in.output_commitment0, in.output_commitment1};
}

}  // namespace

// Gives 17 elements without a binding (anchor 4, nullifier 4, public value 1, outputs 8) and 21
// with one. Prover and verifier need the same list, so a binding set on one side only makes the
// two lists differ.
std::vector<Felt> SpendFullV7PublicInputs::to_elements() const {
  std::vector<Felt> e = v7core::elements(statement_of(*this));
  if (binding) e.insert(e.end(), binding->begin(), binding->end());
  return e;
}

SpendFullV7Air::SpendFullV7Air(const vesk_stark::TraceInfo& info, SpendFullV7PublicInputs inputs,
                               const vesk_stark::ProofOptions&)
    : AirBase(info), inputs_(std::move(inputs)) {
  v7core::check_air_shape(info, 1);
}

// Entry i describes the constraint that eval writes to out[i], so the input count and order flag
// passed here must stay equal to those in eval.
std::vector<vesk_stark::TransitionDegree> SpendFullV7Air::transition_degrees() const {
  return v7core::transition_degrees(1, false);
}
size_t SpendFullV7Air::num_exemptions() const { return v7_params::kExemptions; }
std::vector<std::vector<Felt>> SpendFullV7Air::periodic_columns() const { return v7_params::periodic_columns(); }
std::vector<vesk_stark::Assertion> SpendFullV7Air::assertions() const {
  return v7core::assertions(statement_of(inputs_));
}

template <class E>
void SpendFullV7Air::eval(std::span<const E> cur, std::span<const E> nxt, std::span<const E> periodic,
                          std::span<E> out) const {
  v7core::evaluate<E>(1, false, cur, nxt, periodic, out);
}
// The template body lives in this source file, so other translation units can link only against
// the field types instantiated here. A further extension field needs its own line.
template void SpendFullV7Air::eval<Felt>(std::span<const Felt>, std::span<const Felt>, std::span<const Felt>,
                                         std::span<Felt>) const;
template void SpendFullV7Air::eval<vesk_stark::Ext2>(std::span<const vesk_stark::Ext2>,
                                                     std::span<const vesk_stark::Ext2>,
                                                     std::span<const vesk_stark::Ext2>,
                                                     std::span<vesk_stark::Ext2>) const;
template void SpendFullV7Air::eval<vesk_stark::Ext3>(std::span<const vesk_stark::Ext3>,
                                                     std::span<const vesk_stark::Ext3>,
                                                     std::span<const vesk_stark::Ext3>,
                                                     std::span<vesk_stark::Ext3>) const;

// Draws a fresh seed for the random filler rows and wipes it once the trace is built, because the
// seed is enough to regenerate those rows.
vesk_stark::TraceTable build_spend_full_v7_trace(const NoteV7& note, const MerklePathV7& path, Felt public_value,
                                                 const std::array<OutputNoteV7, 2>& outputs,
                                                 const vesk_stark::ProofOptions& options) {
  auto seed = vesk_core::os_random_array<32>();
  auto trace = build_spend_full_v7_trace_seeded(note, path, public_value, outputs, options, seed);
  vesk_core::secure_wipe(seed);
  return trace;
}

// Checks the witness before building, so that a bad one stops here with a specific message and not
// later as an unsatisfied constraint.
vesk_stark::TraceTable build_spend_full_v7_trace_seeded(const NoteV7& note, const MerklePathV7& path,
                                                        Felt public_value, const std::array<OutputNoteV7, 2>& outputs,
                                                        const vesk_stark::ProofOptions& options,
                                                        const std::array<uint8_t, 32>& seed) {
  if (!(note.commitment() == path.leaf)) v7_params::internal_fault("the path must authenticate this note's commitment");
  // Summed as 128-bit integers, since three 64-bit terms can exceed 64 bits and field addition
  // would wrap at the modulus. A note of 100 passes with public value 30 and outputs 50 and 20.
  const unsigned __int128 sum = (unsigned __int128)outputs[0].value.value() + public_value.value() +
                                outputs[1].value.value();
  if (sum != note.value().value())
    v7_params::internal_fault("non-conserving witness: public_value + \u03a3 outputs must equal the note value");
  if (public_value.value() >= note_v7::kValueBound) v7_params::internal_fault("public value exceeds the range bound");
  if (outputs[0].value.value() >= note_v7::kValueBound || outputs[1].value.value() >= note_v7::kValueBound)
    v7_params::internal_fault("output value exceeds the range bound");
  return build_v7_trace_unchecked(note, path, public_value, outputs, options, seed);
}

// Skips the leaf, conservation and range checks of the seeded builder; v7core still checks the
// path depth and the trace length options.
vesk_stark::TraceTable build_v7_trace_unchecked(const NoteV7& note, const MerklePathV7& path, Felt public_value,
                                                const std::array<OutputNoteV7, 2>& outputs,
                                                const vesk_stark::ProofOptions& options,
                                                const std::array<uint8_t, 32>& seed) {
  // The witness only views the caller's note, path and outputs as one-element spans and a pointer,
  // so these must stay alive until the build returns.
  v7core::Witness w{std::span<const NoteV7>(&note, 1), std::span<const MerklePathV7>(&path, 1), public_value,
                    &outputs};
  return v7core::build_unchecked(w, options, seed);
}

// Reads up to row 151, where the nullifier ends, so the trace must have the full shape; prove
// checks that before calling. The binding comes back empty because the trace does not contain it.
SpendFullV7PublicInputs public_inputs_from_trace(const vesk_stark::TraceTable& trace) {
  const auto s = v7core::read_statement(trace, 1);
  return {s.anchor, s.nullifiers[0], s.public_value, s.out0, s.out1, std::nullopt};
}

V7VerifyResult verify_spend_full_v7(vesk_stark::Proof proof, const SpendFullV7PublicInputs& inputs) {
  // The lambda captures inputs by reference, so it may be used only during this call. The default
  // ProofOptions has no effect on the AIR, whose constructor ignores that argument.
  return v7core::verify(std::move(proof), kWidth, inputs.public_value, [&](const vesk_stark::TraceInfo& info) {
    return SpendFullV7Air(info, inputs, vesk_stark::ProofOptions{});
  });
}

std::vector<zk_mask::SecretCell> SpendFullV7Prover::secrets(const vesk_stark::TraceTable& trace) const {
  return zk_mask::secret_cells_v7(trace);
}

vesk_core::Result<vesk_stark::Proof, vesk_stark::ProveError> SpendFullV7Prover::prove(
    const vesk_stark::TraceTable& trace) const {
  // Returned as an error here, since the AIR constructor below would answer a wrong shape with an
  // internal fault.
  if (trace.width() != kWidth || trace.length() != v7_params::kTraceLength)
    return vesk_core::Err(vesk_stark::ProveError::BadTraceShape);
  SpendFullV7PublicInputs inputs = public_inputs_from_trace(trace);
  // Has to be set before the inputs are moved into the AIR, otherwise the proof is made for the
  // element list without a binding.
  inputs.binding = binding_;
  const SpendFullV7Air air(vesk_stark::TraceInfo{kWidth, v7_params::kTraceLength, {}}, std::move(inputs), options_);
  return vesk_stark::prove(air, trace, options_);
}

}  // namespace spend_full_v7
}  // namespace ormek_shield
