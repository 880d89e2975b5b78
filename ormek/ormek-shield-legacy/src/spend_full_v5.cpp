#include "ormek_shield_legacy/spend_full_v5.hpp"

#include "legacy_core.hpp"
#include "ormek_shield/note_v1.hpp"
#include "vesk_core/random.hpp"

namespace ormek_shield::spend_full_v5 {

using namespace legacy;

namespace {
constexpr size_t kMinRows = 2 * kBlock;

size_t checked_length(const vesk_stark::TraceInfo& info) {
  if (info.length < kMinRows) fault("a v5 trace has at least 128 rows");
  return info.length;
}
}  // namespace

SpendFullV5Air::SpendFullV5Air(const vesk_stark::TraceInfo& info, SpendFullV5PublicInputs inputs,
                               const vesk_stark::ProofOptions&)
    : SpendFullV4Air(info, std::move(inputs), checked_length(info) - checked_length(info) / 2 + 1,
                     info.length / 2 - 1) {}

size_t padded_length(size_t real_rows, const vesk_stark::ProofOptions& options) {
  return legacy::padded_length(real_rows, options.num_queries);
}

std::optional<std::string> trace_problem(Felt value, Felt fee, const std::array<OutputNoteV1, 2>& outputs,
                                         size_t depth, const vesk_stark::ProofOptions& options) {
  const size_t real = kBlock * (depth + 1);
  if (!is_pow2(real)) return depth_message("spend_full_v5", depth);
  const size_t padded = padded_length(real, options);
  if (padded != 2 * real)
    return "v5 requires an exactly doubled trace; real_len " + std::to_string(real) + " gave padded " +
           std::to_string(padded);
  const unsigned __int128 sum =
      (unsigned __int128)fee.value() + outputs[0].value.value() + outputs[1].value.value();
  if (sum != value.value()) return std::string("non-conserving witness: fee + \u03a3 outputs must equal the note value");
  if (fee.value() >= kLegacyValueBound) return std::string("fee exceeds the range bound");
  if (outputs[0].value.value() >= kLegacyValueBound || outputs[1].value.value() >= kLegacyValueBound)
    return std::string("output value exceeds the range bound");
  return std::nullopt;
}

vesk_stark::TraceTable build_spend_full_v5_trace(Felt value, Felt blinding, Felt spend_key, Felt fee,
                                                 const std::array<OutputNoteV1, 2>& outputs, const MerklePath& path,
                                                 const vesk_stark::ProofOptions& options) {
  auto seed = vesk_core::os_random_array<32>();
  auto trace = build_spend_full_v5_trace_seeded(value, blinding, spend_key, fee, outputs, path, options, seed);
  vesk_core::secure_wipe(seed);
  return trace;
}

vesk_stark::TraceTable build_spend_full_v5_trace_seeded(Felt value, Felt blinding, Felt spend_key, Felt fee,
                                                        const std::array<OutputNoteV1, 2>& outputs,
                                                        const MerklePath& path,
                                                        const vesk_stark::ProofOptions& options,
                                                        const std::array<uint8_t, 32>& seed) {
  const size_t depth = path.siblings.size();
  if (auto problem = trace_problem(value, fee, outputs, depth, options)) fault(*problem);
  const size_t real = kBlock * (depth + 1);
  const InputWitness in{value, blinding, spend_key, note_v1::PK_DOMAIN, &path};
  const size_t base = kInput1;
  return fill_trace(spend_full_v4::kWidth, real, 2 * real, std::span(&in, 1), std::span(&base, 1), value, fee,
                    outputs, seed);
}

SpendFullV5PublicInputs public_inputs_from_trace(const vesk_stark::TraceTable& t) {
  return {t.at(t.length() / 2 - 1, 2), t.at(63, 6), t.at(0, 1), t.at(63, 22), t.at(63, 31)};
}

vesk_core::Result<vesk_stark::Proof, vesk_stark::ProveError> SpendFullV5Prover::prove(
    const vesk_stark::TraceTable& trace) const {
  const vesk_stark::TraceInfo info{trace.width(), trace.length(), {}};
  if (!shape_ok(info, spend_full_v4::kWidth, kMinRows)) return vesk_core::Err(vesk_stark::ProveError::BadTraceShape);
  const SpendFullV5Air air(info, public_inputs_from_trace(trace), options_);
  return vesk_stark::prove(air, trace, options_);
}

vesk_core::Result<void, vesk_stark::VerifyError> verify_spend_full_v5(const vesk_stark::Proof& proof,
                                                                      const SpendFullV5PublicInputs& inputs) {
  const vesk_stark::TraceInfo info{proof.declared_width(), proof.declared_length(), proof.metadata};
  if (!shape_ok(info, spend_full_v4::kWidth, kMinRows))
    return vesk_core::Err(vesk_stark::VerifyError::TraceShapeMismatch);
  const SpendFullV5Air air(info, inputs, proof.options);
  return vesk_stark::verify(air, proof, vesk_stark::kMinSecurityBits);
}

}  // namespace ormek_shield::spend_full_v5
