// The exchange queue's checks, texts and hand-over line.
#include "ormek_api/dex.hpp"

#include <fmt/format.h>

#include "ormek_api/envelope.hpp"
#include "ormek_state/roots.hpp"

namespace ormek_api::dex {

namespace sr = signed_requests;

// height is used by AlreadyApplied alone. The switch has no default, so a kind outside the listed
// ones falls through to the last line.
std::string DexSubmitError::message() const {
  switch (kind) {
    case BadFrom: return "from must be a 64-hex address";
    case BadPool: return "pool must be a 64-hex pool id";
    case BadToken: return "token must be a 64-hex token id";
    case BadDir: return "dir must be \"AtoB\" or \"BtoA\"";
    case ZeroAmount: return "amount must be > 0";
    case FeeTooHigh: return "fee_bps must be <= 10000 (100%)";
    case QueueFull: return pending::full_text(kQueueName);
    case BadSig: return std::string(sr::kBadSigText);
    case SigMismatch: return std::string(sr::kMismatchSending);
    case AlreadyApplied: return fmt::format("already applied at height {}", height);
    case StaleNonce: return std::string(sr::kStaleNonceText);
  }
  return "unknown exchange refusal";
}

// Turns the shared signature check into this queue's refusals. SigMismatch leaves the switch, so
// the final return also covers a result that is not listed: nothing but Ok passes.
Submitted<void> verify_sig(const Hash32& wallet, std::string_view message, std::string_view sig) {
  switch (sr::verify_sig(wallet, message, sig)) {
    case sr::SigCheck::Ok: return {};
    case sr::SigCheck::BadSig: return vesk_core::Err(DexSubmitError(DexSubmitError::BadSig));
    case sr::SigCheck::SigMismatch: break;
  }
  return vesk_core::Err(DexSubmitError(DexSubmitError::SigMismatch));
}

// Checking and recording are one call, so this is no mere query: run it only once the request has
// passed the checks that must not spend a nonce.
Submitted<void> check_nonce(sr::NonceMap& nonces, const Hash32& wallet, uint64_t req_nonce) {
  if (nonces.check_and_record(wallet, req_nonce)) return {};
  return vesk_core::Err(DexSubmitError(DexSubmitError::StaleNonce));
}

// The exact text the wallet signs. Field order and number form are part of it: a change here makes
// signatures over the old text fail and also changes the request key. The strings go in as the
// client sent them, not rebuilt from the parsed ids.
std::string swap_text(std::string_view from, std::string_view pool, std::string_view dir, u128 amount_in,
                      u128 min_out, uint64_t req_nonce) {
  return sr::Message("swap").text(from).text(pool).text(dir).num(amount_in).num(min_out).finish(req_nonce);
}

// Token order and fee_bps are signed too, so the amounts stay tied to their tokens and the pool
// cannot be changed without a new signature.
std::string lp_deposit_text(std::string_view from, std::string_view token_a, std::string_view token_b, u128 amt_a,
                            u128 amt_b, uint16_t fee_bps, uint64_t req_nonce) {
  return sr::Message("lp_deposit")
      .text(from)
      .text(token_a)
      .text(token_b)
      .num(amt_a)
      .num(amt_b)
      .num(fee_bps)
      .finish(req_nonce);
}

std::string lp_withdraw_text(std::string_view from, std::string_view pool, u128 shares, uint64_t req_nonce) {
  return sr::Message("lp_withdraw").text(from).text(pool).num(shares).finish(req_nonce);
}

// The hash shown is the entry's transaction id. An age of 12.34 prints as "12.3s"; the unnamed
// last argument is not printed.
std::string Policy::gave_up_line(const pending::Entry<Extra>& e, double age_s, const Hash32&) {
  return fmt::format("\u2717 dex action gave up after {} attempts / {:.1f}s (still not landed) hash={}\n", e.attempts,
                     age_s, hex_lower(e.id));
}

DexBridge::DexBridge(Queue::Now now, std::FILE* err) : queue_(std::move(now), err) {}

// The common end of the three submits, which hand over fields already checked. The order matters:
// room, signature, already applied, nonce, queue. With a null ledger the applied check is skipped
// and the rest still runs. The id returned means queued, not landed.
Submitted<Hash32> DexBridge::finish(const Hash32& wallet, const std::string& text, std::string_view sig,
                                    uint64_t req_nonce, const ormek_state::OrmekState* ledger, ormek_tx::OrmekTx tx) {
  // Room first: a full queue costs no signature check.
  if (queue_.admit(wallet) != pending::Admission::Ok) return vesk_core::Err(DexSubmitError(DexSubmitError::QueueFull));
  // Ahead of the nonce step, so a request the wallet did not sign cannot use up one of its nonces.
  if (auto v = verify_sig(wallet, text, sig); !v.ok()) return vesk_core::Err(v.error());
  // Taken from the signed text, nonce included, so resending the same request gives the same key
  // and can be found in the ledger.
  const Hash32 key = sr::request_key(text);
  // A request that landed keeps its nonce unused: the wallet's sequence is not spent on it.
  if (ledger)
    if (auto h = pending::key_applied_at(*ledger, key))
      return vesk_core::Err(DexSubmitError(DexSubmitError::AlreadyApplied, *h));
  if (auto n = check_nonce(nonces_, wallet, req_nonce); !n.ok()) return vesk_core::Err(n.error());
  // Hashed before the call below moves tx away; it must not be read after that.
  const Hash32 id = ormek_tx::OrmekTx::hash(tx);
  // Full only when other submissions filled the last room since the admission.
  if (queue_.queue(key, std::move(tx), wallet) != pending::Admission::Ok)
    return vesk_core::Err(DexSubmitError(DexSubmitError::QueueFull));
  return id;
}

// The caller must pass the in_token that fits dir, token_a for "AtoB" and token_b for "BtoA", as
// swap_handler does; only the spelling of dir is checked here. The first failed check is the one
// answered: a bad from with a zero amount gives BadFrom.
Submitted<Hash32> DexBridge::submit_swap(std::string_view from, std::string_view pool, std::string_view dir,
                                         const Hash32& in_token, u128 amount_in, u128 min_out, std::string_view sig,
                                         uint64_t req_nonce, const ormek_state::OrmekState* ledger) {
  const auto wallet = hex32(from);
  if (!wallet) return vesk_core::Err(DexSubmitError(DexSubmitError::BadFrom));
  const auto pool_id = hex32(pool);
  if (!pool_id) return vesk_core::Err(DexSubmitError(DexSubmitError::BadPool));
  if (dir != "AtoB" && dir != "BtoA") return vesk_core::Err(DexSubmitError(DexSubmitError::BadDir));
  // Only the input must be above zero; a min_out of 0 is accepted.
  if (amount_in == 0) return vesk_core::Err(DexSubmitError(DexSubmitError::ZeroAmount));
  ormek_tx::Swap s;
  s.from = *wallet;
  s.pool = *pool_id;
  s.in_token = in_token;
  s.in_amt = amount_in;
  s.min_out = min_out;
  // The fee is fixed here and is not part of the signed text.
  s.fee = 0;
  return finish(*wallet, swap_text(from, pool, dir, amount_in, min_out, req_nonce), sig, req_nonce, ledger,
                ormek_tx::OrmekTx{std::move(s)});
}

// Returns the transaction id together with the pool id, which the client did not send.
Submitted<std::pair<Hash32, Hash32>> DexBridge::submit_lp_deposit(std::string_view from, std::string_view token_a,
                                                                  std::string_view token_b, u128 amt_a, u128 amt_b,
                                                                  uint16_t fee_bps, std::string_view sig,
                                                                  uint64_t req_nonce,
                                                                  const ormek_state::OrmekState* ledger) {
  const auto wallet = hex32(from);
  if (!wallet) return vesk_core::Err(DexSubmitError(DexSubmitError::BadFrom));
  const auto a = hex32(token_a);
  if (!a) return vesk_core::Err(DexSubmitError(DexSubmitError::BadToken));
  const auto b = hex32(token_b);
  if (!b) return vesk_core::Err(DexSubmitError(DexSubmitError::BadToken));
  // Both sides must be above zero: 5 of one token and 0 of the other is refused.
  if (amt_a == 0 || amt_b == 0) return vesk_core::Err(DexSubmitError(DexSubmitError::ZeroAmount));
  // 10000 itself passes, 10001 does not.
  if (fee_bps > 10000) return vesk_core::Err(DexSubmitError(DexSubmitError::FeeTooHigh));
  // Computed from the two tokens and the fee instead of looked up, so a deposit can name its pool
  // without a ledger.
  const Hash32 pool = ormek_state::derive_pool_id(*a, *b, fee_bps);
  ormek_tx::LpDeposit d;
  d.from = *wallet;
  d.pool = pool;
  d.token_a = *a;
  d.token_b = *b;
  d.amt_a = amt_a;
  d.amt_b = amt_b;
  d.fee_bps = fee_bps;
  d.fee = 0;
  // The text is built from the request's own strings, not from d, so it does not matter which
  // argument is evaluated first when d is moved.
  auto id = finish(*wallet, lp_deposit_text(from, token_a, token_b, amt_a, amt_b, fee_bps, req_nonce), sig,
                   req_nonce, ledger, ormek_tx::OrmekTx{std::move(d)});
  if (!id.ok()) return vesk_core::Err(id.error());
  return std::pair{*id, pool};
}

// Follows the swap's path without a direction or token. Zero shares are refused here; the amount
// is not compared with what the wallet holds.
Submitted<Hash32> DexBridge::submit_lp_withdraw(std::string_view from, std::string_view pool, u128 shares,
                                                std::string_view sig, uint64_t req_nonce,
                                                const ormek_state::OrmekState* ledger) {
  const auto wallet = hex32(from);
  if (!wallet) return vesk_core::Err(DexSubmitError(DexSubmitError::BadFrom));
  const auto pool_id = hex32(pool);
  if (!pool_id) return vesk_core::Err(DexSubmitError(DexSubmitError::BadPool));
  if (shares == 0) return vesk_core::Err(DexSubmitError(DexSubmitError::ZeroAmount));
  ormek_tx::LpWithdraw w;
  w.from = *wallet;
  w.pool = *pool_id;
  w.shares = shares;
  w.fee = 0;
  return finish(*wallet, lp_withdraw_text(from, pool, shares, req_nonce), sig, req_nonce, ledger,
                ormek_tx::OrmekTx{std::move(w)});
}

}  // namespace ormek_api::dex
