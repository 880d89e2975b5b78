#include "ormek_shield/wire_verify.hpp"

#include "ormek_shield/field.hpp"
#include "ormek_shield/spend_full_v7.hpp"
#include "ormek_shield/spend_full_v7_2.hpp"
#include "ormek_shield/spend_full_v7_k.hpp"
#include "ormek_shield/v7_params.hpp"
#include "vesk_stark/proof.hpp"

namespace ormek_shield::note_v1 {

std::string WireVerifyError::message() const {
  using std::to_string;
  switch (kind) {
    case Kind::MalformedPublicInput: return "malformed public input: " + note.message();
    case Kind::FeeOutOfRange: return "fee " + u128_to_string(value) + " exceeds the range bound";
    case Kind::OutputCount:
      return "expected " + to_string(expected) + " output commitments, got " + to_string(got);
    case Kind::ProofMalformed: return "proof bytes malformed";
    case Kind::Stark: return "STARK verification failed: " + message_text;
    case Kind::DuplicateNullifier: return "both inputs name the same nullifier (one note spent twice)";
    case Kind::NoCircuit: return "no circuit takes " + to_string(inputs) + " input(s)";
    case Kind::TraceWidth:
      return "proof trace is " + to_string(got) + " columns wide; the selected circuit uses " + to_string(expected);
    case Kind::TraceLength:
      return "proof trace length " + to_string(got) + " is outside the accepted range [" + to_string(min) + ", " +
             to_string(max) + "]";
    case Kind::MalformedV7PublicInput: return "malformed v7 public input: " + note_v7.message();
    case Kind::PublicValueOutOfRange: return "public value " + u128_to_string(value) + " exceeds the range bound";
  }
  return {};
}

namespace {

using K = WireVerifyError::Kind;

size_t circuit_width(size_t k) {
  switch (k) {
    case 1: return spend_full_v7::kWidth;
    case 2: return spend_full_v7_2::kWidth;
    default: return spend_full_v7_k::width(k);
  }
}

}  // namespace

vesk_core::Result<void, WireVerifyError> verify_spend_wire_v7(const Wire32& anchor, std::span<const Wire32> nullifiers,
                                                              unsigned __int128 public_value,
                                                              std::span<const Wire32> outputs,
                                                              vesk_core::ByteSpan proof_bytes,
                                                              const std::optional<Wire32>& unshield_to) {
  if (outputs.size() != 2) {
    auto e = WireVerifyError::of(K::OutputCount);
    e.expected = 2;
    e.got = outputs.size();
    return vesk_core::Err(e);
  }
  const size_t k = nullifiers.size();
  if ((k != 1 && k != 2 && k != 4) || (unshield_to && k != 1)) {
    auto e = WireVerifyError::of(K::NoCircuit);
    e.inputs = k;
    return vesk_core::Err(e);
  }
  for (size_t i = 0; i < k; ++i)
    for (size_t j = i + 1; j < k; ++j)
      if (nullifiers[i] == nullifiers[j]) return vesk_core::Err(WireVerifyError::of(K::DuplicateNullifier));
  if (public_value >= note_v7::kValueBound) {
    auto e = WireVerifyError::of(K::PublicValueOutOfRange);
    e.value = public_value;
    return vesk_core::Err(e);
  }

  auto decode = [](const Wire32& w) { return note_v7::Digest4::from_wire(std::span<const uint8_t, 32>(w)); };
  auto malformed = [](note_v7::NoteV7Error err) {
    auto e = WireVerifyError::of(K::MalformedV7PublicInput);
    e.note_v7 = err;
    return vesk_core::Err(e);
  };
  auto a = decode(anchor);
  if (!a.ok()) return malformed(a.error());
  std::vector<note_v7::Digest4> nfs;
  nfs.reserve(k);
  for (const auto& n : nullifiers) {
    auto d = decode(n);
    if (!d.ok()) return malformed(d.error());
    nfs.push_back(*d);
  }
  std::array<note_v7::Digest4, 2> outs;
  for (size_t i = 0; i < 2; ++i) {
    auto d = decode(outputs[i]);
    if (!d.ok()) return malformed(d.error());
    outs[i] = *d;
  }

  auto parsed = vesk_stark::parse_proof(proof_bytes);
  if (!parsed.ok()) return vesk_core::Err(WireVerifyError::of(K::ProofMalformed));
  vesk_stark::Proof proof = std::move(parsed).value();
  const size_t expected = circuit_width(k);
  if (proof.declared_width() != expected) {
    auto e = WireVerifyError::of(K::TraceWidth);
    e.expected = expected;
    e.got = proof.declared_width();
    return vesk_core::Err(e);
  }
  if (proof.declared_length() != v7_params::kTraceLength) {
    auto e = WireVerifyError::of(K::TraceLength);
    e.got = proof.declared_length();
    e.min = e.max = v7_params::kTraceLength;
    return vesk_core::Err(e);
  }

  const Felt pv{uint64_t(public_value)};
  V7VerifyResult r;
  if (k == 1) {
    spend_full_v7::SpendFullV7PublicInputs in{*a, nfs[0], pv, outs[0], outs[1], std::nullopt};
    if (unshield_to) in.binding = unshield_binding(*unshield_to);
    r = spend_full_v7::verify_spend_full_v7(std::move(proof), in);
  } else if (k == 2) {
    r = spend_full_v7_2::verify_spend_full_v7x2(std::move(proof), {*a, nfs[0], nfs[1], pv, outs[0], outs[1]});
  } else {
    r = spend_full_v7_k::verify_spend_full_v7k(std::move(proof), {*a, nfs, pv, outs[0], outs[1]});
  }
  if (!r.ok()) {
    auto e = WireVerifyError::of(K::Stark);
    e.message_text = r.error().debug_string();
    return vesk_core::Err(e);
  }
  return {};
}

}  // namespace ormek_shield::note_v1
