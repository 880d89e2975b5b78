// The four shielded submissions: checks in a fixed order (cheap ones first, the proof
// last and under no bridge lock), then queueing and the relay hand-over.
#include "ormek_api/shielded.hpp"
#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/wire_verify.hpp"
#include "ormek_shield_legacy/legacy_wire_verify.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_state/shielded.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace ormek_api::shielded {

using E = ShieldedSubmitError;

// Early return of a refusal from a Checked<...> expression.
#define SHIELDED_TRY(var, expr)                               \
  auto var = (expr);                                          \
  if (!var.ok()) return vesk_core::Err(std::move(var).error())

namespace {

constexpr u128 kU128Max = ~u128(0);

class LedgerPoolView final : public PoolView {
 public:
  explicit LedgerPoolView(std::shared_ptr<LedgerCopy> ledger) : ledger_(std::move(ledger)) {}
  std::optional<ormek_shield::note_v1::PoolGeneration> generation_of_anchor(const Hash32& anchor) const override {
    auto state = ledger_->load();
    return state ? state->shielded.generation_of_anchor(anchor) : std::nullopt;
  }
  bool v7_active() const override {
    auto state = ledger_->load();
    return state && state->shielded.v7.has_value();
  }

 private:
  std::shared_ptr<LedgerCopy> ledger_;
};

Checked<void> check_sqi_pop(const std::string& wallet, const std::optional<std::string>& pk_sqi,
                            const std::optional<std::string>& sqi_pop) {
  const auto bad = [] { return vesk_core::Err(E::of(E::Kind::BadSignature)); };
  if (!sqi_pop) return bad();
  auto key = vesk_core::hex_decode(*pk_sqi);
  if (!key.ok() || key->size() != kSqiPublicKeyBytes) return bad();
  auto sig = vesk_core::hex_decode(*sqi_pop);
  if (!sig.ok()) return bad();
  const std::string text = sqi_pop_message(wallet, *pk_sqi);
  auto verdict = vesk_sqisign::verify(
      vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()), *sig, *key);
  if (!verdict.ok() || !*verdict) return bad();
  return {};
}

}  // namespace

std::unique_ptr<PoolView> ledger_pool_view(std::shared_ptr<LedgerCopy> ledger) {
  return std::make_unique<LedgerPoolView>(std::move(ledger));
}

Checked<std::vector<Bytes32>> ShieldedBridge::decode_outs(const std::vector<std::string>& cm_outs) const {
  if (cm_outs.size() != kOutputCount) return vesk_core::Err(E::output_count(kOutputCount, cm_outs.size()));
  std::vector<Bytes32> out;
  out.reserve(kOutputCount);
  for (const auto& text : cm_outs) {
    SHIELDED_TRY(cm, hex32(text, "cm_out"));
    out.push_back(*cm);
  }
  return out;
}

Checked<void> ShieldedBridge::precheck_proof_multi(const Bytes32& anchor, std::span<const Bytes32> nullifiers,
                                                   u128 value, std::span<const Bytes32> outputs,
                                                   std::span<const uint8_t> proof,
                                                   const std::optional<Bytes32>& unshield_to) const {
  std::optional<ormek_shield::note_v1::PoolGeneration> generation;
  {
    std::lock_guard lock(pool_view_mu_);
    if (pool_view_) generation = pool_view_->generation_of_anchor(anchor);
  }
  namespace v1 = ormek_shield::note_v1;
  const auto verdict = generation == v1::PoolGeneration::V7
                           ? v1::verify_spend_wire_v7(anchor, nullifiers, value, outputs, proof, unshield_to)
                           : v1::verify_spend_wire_multi_impl(anchor, nullifiers, value, outputs, proof, true);
  if (!verdict.ok()) return vesk_core::Err(E::proof_rejected(verdict.error().message()));
  return {};
}

