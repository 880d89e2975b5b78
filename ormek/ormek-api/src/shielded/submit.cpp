// The four shielded submissions: checks in a fixed order (cheap ones first, the proof
// last and under no bridge lock), then queueing and the relay hand-over.
#include "ormek_api/shielded.hpp"
#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/wire_verify.hpp"
#include "ormek_state/commit.hpp"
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
  bool applied(const Hash32& id) const override {
    auto state = ledger_->load();
    return state && ormek_state::is_applied(*state, id);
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
  if (auto v7 = precheck_anchor_generation(anchor); !v7.ok()) return v7;
  namespace v1 = ormek_shield::note_v1;
  const auto verdict = v1::verify_spend_wire_v7(anchor, nullifiers, value, outputs, proof, unshield_to);
  if (!verdict.ok()) return vesk_core::Err(E::proof_rejected(verdict.error().message()));
  return {};
}

Checked<void> ShieldedBridge::precheck_anchor_generation(const Bytes32& anchor) const {
  std::optional<ormek_shield::note_v1::PoolGeneration> generation;
  {
    std::lock_guard lock(pool_view_mu_);
    if (pool_view_) generation = pool_view_->generation_of_anchor(anchor);
  }
  // Only v7 proofs are checked: a v1 anchor's epoch is closed, and an anchor the view
  // does not know (or no view) names no tree a proof could be checked against. Neither
  // is final: the ledger copy may lag the chain by a batch.
  namespace v1 = ormek_shield::note_v1;
  if (generation == v1::PoolGeneration::V1) return vesk_core::Err(E::proof_rejected(std::string(kV1Closed)));
  if (!generation) return vesk_core::Err(E::proof_rejected(std::string(kUnknownAnchor)));
  return {};
}

Checked<Hash32> ShieldedBridge::submit_register(const std::string& wallet, const std::string& pk_shield,
                                                const std::string& pk_encrypt, u128 fee, const std::string& sig,
                                                uint64_t req_nonce, const std::optional<std::string>& pk_sqi,
                                                const std::optional<std::string>& sqi_pop) {
  SHIELDED_TRY(w, hex32(wallet, "wallet"));
  SHIELDED_TRY(ps, hex32(pk_shield, "pk_shield"));
  SHIELDED_TRY(pe, hex32(pk_encrypt, "pk_encrypt"));
  ormek_tx::RegisterShieldedAddress tx;
  tx.wallet = *w;
  tx.pk_shield = *ps;
  tx.pk_encrypt = *pe;
  if (pk_sqi) {
    // Refused below when it is no key; the replay test needs the transaction it makes.
    if (auto key = vesk_core::hex_decode(*pk_sqi); key.ok()) tx.pk_sqi = std::move(*key);
  }
  tx.fee = fee;
  // A registration the chain already applied (replayed to this node, or after a restart
  // cleared the nonces) is refused before its signature costs anything.
  SHIELDED_TRY(fresh, refuse_replay(tx));
  SHIELDED_TRY(room, queue_has_room(false));
  SHIELDED_TRY(signed_ok, verify_wallet_sig(*w, register_message(wallet, pk_shield, pk_encrypt, fee, req_nonce, pk_sqi), sig));
  if (pk_sqi) {
    SHIELDED_TRY(pop_ok, check_sqi_pop(wallet, pk_sqi, sqi_pop));
  }
  SHIELDED_TRY(previous, take_nonce(*w, req_nonce));
  SHIELDED_TRY(id, enqueue_other(std::move(tx), *w, req_nonce, *previous));
  fire_relay_hook(*id, ormek_tx::RegisterRequest{wallet, pk_shield, pk_encrypt, fee, sig, pk_sqi, sqi_pop, req_nonce});
  return *id;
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
  ormek_tx::Shield tx;
  tx.from = *f;
  tx.amount = amount;
  tx.cm = *c;
  tx.fee = fee;
  tx.note_ciphertext = note_ciphertext;
  SHIELDED_TRY(fresh, refuse_replay(tx));
  SHIELDED_TRY(room, queue_has_room(false));
  SHIELDED_TRY(signed_ok, verify_wallet_sig(*f, deposit_message(from, amount, cm, fee, req_nonce), sig));
  SHIELDED_TRY(previous, take_nonce(*f, req_nonce));
  SHIELDED_TRY(id, enqueue_other(std::move(tx), *f, req_nonce, *previous));
  fire_relay_hook(*id, ormek_tx::ShieldRequest{from, amount, cm, fee, sig, req_nonce, note_ciphertext, blinding, pk_shield});
  return *id;
}

