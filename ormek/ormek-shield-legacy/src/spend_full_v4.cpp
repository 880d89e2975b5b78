#include "ormek_shield_legacy/spend_full_v4.hpp"

#include "legacy_core.hpp"

namespace ormek_shield {

Felt OutputNoteV1::commitment() const { return mimc::compress2(mimc::compress2(value, blinding), owner_pk); }

namespace spend_full_v4 {

using namespace legacy;

std::vector<Felt> SpendFullV4PublicInputs::to_elements() const {
  return {anchor, nullifier, fee, output_commitment1, output_commitment2};
}

SpendFullV4Air::SpendFullV4Air(const vesk_stark::TraceInfo& info, SpendFullV4PublicInputs inputs,
                               const vesk_stark::ProofOptions&)
    : SpendFullV4Air(info, std::move(inputs), 1, info.length - 1) {}

SpendFullV4Air::SpendFullV4Air(const vesk_stark::TraceInfo& info, SpendFullV4PublicInputs inputs, size_t exemptions,
                               size_t last_row)
    : AirBase(info), inputs_(std::move(inputs)), exemptions_(exemptions), last_row_(last_row) {
  if (info.width != kWidth) fault("assertion `left == right` failed\n  left: " + std::to_string(info.width) +
                                  "\n right: " + std::to_string(kWidth));
  if (info.length < kBlockRows || last_row < kBlockRows - 1 || last_row >= info.length)
    fault("a legacy spend trace must reach row 63 and its last-row assertions");
}

std::vector<vesk_stark::TransitionDegree> SpendFullV4Air::transition_degrees() const {
  const size_t n = trace_info().length;
  std::vector<vesk_stark::TransitionDegree> d;
  d.reserve(kConstraints);
  d.push_back({1, {}});
  append_input_degrees(d, n, true);
  append_output_degrees(d, n);
  append_output_degrees(d, n);
  d.push_back({1, {n}});
  return d;
}

std::vector<std::vector<Felt>> SpendFullV4Air::periodic_columns() const {
  return legacy::periodic_columns(trace_info().length);
}

std::vector<vesk_stark::Assertion> SpendFullV4Air::assertions() const {
  const size_t last = last_row_;
  return {
      {0, last, Felt()},
      {1, 0, inputs_.fee},
      {2, last, inputs_.anchor},
      {6, 63, inputs_.nullifier},
      {8, last, Felt()},
      {22, 63, inputs_.output_commitment1},
      {16, 58, Felt()},
      {31, 63, inputs_.output_commitment2},
      {25, 58, Felt()},
  };
}

template <class E>
void SpendFullV4Air::eval(std::span<const E> cur_s, std::span<const E> nxt_s, std::span<const E> p_s,
                          std::span<E> out) const {
  const E* cur = cur_s.data();
  const E* nxt = nxt_s.data();
  const E* p = p_s.data();
  out[0] = countdown_constraint(cur, nxt);
  input_constraints(cur, nxt, p, kInput1, &out[1], &out[10]);
  out[9] = p[P_ROW0] * (cur[0] - cur[10]);
  output_constraints(cur, nxt, p, kOutput1, p[P_ROW1], &out[22]);
  output_constraints(cur, nxt, p, kOutput2, p[P_ROW2], &out[37]);
  out[52] = amount_constraint(cur, p);
}

template void SpendFullV4Air::eval<Felt>(std::span<const Felt>, std::span<const Felt>, std::span<const Felt>,
                                         std::span<Felt>) const;
template void SpendFullV4Air::eval<vesk_stark::Ext2>(std::span<const vesk_stark::Ext2>,
                                                     std::span<const vesk_stark::Ext2>,
                                                     std::span<const vesk_stark::Ext2>,
                                                     std::span<vesk_stark::Ext2>) const;
template void SpendFullV4Air::eval<vesk_stark::Ext3>(std::span<const vesk_stark::Ext3>,
                                                     std::span<const vesk_stark::Ext3>,
                                                     std::span<const vesk_stark::Ext3>,
                                                     std::span<vesk_stark::Ext3>) const;

vesk_core::Result<void, vesk_stark::VerifyError> verify_spend_full_v4(const vesk_stark::Proof& proof,
                                                                      const SpendFullV4PublicInputs& inputs) {
  const vesk_stark::TraceInfo info{proof.declared_width(), proof.declared_length(), proof.metadata};
  if (!shape_ok(info, kWidth, kBlockRows)) return vesk_core::Err(vesk_stark::VerifyError::TraceShapeMismatch);
  const SpendFullV4Air air(info, inputs, proof.options);
  return vesk_stark::verify(air, proof, vesk_stark::kMinSecurityBits);
}

}  // namespace spend_full_v4
}  // namespace ormek_shield
