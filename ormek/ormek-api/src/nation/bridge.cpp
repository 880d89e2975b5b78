// The nation queue: canonical texts, the value parser, the submit operations and the
// producer's hand-over.
#include <fmt/format.h>

#include <algorithm>

#include "ormek_api/envelope.hpp"
#include "ormek_api/nation.hpp"
#include "ormek_oracle/oracle.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_vm/talus_cover.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_api::nation {

namespace sr = signed_requests;
namespace talus = ormek_vm::contracts::talus_cover;

// The switch names each value without a default, so the empty text after it is reached only by a
// value outside those cases. The bad-signature and stale-nonce texts are constants taken from
// signed_requests.
std::string_view error_text(NationError e) {
  switch (e) {
    case NationError::BadAddress: return "address must be a 64-hex wallet";
    case NationError::BadCprHash: return "cpr_hash must be 64 hex chars and non-zero";
    case NationError::BadSignatureHex: return sr::kBadSigText;
    case NationError::SignatureMismatch: return "signature does not match the signing wallet";
    case NationError::StaleNonce: return sr::kStaleNonceText;
  }
  return "";
}

const Hash32& talus_intended_owner() { return ormek_state::GENESIS_MASTER_WALLET; }

// Writes the exact decimal of a signed value. Negating v itself would overflow at -2^127, so the
// subtraction runs on unsigned values, where wrapping is defined: for -5, u128(v) is 2^128 - 5,
// and zero minus that is 5, giving "-5".
std::string signed_dec(i128 v) {
  if (v >= 0) return sr::dec(u128(v));
  // The magnitude of a negative value, the minimum's included, as an unsigned value.
  return "-" + sr::dec(u128(0) - u128(v));
}

// Reads one optional sign and then decimal digits only: an empty text, a lone sign, a space or a
// decimal point gives nullopt. Leading zeros and "+" are accepted but do not survive, because
// gauge_push_message writes the value back through signed_dec: "+007" is signed as "7".
std::optional<i128> parse_value_e6(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The negative side reaches one further than the positive: a magnitude of 2^127 is allowed after
  // a minus sign, 2^127 - 1 otherwise.
  const u128 limit = negative ? u128(1) << 127 : (u128(1) << 127) - 1;
  u128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = unsigned(c - '0');
    // Tests v * 10 + d against the limit before computing it, so nothing overflows. The positive
    // limit ends in 27 and the negative one in 28: with all earlier digits at the limit, a last
    // digit 8 is refused for a positive value and accepted for a negative one.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // For the minimum, v is 2^127, and zero minus it is again 2^127 as unsigned, which converts to
  // -2^127. Negating after the conversion would overflow there.
  if (negative) return i128(u128(0) - v);
  return i128(v);
}

// The exact text the wallet signs. The address goes in as the client sent it, not re-encoded from
// the decoded hash, so the letter case of its hex is part of what is signed. Changing the label,
// the fields or their order here makes signatures over the former text fail.
std::string claim_message(std::string_view wallet, u128 fee, uint64_t req_nonce) {
  sr::Message m("welfare_claim");
  m.text(wallet).num(fee);
  return std::move(m).finish(req_nonce);
}

std::string attest_message(std::string_view authority, std::string_view citizen, std::string_view cpr_hash, u128 fee,
                           uint64_t req_nonce) {
  sr::Message m("citizen_attest");
  m.text(authority).text(citizen).text(cpr_hash).num(fee);
  return std::move(m).finish(req_nonce);
}

// The feed enters by name, while the transaction carries its id. The value enters in signed_dec
// form, so a client that sends "+5" must sign "5".
std::string gauge_push_message(std::string_view authority, std::string_view feed, i128 value_e6, uint32_t reading_date,
                               std::string_view attest_blake3, u128 fee, uint64_t req_nonce) {
  sr::Message m("gauge_push");
  m.text(authority).text(feed).text(signed_dec(value_e6)).num(reading_date).text(attest_blake3).num(fee);
  return std::move(m).finish(req_nonce);
}

// Covers the call's arguments as the hex of TalusCall::encode, the same encoding talus_call_tx
// puts in the transaction, so the signed calldata and the queued calldata agree.
std::string talus_call_message(std::string_view caller, const TalusCall& call, u128 fee, uint64_t req_nonce) {
  const std::vector<uint8_t> calldata = TalusCall::encode(call);
  sr::Message m("talus_call");
  m.text(caller).text(call.method_name()).text(vesk_core::hex_encode(calldata)).num(fee);
  return std::move(m).finish(req_nonce);
}

