#include "ormek_shield_legacy/legacy_wire_verify.hpp"

#include "ormek_shield_legacy/spend_full_v4.hpp"
#include "ormek_shield_legacy/spend_full_v5.hpp"
#include "ormek_shield_legacy/spend_full_v6.hpp"
#include "vesk_stark/proof.hpp"

namespace ormek_shield::note_v1 {

namespace {

using K = WireVerifyError::Kind;

WireVerifyError stark_error(vesk_stark::VerifyError e) {
  auto w = WireVerifyError::of(K::Stark);
  w.message_text = vesk_stark::describe(e);
  return w;
}

}  // namespace

vesk_core::Result<void, WireVerifyError> verify_spend_wire_multi_impl(const Wire32& anchor,
                                                                      std::span<const Wire32> nullifiers,
                                                                      unsigned __int128 public_value,
                                                                      std::span<const Wire32> outputs,
                                                                      vesk_core::ByteSpan proof_bytes,
                                                                      bool try_second) {
  if (outputs.size() != 2) {
    auto e = WireVerifyError::of(K::OutputCount);
    e.expected = 2;
    e.got = outputs.size();
    return vesk_core::Err(e);
  }
  const size_t k = nullifiers.size();
  if (k != 1 && k != 2) {
    auto e = WireVerifyError::of(K::NoCircuit);
    e.inputs = k;
    return vesk_core::Err(e);
  }
  if (public_value >= kLegacyValueBound) {
    auto e = WireVerifyError::of(K::FeeOutOfRange);
    e.value = public_value;
    return vesk_core::Err(e);
  }

  // Decoding order: anchor, output 0, output 1, nullifiers.
  std::array<Felt, 5> el{};  // anchor, out0, out1, nf0, nf1
  const Wire32* order[5] = {&anchor, &outputs[0], &outputs[1], &nullifiers[0], k == 2 ? &nullifiers[1] : nullptr};
  for (size_t i = 0; i < 5 && order[i]; ++i) {
    auto d = from_wire(std::span<const uint8_t, 32>(*order[i]));
    if (!d.ok()) {
      auto e = WireVerifyError::of(K::MalformedPublicInput);
      e.note = d.error();
      return vesk_core::Err(e);
    }
    el[i] = *d;
  }
  if (k == 2 && el[3] == el[4]) return vesk_core::Err(WireVerifyError::of(K::DuplicateNullifier));

  auto parsed = vesk_stark::parse_proof(proof_bytes);
  if (!parsed.ok()) return vesk_core::Err(WireVerifyError::of(K::ProofMalformed));
  const vesk_stark::Proof& proof = *parsed;
  const size_t width = k == 1 ? spend_full_v4::kWidth : spend_full_v6::kWidth;
  if (proof.declared_width() != width) {
    auto e = WireVerifyError::of(K::TraceWidth);
    e.expected = width;
    e.got = proof.declared_width();
    return vesk_core::Err(e);
  }
  const size_t length = proof.declared_length();
  if (length < kLegacyMinTraceLength || length > kLegacyMaxTraceLength) {
    auto e = WireVerifyError::of(K::TraceLength);
    e.got = length;
    e.min = kLegacyMinTraceLength;
    e.max = kLegacyMaxTraceLength;
    return vesk_core::Err(e);
  }

  const Felt fee{uint64_t(public_value)};
  if (k == 2) {
    const spend_full_v6::SpendFullV6PublicInputs in{el[0], el[3], el[4], fee, el[1], el[2]};
    auto r = spend_full_v6::verify_spend_full_v6(proof, in);
    if (!r.ok()) return vesk_core::Err(stark_error(r.error()));
    return {};
  }
  const spend_full_v4::SpendFullV4PublicInputs in{el[0], el[3], fee, el[1], el[2]};
  auto v5 = spend_full_v5::verify_spend_full_v5(proof, in);
  if (v5.ok()) return {};
  if (try_second && spend_full_v4::verify_spend_full_v4(proof, in).ok()) return {};
  return vesk_core::Err(stark_error(v5.error()));
}

vesk_core::Result<void, WireVerifyError> verify_spend_wire_dual(bool is_v7, const Wire32& anchor,
                                                                std::span<const Wire32> nullifiers,
                                                                unsigned __int128 public_value,
                                                                std::span<const Wire32> outputs,
                                                                vesk_core::ByteSpan proof) {
  if (is_v7) return verify_spend_wire_v7(anchor, nullifiers, public_value, outputs, proof);
  return verify_spend_wire_multi_impl(anchor, nullifiers, public_value, outputs, proof, true);
}

}  // namespace ormek_shield::note_v1