auto ShieldedBridge::prepare_shielded_send(const std::string& anchor, const std::string& nullifier,
                                           const std::vector<std::string>& extra_nullifiers,
                                           const std::vector<std::string>& cm_outs, u128 fee,
                                           std::vector<uint8_t> proof,
                                           const std::vector<std::optional<std::string>>& note_ciphertexts)
    -> Checked<PreparedSend> {
  if (fee != kSendFee) return vesk_core::Err(E::wrong_fee(kSendFee, fee));
  SHIELDED_TRY(a, hex32(anchor, "anchor"));
  SHIELDED_TRY(n, hex32(nullifier, "nullifier"));
  // No circuit takes more inputs than the widest; a longer list (a body may carry
  // hundreds of thousands) is refused before the duplicate check, which is quadratic.
  if (extra_nullifiers.size() >= kMaxSpendInputs) {
    auto e = ormek_shield::note_v1::WireVerifyError::of(ormek_shield::note_v1::WireVerifyError::Kind::NoCircuit);
    e.inputs = 1 + extra_nullifiers.size();
    return vesk_core::Err(E::proof_rejected(e.message()));
  }
  std::vector<Bytes32> inputs{*n};
  for (const auto& text : extra_nullifiers) {
    SHIELDED_TRY(x, hex32(text, "extra_nullifier"));
    if (std::find(inputs.begin(), inputs.end(), *x) != inputs.end())
      return vesk_core::Err(E::of(E::Kind::DuplicateNullifier));
    inputs.push_back(*x);
  }
  SHIELDED_TRY(outs, decode_outs(cm_outs));
  SHIELDED_TRY(envelopes_ok, check_output_envelopes(kOutputCount, note_ciphertexts));
  SHIELDED_TRY(room, queue_has_room(true));
  // Refusals that need no id come first: hashing the whole send (proof and envelopes) is
  // the dearest step before the proof. The reservation below checks the inputs again, so
  // a spend queued in between is still refused.
  for (const auto& input : inputs) {
    SHIELDED_TRY(unqueued, reject_if_queued(input));
  }
  SHIELDED_TRY(known, precheck_anchor_generation(*a));
  ormek_tx::ShieldedSend tx;
  tx.anchor = *a;
  tx.nullifier = *n;
  tx.extra_nullifiers.assign(inputs.begin() + 1, inputs.end());
  tx.cm_outs = *outs;
  tx.fee = kSendFee;
  tx.proof = std::move(proof);
  tx.note_ciphertexts = note_ciphertexts;
  PreparedSend out{Hash32{}, ormek_tx::OrmekTx(std::move(tx)), *a, std::move(inputs), std::move(*outs)};
  out.id = ormek_tx::OrmekTx::hash(out.queued);
  // Every input is held in flight from here on, so two spends of one note never both
  // pass; the hold is let go if this one is refused.
  SHIELDED_TRY(held, reserve_in_flight(out.id, out.inputs));
  return out;
}

std::optional<ShieldedSubmitError> ShieldedBridge::check_send_proof(const PreparedSend& p) const {
  namespace v1 = ormek_shield::note_v1;
  const auto& send = *p.queued.as<ormek_tx::ShieldedSend>();
  const auto verdict = v1::verify_spend_wire_v7(p.anchor, p.inputs, kSendFee, p.outs, send.proof, std::nullopt);
  if (!verdict.ok()) return E::proof_rejected(verdict.error().message());
  return std::nullopt;
}

void ShieldedBridge::abandon_shielded_send(const PreparedSend& p) { release_in_flight(p.id, p.inputs); }

