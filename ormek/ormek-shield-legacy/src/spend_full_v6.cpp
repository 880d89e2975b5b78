#include "ormek_shield_legacy/spend_full_v6.hpp"

#include "legacy_core.hpp"
#include "vesk_core/random.hpp"

namespace ormek_shield::spend_full_v6 {

using namespace legacy;

namespace {
constexpr size_t kMinRows = 2 * kBlock;

std::string equality_failure(const std::string& message, size_t left, size_t right) {
  return "assertion `left == right` failed: " + message + "\n  left: " + std::to_string(left) +
         "\n right: " + std::to_string(right);
}
}  // namespace

std::vector<Felt> SpendFullV6PublicInputs::to_elements() const {
  return {kTag, anchor, nullifier1, nullifier2, fee, output_commitment1, output_commitment2};
}

SpendFullV6Air::SpendFullV6Air(const vesk_stark::TraceInfo& info, SpendFullV6PublicInputs inputs,
                               const vesk_stark::ProofOptions&)
    : AirBase(info), inputs_(std::move(inputs)) {
  if (info.width != kWidth)
    fault("assertion `left == right` failed\n  left: " + std::to_string(info.width) + "\n right: " +
          std::to_string(kWidth));
  if (info.length < kMinRows) fault("a v6 trace has at least 128 rows");
}

size_t SpendFullV6Air::num_exemptions() const {
  const size_t n = trace_info().length;
  return n - n / 2 + 1;
}

std::vector<vesk_stark::TransitionDegree> SpendFullV6Air::transition_degrees() const {
  const size_t n = trace_info().length;
  std::vector<vesk_stark::TransitionDegree> d;
  d.reserve(kConstraints);
  d.push_back({1, {}});
  append_input_degrees(d, n, true);
  append_input_degrees(d, n, false);
  append_output_degrees(d, n);
  append_output_degrees(d, n);
  d.push_back({1, {n}});
  return d;
}

std::vector<std::vector<Felt>> SpendFullV6Air::periodic_columns() const {
  return legacy::periodic_columns(trace_info().length);
}

std::vector<vesk_stark::Assertion> SpendFullV6Air::assertions() const {
  const size_t last = trace_info().length / 2 - 1;
  return {
      {0, last, Felt()},
      {1, 0, inputs_.fee},
      {2, last, inputs_.anchor},
      {6, 63, inputs_.nullifier1},
      {8, last, Felt()},
      {33, last, inputs_.anchor},
      {37, 63, inputs_.nullifier2},
      {39, last, Felt()},
      {22, 63, inputs_.output_commitment1},
      {16, 58, Felt()},
      {31, 63, inputs_.output_commitment2},
      {25, 58, Felt()},
  };
}

template <class E>
void SpendFullV6Air::eval(std::span<const E> cur_s, std::span<const E> nxt_s, std::span<const E> p_s,
                          std::span<E> out) const {
  const E* cur = cur_s.data();
  const E* nxt = nxt_s.data();
  const E* p = p_s.data();
  out[0] = countdown_constraint(cur, nxt);
  input_constraints(cur, nxt, p, kInput1, &out[1], &out[10]);
  out[9] = p[P_ROW0] * (cur[0] - cur[10] - cur[41]);
  input_constraints(cur, nxt, p, kInput2, &out[22], &out[30]);
  output_constraints(cur, nxt, p, kOutput1, p[P_ROW1], &out[42]);
  output_constraints(cur, nxt, p, kOutput2, p[P_ROW2], &out[57]);
  out[72] = amount_constraint(cur, p);
}

template void SpendFullV6Air::eval<Felt>(std::span<const Felt>, std::span<const Felt>, std::span<const Felt>,
                                         std::span<Felt>) const;
template void SpendFullV6Air::eval<vesk_stark::Ext2>(std::span<const vesk_stark::Ext2>,
                                                     std::span<const vesk_stark::Ext2>,
                                                     std::span<const vesk_stark::Ext2>,
                                                     std::span<vesk_stark::Ext2>) const;
template void SpendFullV6Air::eval<vesk_stark::Ext3>(std::span<const vesk_stark::Ext3>,
                                                     std::span<const vesk_stark::Ext3>,
                                                     std::span<const vesk_stark::Ext3>,
                                                     std::span<vesk_stark::Ext3>) const;

std::string SpendV6WitnessError::message() const {
  if (kind == Kind::DepthMismatch)
    return "the two paths differ in depth: " + std::to_string(depth1) + " and " + std::to_string(depth2);
  return "path of input " + std::to_string(input) + " does not reach the anchor";
}

vesk_core::Result<SpendV6Witness, SpendV6WitnessError> SpendV6Witness::make(
    Felt anchor, const std::array<Note, 2>& inputs, const std::array<OutputNoteV1, 2>& outputs,
    const std::array<const MerklePath*, 2>& paths) {
  if (paths[0]->siblings.size() != paths[1]->siblings.size()) {
    SpendV6WitnessError e;
    e.depth1 = paths[0]->siblings.size();
    e.depth2 = paths[1]->siblings.size();
    return vesk_core::Err(e);
  }
  for (size_t i = 0; i < 2; ++i) {
    const MerklePath& path = *paths[i];
    Felt x = path.leaf;
    const size_t levels = std::min(path.siblings.size(), path.directions.size());
    for (size_t l = 0; l < levels; ++l)
      x = path.directions[l] ? mimc::compress2(path.siblings[l], x) : mimc::compress2(x, path.siblings[l]);
    if (!(x == anchor)) {
      SpendV6WitnessError e;
      e.kind = SpendV6WitnessError::Kind::PathMismatch;
      e.input = i;
      return vesk_core::Err(e);
    }
  }
  return SpendV6Witness(anchor, inputs, outputs, paths);
}

std::optional<std::string> SpendV6Witness::trace_problem(uint8_t queries) const {
  const size_t d1 = paths_[0]->siblings.size(), d2 = paths_[1]->siblings.size();
  if (d1 != d2) return equality_failure("both inputs must sit at the same depth in the same tree", d1, d2);
  const size_t real = kBlock * (d1 + 1);
  const size_t n = legacy::padded_length(real, queries);
  if (!is_pow2(real)) return depth_message("spend_full_v6", d1);
  if (n != 2 * real)
    return equality_failure("v6 requires an exactly doubled trace; real_len " + std::to_string(real) +
                                " gave padded " + std::to_string(n),
                            n, 2 * real);
  const unsigned __int128 out = (unsigned __int128)outputs_[0].value.value() + outputs_[1].value.value() + kFee;
  const unsigned __int128 in = (unsigned __int128)inputs_[0].value.value() + inputs_[1].value.value();
  if (out != in) {
    return "assertion `left == right` failed: non-conserving witness: fee + \u03a3 outputs must equal the SUM of "
           "both input notes\n  left: " +
           u128_to_string(out) + "\n right: " + u128_to_string(in);
  }
  if (inputs_[0].value.value() >= kLegacyValueBound) return std::string("input 0 value exceeds the range bound");
  if (inputs_[1].value.value() >= kLegacyValueBound) return std::string("input 1 value exceeds the range bound");
  if (outputs_[0].value.value() >= kLegacyValueBound || outputs_[1].value.value() >= kLegacyValueBound)
    return std::string("output value exceeds the range bound");
  return std::nullopt;
}

vesk_stark::TraceTable SpendV6Witness::build_trace(uint8_t queries) const {
  auto seed = vesk_core::os_random_array<32>();
  auto trace = build_trace_seeded(queries, seed);
  vesk_core::secure_wipe(seed);
  return trace;
}

vesk_stark::TraceTable SpendV6Witness::build_trace_seeded(uint8_t queries, const std::array<uint8_t, 32>& seed) const {
  if (auto problem = trace_problem(queries)) fault(*problem);
  const size_t real = kBlock * (paths_[0]->siblings.size() + 1);
  const std::array<InputWitness, 2> ins{
      InputWitness{inputs_[0].value, inputs_[0].blinding, inputs_[0].spend_key, note_v1::PK_DOMAIN, paths_[0]},
      InputWitness{inputs_[1].value, inputs_[1].blinding, inputs_[1].spend_key, note_v1::PK_DOMAIN, paths_[1]}};
  const std::array<size_t, 2> bases{kInput1, kInput2};
  return fill_trace(kWidth, real, 2 * real, ins, bases, inputs_[0].value + inputs_[1].value, Felt(kFee), outputs_,
                    seed);
}

SpendFullV6PublicInputs public_inputs_from_trace(const vesk_stark::TraceTable& t) {
  return {t.at(t.length() / 2 - 1, 2), t.at(63, 6), t.at(63, 37), t.at(0, 1), t.at(63, 22), t.at(63, 31)};
}

vesk_core::Result<vesk_stark::Proof, vesk_stark::ProveError> SpendFullV6Prover::prove(
    const vesk_stark::TraceTable& trace) const {
  const vesk_stark::TraceInfo info{trace.width(), trace.length(), {}};
  if (!shape_ok(info, kWidth, kMinRows)) return vesk_core::Err(vesk_stark::ProveError::BadTraceShape);
  const SpendFullV6Air air(info, public_inputs_from_trace(trace), options_);
  return vesk_stark::prove(air, trace, options_);
}

vesk_core::Result<void, vesk_stark::VerifyError> verify_spend_full_v6(const vesk_stark::Proof& proof,
                                                                      const SpendFullV6PublicInputs& inputs) {
  const vesk_stark::TraceInfo info{proof.declared_width(), proof.declared_length(), proof.metadata};
  if (!shape_ok(info, kWidth, kMinRows)) return vesk_core::Err(vesk_stark::VerifyError::TraceShapeMismatch);
  const SpendFullV6Air air(info, inputs, proof.options);
  return vesk_stark::verify(air, proof, vesk_stark::kMinSecurityBits);
}

}  // namespace ormek_shield::spend_full_v6
