// The stablecoin queue: checks in a fixed order, then the transaction under its request key.
#include "ormek_api/usds.hpp"

#include <fmt/format.h>

#include "ormek_api/envelope.hpp"

namespace ormek_api::usds {

namespace sr = signed_requests;
using Kind = UsdsSubmitError::Kind;

std::string UsdsSubmitError::message() const {
  switch (kind) {
    case Kind::BadFrom: return "from must be a 64-hex address";
    case Kind::BadTo: return "to must be a 64-hex address";
    case Kind::ZeroAmount: return "amount must be > 0";
    case Kind::BadSig: return std::string(sr::kBadSigText);
    case Kind::SigMismatch: return std::string(sr::kMismatchSending);
    case Kind::StaleNonce: return std::string(sr::kStaleNonceText);
    case Kind::QueueFull: return pending::full_text(QueuePolicy::kName);
    case Kind::AlreadyApplied: return "already applied at height " + std::to_string(height);
  }
  return {};
}

vesk_core::Result<void, UsdsSubmitError> verify_sig(const Hash32& wallet, std::string_view message,
                                                    std::string_view sig) {
  switch (sr::verify_sig(wallet, message, sig)) {
    case sr::SigCheck::Ok: return {};
    case sr::SigCheck::BadSig: return vesk_core::Err(UsdsSubmitError::of(Kind::BadSig));
    case sr::SigCheck::SigMismatch: break;
  }
  return vesk_core::Err(UsdsSubmitError::of(Kind::SigMismatch));
}

vesk_core::Result<void, UsdsSubmitError> check_nonce(sr::NonceMap& nonces, const Hash32& wallet, uint64_t req_nonce) {
  if (nonces.check_and_record(wallet, req_nonce)) return {};
  return vesk_core::Err(UsdsSubmitError::of(Kind::StaleNonce));
}

std::string mint_message(std::string_view from, u128 ormek_amount, uint64_t req_nonce) {
  sr::Message m("usds_mint");
  m.text(from).num(ormek_amount);
  return std::move(m).finish(req_nonce);
}
std::string redeem_message(std::string_view from, u128 usds_amount, uint64_t req_nonce) {
  sr::Message m("usds_redeem");
  m.text(from).num(usds_amount);
  return std::move(m).finish(req_nonce);
}
std::string transfer_message(std::string_view from, std::string_view to, u128 amount, uint64_t req_nonce) {
  sr::Message m("usds_transfer");
  m.text(from).text(to).num(amount);
  return std::move(m).finish(req_nonce);
}

std::string QueuePolicy::gave_up_line(const pending::Entry<Extra>& e, double age_s, const Hash32& /*key*/) {
  return fmt::format("\u2717 usds action gave up after {} attempts / {:.1f}s (still not landed) hash={}\n", e.attempts,
                     age_s, hex_lower(e.id));
}

UsdsBridge::UsdsBridge(Now now, std::FILE* err) : queue_(std::move(now), err) {}

vesk_core::Result<Hash32, UsdsSubmitError> UsdsBridge::submit(const Hash32& from, const std::string& message,
                                                              std::string_view sig, uint64_t req_nonce,
                                                              ormek_tx::OrmekTx tx,
                                                              const ormek_state::OrmekState* applied) {
  // Room first: a full queue costs no signature check.
  if (queue_.admit(from) == pending::Admission::Full) return vesk_core::Err(UsdsSubmitError::of(Kind::QueueFull));
  if (auto v = verify_sig(from, message, sig); !v.ok()) return vesk_core::Err(v.error());
  const Hash32 key = sr::request_key(message);
  // A request that already landed is refused without taking its nonce.
  if (applied)
    if (auto h = pending::key_applied_at(*applied, key)) return vesk_core::Err(UsdsSubmitError::of(Kind::AlreadyApplied, *h));
  if (auto n = check_nonce(nonces_, from, req_nonce); !n.ok()) return vesk_core::Err(n.error());
  const Hash32 id = ormek_tx::OrmekTx::hash(tx);
  // The bounds were met at admission; a race that filled the queue since refuses here
  // (the nonce stays taken, as for any refusal after the nonce check).
  if (queue_.queue(key, std::move(tx), from) == pending::Admission::Full)
    return vesk_core::Err(UsdsSubmitError::of(Kind::QueueFull));
  return id;
}

vesk_core::Result<Hash32, UsdsSubmitError> UsdsBridge::submit_mint(std::string_view from, u128 ormek_amount,
                                                                   std::string_view sig, uint64_t req_nonce,
                                                                   const ormek_state::OrmekState* applied) {
  auto wallet = hex32(from);
  if (!wallet) return vesk_core::Err(UsdsSubmitError::of(Kind::BadFrom));
  if (ormek_amount == 0) return vesk_core::Err(UsdsSubmitError::of(Kind::ZeroAmount));
  ormek_tx::UsdsMint m;
  m.from = *wallet;
  m.ormek_amount = ormek_amount;
  return submit(*wallet, mint_message(from, ormek_amount, req_nonce), sig, req_nonce, ormek_tx::OrmekTx{m}, applied);
}

vesk_core::Result<Hash32, UsdsSubmitError> UsdsBridge::submit_redeem(std::string_view from, u128 usds_amount,
                                                                     std::string_view sig, uint64_t req_nonce,
                                                                     const ormek_state::OrmekState* applied) {
  auto wallet = hex32(from);
  if (!wallet) return vesk_core::Err(UsdsSubmitError::of(Kind::BadFrom));
  if (usds_amount == 0) return vesk_core::Err(UsdsSubmitError::of(Kind::ZeroAmount));
  ormek_tx::UsdsRedeem r;
  r.from = *wallet;
  r.usds_amount = usds_amount;
  return submit(*wallet, redeem_message(from, usds_amount, req_nonce), sig, req_nonce, ormek_tx::OrmekTx{r}, applied);
}

vesk_core::Result<Hash32, UsdsSubmitError> UsdsBridge::submit_transfer(std::string_view from, std::string_view to,
                                                                       u128 amount, std::string_view sig,
                                                                       uint64_t req_nonce,
                                                                       const ormek_state::OrmekState* applied) {
  auto wallet = hex32(from);
  if (!wallet) return vesk_core::Err(UsdsSubmitError::of(Kind::BadFrom));
  auto dest = hex32(to);
  if (!dest) return vesk_core::Err(UsdsSubmitError::of(Kind::BadTo));
  if (amount == 0) return vesk_core::Err(UsdsSubmitError::of(Kind::ZeroAmount));
  ormek_tx::Send s;
  s.from = *wallet;
  s.to = *dest;
  s.amount = amount;
  s.token = USDS_TOKEN_ID;
  return submit(*wallet, transfer_message(from, to, amount, req_nonce), sig, req_nonce, ormek_tx::OrmekTx{s}, applied);
}

}  // namespace ormek_api::usds