std::string oracle_push_message(std::string_view authority, u128 price_usd_e8, u128 fee, uint64_t req_nonce) {
  sr::Message m("oracle_push");
  m.text(authority).num(price_usd_e8).num(fee);
  return std::move(m).finish(req_nonce);
}

std::string oracle_delegate_message(std::string_view authority, std::string_view feeder, u128 fee, uint64_t req_nonce) {
  sr::Message m("oracle_delegate");
  m.text(authority).text(feeder).num(fee);
  return std::move(m).finish(req_nonce);
}

// Used both for the route's dry run and for the submission, so the transaction that is tried is
// built the same way as the one that is queued. Selector and calldata must come from the same
// call.
ormek_tx::OrmekTx talus_call_tx(const Hash32& caller, const TalusCall& call, u128 fee) {
  ormek_tx::ContractCall c;
  c.from = caller;
  c.contract = talus::TALUS_CONTRACT_ID;
  c.method = TalusCall::selector(call);
  c.calldata = TalusCall::encode(call);
  c.gas_limit = 0;
  c.fee = fee;
  return ormek_tx::OrmekTx(std::move(c));
}

// Prints the entry's id, not the queue key, which is left unnamed. The age is cut to one decimal:
// 3 attempts over 12.34 s read "after 3 attempts / 12.3s".
std::string QueuePolicy::gave_up_line(const pending::Entry<Extra>& e, double age_s, const Hash32& /*key*/) {
  return fmt::format(
      "\u2717 nation tx gave up after {} attempts / {:.1f}s (likely refused at apply \u2014 not a citizen, cooldown, or "
      "treasury underfunded) hash={}\n",
      e.attempts, age_s, hex_lower(e.id));
}

NationBridge::NationBridge(Queue::Now now, std::FILE* err, size_t nonce_wallets)
    : queue_(std::move(now), err), nonces_(nonce_wallets) {}

// Returns kAccepted or a NationError cast to a byte. The signature is checked before the nonce is
// recorded, so a request the wallet did not sign cannot use up one of its nonces.
uint8_t NationBridge::verify_and_watermark(const Hash32& wallet, std::string_view message, std::string_view sig,
                                           uint64_t req_nonce) {
  switch (sr::verify_sig(wallet, message, sig)) {
    case sr::SigCheck::BadSig: return uint8_t(NationError::BadSignatureHex);
    case sr::SigCheck::SigMismatch: return uint8_t(NationError::SignatureMismatch);
    case sr::SigCheck::Ok: break;
  }
  return nonces_.check_and_record(wallet, req_nonce) ? kAccepted : uint8_t(NationError::StaleNonce);
}

namespace {

// Two kinds of refusal: code carries the enum value with its fixed text, text carries only words,
// for outcomes that have no NationError.
Refusal code(NationError e) { return Refusal{e, std::string(error_text(e))}; }
Refusal text(std::string t) { return Refusal{std::nullopt, std::move(t)}; }

}  // namespace

// The common tail of the submit operations; on success it gives the transaction's id. The caller
// must build message and tx from the same fields, as nothing here compares them: the signature
// covers only the message, while the queue takes only the tx.
Submitted NationBridge::finish(const Hash32& signer, const std::string& message, std::string_view sig,
                               uint64_t req_nonce, ormek_tx::OrmekTx tx, const ormek_state::OrmekState* applied) {
  // The bounds first: a full queue costs no signature check.
  if (queue_.admit(signer) == pending::Admission::Full) return vesk_core::Err(text(pending::full_text(kQueueName)));
  switch (sr::verify_sig(signer, message, sig)) {
    case sr::SigCheck::BadSig: return vesk_core::Err(code(NationError::BadSignatureHex));
    case sr::SigCheck::SigMismatch: return vesk_core::Err(code(NationError::SignatureMismatch));
    case sr::SigCheck::Ok: break;
  }
  // The key comes from the signed message, not from the transaction, so sending the same message
  // again gives the same key and is found here once it has landed.
  const Hash32 key = sr::request_key(message);
  // A request that already landed keeps its nonce unused: the client learns where it went.
  if (applied)
    if (auto h = pending::key_applied_at(*applied, key))
      return vesk_core::Err(text(fmt::format("already applied at height {}", *h)));
  // Runs after the refusals above, so a full queue, a bad signature or an already applied request
  // leaves the nonce unrecorded.
  if (!nonces_.check_and_record(signer, req_nonce)) return vesk_core::Err(code(NationError::StaleNonce));
  // The hash must be taken before tx is moved into the queue below.
  const Hash32 id = ormek_tx::OrmekTx::hash(tx);
  // The earlier admit call was only a first look; the queue can have filled since then, so the
  // answer of the insertion itself decides.
  if (queue_.queue(key, std::move(tx), signer) == pending::Admission::Full)
    return vesk_core::Err(text(pending::full_text(kQueueName)));
  return id;
}