Checked<Hash32> ShieldedBridge::submit_register(const std::string& wallet, const std::string& pk_shield,
                                                const std::string& pk_encrypt, u128 fee, const std::string& sig,
                                                uint64_t req_nonce, const std::optional<std::string>& pk_sqi,
                                                const std::optional<std::string>& sqi_pop) {
  SHIELDED_TRY(w, hex32(wallet, "wallet"));
  SHIELDED_TRY(ps, hex32(pk_shield, "pk_shield"));
  SHIELDED_TRY(pe, hex32(pk_encrypt, "pk_encrypt"));
  SHIELDED_TRY(signed_ok, verify_wallet_sig(*w, register_message(wallet, pk_shield, pk_encrypt, fee, req_nonce, pk_sqi), sig));
  std::optional<ormek_tx::Bytes> sqi_key;
  if (pk_sqi) {
    SHIELDED_TRY(pop_ok, check_sqi_pop(wallet, pk_sqi, sqi_pop));
    sqi_key = std::move(*vesk_core::hex_decode(*pk_sqi));
  }
  SHIELDED_TRY(nonce_ok, check_nonce(*w, req_nonce));
  ormek_tx::RegisterShieldedAddress tx;
  tx.wallet = *w;
  tx.pk_shield = *ps;
  tx.pk_encrypt = *pe;
  tx.pk_sqi = std::move(sqi_key);
  tx.fee = fee;
  const Hash32 id = enqueue(std::move(tx));
  fire_relay_hook(id, ormek_tx::RegisterRequest{wallet, pk_shield, pk_encrypt, fee, sig, pk_sqi, sqi_pop, req_nonce});
  return id;
}

Checked<Hash32> ShieldedBridge::submit_shield_opened(const std::string& from, u128 amount, const std::string& cm,
                                                     u128 fee, const std::string& sig, uint64_t req_nonce,
                                                     const std::optional<std::string>& note_ciphertext,
                                                     const std::optional<std::string>& blinding,
                                                     const std::optional<std::string>& pk_shield) {
  if (deposits_paused()) return vesk_core::Err(E::of(E::Kind::DepositsPaused));
  SHIELDED_TRY(c, hex32(cm, "cm"));
  SHIELDED_TRY(opening_ok, check_deposit_opening(amount, *c, blinding, pk_shield));
  return submit_shield_core(from, amount, cm, fee, sig, req_nonce, note_ciphertext, blinding, pk_shield);
}

Checked<Hash32> ShieldedBridge::submit_shield_core(const std::string& from, u128 amount, const std::string& cm,
                                                   u128 fee, const std::string& sig, uint64_t req_nonce,
                                                   const std::optional<std::string>& note_ciphertext,
                                                   const std::optional<std::string>& blinding,
                                                   const std::optional<std::string>& pk_shield) {
  bool v7 = false;
  {
    std::lock_guard lock(pool_view_mu_);
    if (pool_view_) v7 = pool_view_->v7_active();
  }
  if (v7) {
    SHIELDED_TRY(c, hex32(cm, "cm"));
    if (ormek_state::is_v1_shaped(*c)) return vesk_core::Err(E::of(E::Kind::LegacyNoteClosed));
  }
  if (note_ciphertext && note_ciphertext->size() > kMaxCiphertextBytes)
    return vesk_core::Err(E::ciphertext_too_large(note_ciphertext->size(), kMaxCiphertextBytes));
  SHIELDED_TRY(amount_ok, check_ramp_amount(amount));
  SHIELDED_TRY(f, hex32(from, "from"));
  SHIELDED_TRY(c, hex32(cm, "cm"));
  if (!note_ciphertext || !ormek_shield::note_cipher::is_tagged_envelope(*note_ciphertext))
    return vesk_core::Err(E::of(E::Kind::MissingEnvelope));
  SHIELDED_TRY(signed_ok, verify_wallet_sig(*f, deposit_message(from, amount, cm, fee, req_nonce), sig));
  SHIELDED_TRY(nonce_ok, check_nonce(*f, req_nonce));
  ormek_tx::Shield tx;
  tx.from = *f;
  tx.amount = amount;
  tx.cm = *c;
  tx.fee = fee;
  tx.note_ciphertext = note_ciphertext;
  const Hash32 id = enqueue(std::move(tx));
  fire_relay_hook(id, ormek_tx::ShieldRequest{from, amount, cm, fee, sig, req_nonce, note_ciphertext, blinding, pk_shield});
  return id;
}