Checked<Hash32> ShieldedBridge::finish_shielded_send(PreparedSend p, std::optional<ShieldedSubmitError> proof_refusal,
                                                     const std::string& anchor, const std::string& nullifier,
                                                     const std::vector<std::string>& extra_nullifiers,
                                                     const std::vector<std::string>& cm_outs,
                                                     const std::vector<std::optional<std::string>>& note_ciphertexts) {
  if (proof_refusal) {
    release_in_flight(p.id, p.inputs);
    return vesk_core::Err(std::move(*proof_refusal));
  }
  const Hash32 id = p.id;
  std::string proof_hex = vesk_core::hex_encode(p.queued.as<ormek_tx::ShieldedSend>()->proof);
  if (auto put = insert_pending(id, Pending{now(), std::move(p.queued), 0, 0, false, std::nullopt}); !put.ok()) {
    release_in_flight(id, p.inputs);
    return vesk_core::Err(std::move(put).error());
  }
  emit(id, "accepted", std::nullopt);
  fire_relay_hook(id, ormek_tx::ShieldedSendRequest{anchor, nullifier, extra_nullifiers, cm_outs, kSendFee,
                                                    std::move(proof_hex), note_ciphertexts});
  return id;
}

Checked<Hash32> ShieldedBridge::submit_shielded_send(const std::string& anchor, const std::string& nullifier,
                                                     const std::vector<std::string>& extra_nullifiers,
                                                     const std::vector<std::string>& cm_outs, u128 fee,
                                                     std::vector<uint8_t> proof,
                                                     const std::vector<std::optional<std::string>>& note_ciphertexts) {
  SHIELDED_TRY(prepared, prepare_shielded_send(anchor, nullifier, extra_nullifiers, cm_outs, fee, std::move(proof),
                                               note_ciphertexts));
  auto refusal = check_send_proof(*prepared);
  return finish_shielded_send(std::move(*prepared), std::move(refusal), anchor, nullifier, extra_nullifiers, cm_outs,
                              note_ciphertexts);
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
  SHIELDED_TRY(room, queue_has_room(true));
  ormek_tx::Unshield tx;
  tx.to = *t;
  tx.amount = amount;
  tx.anchor = *a;
  tx.nullifier = *n;
  tx.cm_outs = *outs;
  tx.proof = std::move(proof);
  tx.fee = fee;
  tx.note_ciphertexts = note_ciphertexts;
  ormek_tx::OrmekTx queued(std::move(tx));
  const Hash32 id = ormek_tx::OrmekTx::hash(queued);
  const Bytes32 inputs[] = {*n};
  SHIELDED_TRY(held, reserve_in_flight(id, inputs));
  // The window counts the amount that leaves the pool; the fee is paid by no one, so it
  // cannot fill a capped node's window.
  auto refuse = [&](ShieldedSubmitError e) -> Checked<Hash32> {
    release_in_flight(id, inputs);
    return vesk_core::Err(std::move(e));
  };
  {
    std::lock_guard lock(window_mu_);
    if (auto fits = window_.check(amount); !fits.ok()) return refuse(std::move(fits).error());
  }
  const auto& unshield = *queued.as<ormek_tx::Unshield>();
  if (auto proof_ok = precheck_proof_multi(*a, inputs, amount, *outs, unshield.proof, *t); !proof_ok.ok())
    return refuse(std::move(proof_ok).error());
  std::optional<UnshieldWindow::Entry> charge;
  std::optional<WindowWrite> write;
  {
    std::lock_guard lock(window_mu_);
    auto taken = window_.reserve(amount);
    if (!taken.ok()) return refuse(std::move(taken).error());
    write = std::move(*taken);
    if (window_.cap()) charge = window_.entries().back();
  }
  write->commit();  // the file's fsync, outside the window's lock
  std::string proof_hex = vesk_core::hex_encode(unshield.proof);
  if (auto put = insert_pending(id, Pending{now(), std::move(queued), 0, 0, false, charge}); !put.ok()) {
    if (charge) give_back_charges(std::span(&*charge, 1));
    return refuse(std::move(put).error());
  }
  emit(id, "accepted", std::nullopt);
  fire_relay_hook(id, ormek_tx::UnshieldRequest{to, amount, anchor, nullifier, cm_outs, std::move(proof_hex), fee,
                                                note_ciphertexts});
  return id;
}

#undef SHIELDED_TRY

}  // namespace ormek_api::shielded