// The decoded wallet serves as signer and as the transaction's sender, the text form goes into the
// message. A malformed address is refused before the queue is asked.
Submitted NationBridge::submit_claim(std::string_view wallet, u128 fee, std::string_view sig, uint64_t req_nonce,
                                     const ormek_state::OrmekState* applied) {
  auto w = hex32(wallet);
  if (!w) return vesk_core::Err(code(NationError::BadAddress));
  return finish(*w, claim_message(wallet, fee, req_nonce), sig, req_nonce, ormek_tx::WelfareClaim{*w, fee}, applied);
}

Submitted NationBridge::submit_attest(std::string_view authority, std::string_view citizen, std::string_view cpr_hash,
                                      u128 fee, std::string_view sig, uint64_t req_nonce,
                                      const ormek_state::OrmekState* applied) {
  auto a = hex32(authority);
  if (!a) return vesk_core::Err(code(NationError::BadAddress));
  auto c = hex32(citizen);
  if (!c) return vesk_core::Err(code(NationError::BadAddress));
  auto cpr = hex32(cpr_hash);
  // An all-zero hash is refused as well as an unreadable one, with the same error.
  if (!cpr || *cpr == Hash32{}) return vesk_core::Err(code(NationError::BadCprHash));
  return finish(*a, attest_message(authority, citizen, cpr_hash, fee, req_nonce), sig, req_nonce,
                ormek_tx::CitizenAttest{*a, *c, *cpr, fee}, applied);
}

// The feed name is not checked against the known feeds here; gauge_push_wallet does that before
// calling.
Submitted NationBridge::submit_gauge_push(std::string_view authority, std::string_view feed, i128 value_e6,
                                          uint32_t reading_date, std::string_view attest_blake3, u128 fee,
                                          std::string_view sig, uint64_t req_nonce,
                                          const ormek_state::OrmekState* applied) {
  auto a = hex32(authority);
  if (!a) return vesk_core::Err(code(NationError::BadAddress));
  auto att = hex32(attest_blake3);
  if (!att) return vesk_core::Err(code(NationError::BadAddress));
  return finish(*a, gauge_push_message(authority, feed, value_e6, reading_date, attest_blake3, fee, req_nonce), sig,
                req_nonce,
                ormek_tx::GaugePush{*a, ormek_oracle::feed_id(feed), value_e6, reading_date, *att, fee}, applied);
}

Submitted NationBridge::submit_talus_call(std::string_view caller, const TalusCall& call, u128 fee,
                                          std::string_view sig, uint64_t req_nonce,
                                          const ormek_state::OrmekState* applied) {
  auto c = hex32(caller);
  if (!c) return vesk_core::Err(code(NationError::BadAddress));
  return finish(*c, talus_call_message(caller, call, fee, req_nonce), sig, req_nonce, talus_call_tx(*c, call, fee),
                applied);
}

Submitted NationBridge::submit_oracle_push(std::string_view authority, u128 price_usd_e8, u128 fee,
                                           std::string_view sig, uint64_t req_nonce,
                                           const ormek_state::OrmekState* applied) {
  auto a = hex32(authority);
  if (!a) return vesk_core::Err(code(NationError::BadAddress));
  return finish(*a, oracle_push_message(authority, price_usd_e8, fee, req_nonce), sig, req_nonce,
                ormek_tx::OraclePush{*a, price_usd_e8, fee}, applied);
}

// Only the authority signs. The feeder is merely named, but its address must decode too.
Submitted NationBridge::submit_oracle_delegate(std::string_view authority, std::string_view feeder, u128 fee,
                                               std::string_view sig, uint64_t req_nonce,
                                               const ormek_state::OrmekState* applied) {
  auto a = hex32(authority);
  if (!a) return vesk_core::Err(code(NationError::BadAddress));
  auto f = hex32(feeder);
  if (!f) return vesk_core::Err(code(NationError::BadAddress));
  return finish(*a, oracle_delegate_message(authority, feeder, fee, req_nonce), sig, req_nonce,
                ormek_tx::OracleDelegate{*a, *f, fee}, applied);
}

std::vector<pending::Handed> NationBridge::snapshot_for_mint(const ormek_state::OrmekState& frontier,
                                                             const ormek_state::OrmekState& applied) {
  return queue_.snapshot_for_mint(frontier, applied);
}

void NationBridge::confirm_applied(std::span<const Hash32> keys) { queue_.confirm_applied(keys); }

size_t NationBridge::pending_len() const { return queue_.pending_len(); }

}  // namespace ormek_api::nation