Checked<Hash32> ShieldedBridge::submit_shielded_send(const std::string& anchor, const std::string& nullifier,
                                                     const std::vector<std::string>& extra_nullifiers,
                                                     const std::vector<std::string>& cm_outs, u128 fee,
                                                     std::vector<uint8_t> proof,
                                                     const std::vector<std::optional<std::string>>& note_ciphertexts) {
  if (fee != kSendFee) return vesk_core::Err(E::wrong_fee(kSendFee, fee));
  SHIELDED_TRY(a, hex32(anchor, "anchor"));
  SHIELDED_TRY(n, hex32(nullifier, "nullifier"));
  std::vector<Bytes32> inputs{*n};
  for (const auto& text : extra_nullifiers) {
    SHIELDED_TRY(x, hex32(text, "extra_nullifier"));
    if (std::find(inputs.begin(), inputs.end(), *x) != inputs.end())
      return vesk_core::Err(E::of(E::Kind::DuplicateNullifier));
    inputs.push_back(*x);
  }
  SHIELDED_TRY(outs, decode_outs(cm_outs));
  SHIELDED_TRY(envelopes_ok, check_output_envelopes(kOutputCount, note_ciphertexts));
  for (const auto& input : inputs) {
    SHIELDED_TRY(free_ok, reject_if_queued(input));
  }
  SHIELDED_TRY(proof_ok, precheck_proof_multi(*a, inputs, kSendFee, *outs, proof));
  ormek_tx::ShieldedSend tx;
  tx.anchor = *a;
  tx.nullifier = *n;
  tx.extra_nullifiers.assign(inputs.begin() + 1, inputs.end());
  tx.cm_outs = *outs;
  tx.fee = kSendFee;
  std::string proof_hex = vesk_core::hex_encode(proof);
  tx.proof = std::move(proof);
  tx.note_ciphertexts = note_ciphertexts;
  const Hash32 id = enqueue(std::move(tx), *n);
  fire_relay_hook(id, ormek_tx::ShieldedSendRequest{anchor, nullifier, extra_nullifiers, cm_outs, kSendFee,
                                                    std::move(proof_hex), note_ciphertexts});
  return id;
}

Checked<Hash32> ShieldedBridge::submit_unshield(const std::string& to, u128 amount, const std::string& anchor,
                                                const std::string& nullifier, const std::vector<std::string>& cm_outs,
                                                std::vector<uint8_t> proof, u128 fee,
                                                const std::vector<std::optional<std::string>>& note_ciphertexts) {
  SHIELDED_TRY(amount_ok, check_ramp_amount(amount));
  SHIELDED_TRY(t, hex32(to, "to"));
  SHIELDED_TRY(a, hex32(anchor, "anchor"));
  SHIELDED_TRY(n, hex32(nullifier, "nullifier"));
  SHIELDED_TRY(outs, decode_outs(cm_outs));
  SHIELDED_TRY(envelopes_ok, check_output_envelopes(kOutputCount, note_ciphertexts));
  SHIELDED_TRY(free_ok, reject_if_queued(*n));
  const u128 total = amount > kU128Max - fee ? kU128Max : amount + fee;
  {
    std::lock_guard lock(window_mu_);
    SHIELDED_TRY(fits, window_.check(total));
  }
  const Bytes32 inputs[] = {*n};
  SHIELDED_TRY(proof_ok, precheck_proof_multi(*a, inputs, amount, *outs, proof, *t));
  {
    std::optional<WindowWrite> write;
    {
      std::lock_guard lock(window_mu_);
      SHIELDED_TRY(taken, window_.reserve(total));
      write = std::move(*taken);
    }
    write->commit();  // the file's fsync, outside the window's lock
  }
  ormek_tx::Unshield tx;
  tx.to = *t;
  tx.amount = amount;
  tx.anchor = *a;
  tx.nullifier = *n;
  tx.cm_outs = *outs;
  std::string proof_hex = vesk_core::hex_encode(proof);
  tx.proof = std::move(proof);
  tx.fee = fee;
  tx.note_ciphertexts = note_ciphertexts;
  const Hash32 id = enqueue(std::move(tx), *n);
  fire_relay_hook(id, ormek_tx::UnshieldRequest{to, amount, anchor, nullifier, cm_outs, std::move(proof_hex), fee,
                                                note_ciphertexts});
  return id;
}

#undef SHIELDED_TRY

}  // namespace ormek_api::shielded
