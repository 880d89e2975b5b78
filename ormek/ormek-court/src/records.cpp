/*
 * Turns an event into the named text fields, the wallet roles and the token that a disclosure is
 * built from, and a finished record into the bytes its hash covers. std::visit picks a fill
 * overload to write the fields through a Builder, and a role_of overload to say what part a wallet
 * played. The key names must stay in step with summarize, which looks up "amount", "fee",
 * "in_amount" and "token" by spelling. record_leaf hashes the JSON from append_record_json, so a
 * change in its keys or their order gives different hashes.
 */
#include "ormek_court/records.hpp"

#include <array>

#include <ormek_oracle/oracle.hpp>
#include <vesk_blake3/blake3.hpp>
#include <vesk_codec/amount.hpp>
#include <vesk_core/hex.hpp>

#include "ormek_court/court_json.hpp"

namespace ormek_court {

namespace ev = ormek_events;

namespace {

// Codes by variant position.
constexpr std::array<uint8_t, ev::kEventKindCount> kCodes = {12, 0,  1,  2,  3,  4,  13, 14, 5,  6,  7, 8,
                                                             9,  10, 11, 15, 16, 17, 18, 19, 20, 21, 22};

std::string hex32(const ev::Bytes32& b) { return vesk_core::hex_encode(b); }
// The native token as hex text, 64 digits like the output of hex32. The kinds that use it are
// those for which event_token returns a zeroed Hash32, so the two lists must change together.
const std::string kNative(64, '0');

std::string i128_text(ev::i128 v) {
  char buf[48];
  return std::string(buf, vesk_codec::format_i128(v, buf));
}

// Fits values that are not negative: the cast to 128 bits would turn -1 into 2^128 - 1.
// GaugePushed sends its signed value through i128_text instead.
template <class N>
std::string dec(N v) {
  return u128_text(static_cast<unsigned __int128>(v));
}

// Collects the fields of one event. put does not overwrite, so a key given twice keeps its first
// value, while parties and amounts replace their whole list. The names passed to those two must
// match keys given to put; nothing here compares them.
struct Builder {
  EventFields out;
  void put(std::string_view k, std::string v) { out.fields.emplace(std::string(k), std::move(v)); }
  void parties(std::initializer_list<std::string_view> keys) { out.counterparty_keys.assign(keys); }
  void amounts(std::initializer_list<std::string_view> keys) { out.amount_keys.assign(keys); }
};

// There is no generic fill to fall back on, so an event type without its own overload does not
// compile.
void fill(Builder& b, const ev::HonorConferred& e) {
  b.put("order", std::string(ev::order_name(e.order)));
  b.put("rank", e.rank);
  b.put("recipient", hex32(e.recipient));
  b.put("citation", e.citation);
  b.put("conferred_by", hex32(e.conferred_by));
  b.parties({"recipient", "conferred_by"});
}
// The fee is listed as an amount next to the sum sent, and summarize books both under this one
// token.
void fill(Builder& b, const ev::Send& e) {
  b.put("from", hex32(e.from));
  b.put("to", hex32(e.to));
  b.put("amount", dec(e.amount));
  b.put("token", hex32(e.token));
  b.put("fee", dec(e.fee));
  b.parties({"from", "to"});
  b.amounts({"amount", "fee"});
}
void fill(Builder& b, const ev::Receive& e) {
  b.put("from", hex32(e.from));
  b.put("to", hex32(e.to));
  b.put("amount", dec(e.amount));
  b.put("token", hex32(e.token));
  b.parties({"from", "to"});
  b.amounts({"amount"});
}
// The input token is written twice: in_token keeps it beside out_token, and token is the key
// summarize groups by. A swap of 100 of one token for 40 of another therefore adds 100 to sent in
// the first token's row and nothing to the second's.
void fill(Builder& b, const ev::SwapExecuted& e) {
  b.put("pool", hex32(e.pool));
  b.put("in_token", hex32(e.in_token));
  b.put("in_amount", dec(e.in_amt));
  b.put("out_token", hex32(e.out_token));
  b.put("out_amount", dec(e.out_amt));
  b.put("slippage_bps", dec(e.slippage_bps));
  b.put("fee", dec(e.fee_paid));
  b.put("token", hex32(e.in_token));
  b.amounts({"in_amount", "out_amount", "fee"});
}
void fill(Builder& b, const ev::LpDeposited& e) {
  b.put("pool", hex32(e.pool));
  b.put("amount_a", dec(e.amt_a));
  b.put("amount_b", dec(e.amt_b));
  b.put("shares", dec(e.shares_received));
  b.amounts({"amount_a", "amount_b", "shares"});
}
void fill(Builder& b, const ev::LpWithdrawn& e) {
  b.put("pool", hex32(e.pool));
  b.put("shares", dec(e.shares_burned));
  b.put("amount_a", dec(e.amt_a));
  b.put("amount_b", dec(e.amt_b));
  b.put("fee", dec(e.fees_realized));
  b.amounts({"amount_a", "amount_b", "shares", "fee"});
}
void fill(Builder& b, const ev::UsdsMinted& e) {
  b.put("wallet", hex32(e.wallet));
  b.put("ormek_locked", dec(e.ormek_locked));
  b.put("usds_minted", dec(e.usds_minted));
  b.put("token", kNative);
  b.parties({"wallet"});
  b.amounts({"ormek_locked", "usds_minted"});
}
void fill(Builder& b, const ev::UsdsRedeemed& e) {
  b.put("wallet", hex32(e.wallet));
  b.put("usds_burned", dec(e.usds_burned));
  b.put("ormek_released", dec(e.ormek_released));
  b.put("token", kNative);
  b.parties({"wallet"});
  b.amounts({"usds_burned", "ormek_released"});
}
void fill(Builder& b, const ev::ContractCall& e) {
  b.put("contract", hex32(e.contract));
  b.put("method", vesk_core::hex_encode(e.method));
  b.put("gas_used", dec(e.gas_used));
  b.put("result_hash", hex32(e.result_hash));
}
void fill(Builder& b, const ev::ContractDeploy& e) {
  b.put("creator", hex32(e.creator));
  b.put("contract", hex32(e.contract_id));
  b.put("bytecode_hash", hex32(e.bytecode_hash));
  b.put("gas_used", dec(e.gas_used));
  b.parties({"creator"});
}
void fill(Builder& b, const ev::MintReward& e) {
  b.put("miner", hex32(e.miner));
  b.put("mined_at", dec(e.height));
  b.put("amount", dec(e.amount));
  b.put("token", kNative);
  b.parties({"miner"});
  b.amounts({"amount"});
}
void fill(Builder& b, const ev::TokenDeployed& e) {
  b.put("creator", hex32(e.creator));
  b.put("ticker", e.ticker);
  b.put("decimals", dec(e.decimals));
  b.put("initial_supply", dec(e.initial_supply));
  b.parties({"creator"});
  b.amounts({"initial_supply"});
}
void fill(Builder& b, const ev::ValidatorJoined& e) {
  b.put("validator", hex32(e.validator));
  b.put("stake", dec(e.stake));
  b.parties({"validator"});
  b.amounts({"stake"});
}
void fill(Builder& b, const ev::ValidatorLeft& e) {
  b.put("validator", hex32(e.validator));
  b.put("refunded_stake", dec(e.refunded_stake));
  b.parties({"validator"});
  b.amounts({"refunded_stake"});
}
// The fields name no wallet and no amount sent; the fee is the sole amount. The token comes from a
// hint, and event_token returns nothing for this kind.
void fill(Builder& b, const ev::ShieldedSend& e) {
  b.put("token", hex32(e.token_hint));
  b.put("fee", dec(e.fee));
  b.put("n_inputs", dec(e.n_inputs));
  b.put("n_outputs", dec(e.n_outputs));
  b.put("proof_digest", hex32(e.proof_digest));
  b.put("pool_root", hex32(e.pool_root_at_proof));
  b.amounts({"fee"});
}
// amount is the mandate's ceiling, not a sum that moved, and summarize adds it to no total.
void fill(Builder& b, const ev::MandateCreated& e) {
  b.put("mandate", e.id);
  b.put("agent", hex32(e.agent));
  b.put("amount", dec(e.max_amount));
  b.put("purpose", e.purpose);
  b.put("created_ts", dec(e.created_ts));
  b.put("expires_ts", dec(e.expires_ts));
  b.put("token", kNative);
  b.parties({"agent"});
  b.amounts({"amount"});
}
void fill(Builder& b, const ev::MandateClosed& e) {
  b.put("mandate", e.id);
  b.put("agent", hex32(e.agent));
  b.parties({"agent"});
}
void fill(Builder& b, const ev::BankProposed& e) {
  b.put("proposal", e.id);
  b.put("from", hex32(e.from));
  b.put("to", hex32(e.to));
  b.put("token", hex32(e.token));
  b.put("amount", dec(e.amount));
  b.put("proposer", hex32(e.proposer));
  b.put("created_ts", dec(e.created_ts));
  b.parties({"from", "to", "proposer"});
  b.amounts({"amount"});
}
void fill(Builder& b, const ev::BankApproved& e) {
  b.put("proposal", e.id);
  b.put("approver", hex32(e.approver));
  b.parties({"approver"});
}
void fill(Builder& b, const ev::BankExecuted& e) {
  b.put("proposal", e.id);
  b.put("from", hex32(e.from));
  b.put("to", hex32(e.to));
  b.put("token", hex32(e.token));
  b.put("amount", dec(e.amount));
  b.parties({"from", "to"});
  b.amounts({"amount"});
}
void fill(Builder& b, const ev::CitizenAttested& e) {
  b.put("authority", hex32(e.authority));
  b.put("citizen", hex32(e.citizen));
  b.parties({"authority", "citizen"});
}
void fill(Builder& b, const ev::WelfareClaimed& e) {
  b.put("citizen", hex32(e.citizen));
  b.put("amount", dec(e.amount));
  b.put("token", kNative);
  b.parties({"citizen"});
  b.amounts({"amount"});
}
void fill(Builder& b, const ev::GaugePushed& e) {
  b.put("authority", hex32(e.authority));
  b.put("feed", hex32(e.feed));
  // A feed id without a known name gives "unknown"; the feed field above still holds the id
  // itself.
  b.put("feed_name", std::string(ormek_oracle::feed_name(e.feed).value_or("unknown")));
  // Signed, so it must not pass through dec.
  b.put("value_e6", i128_text(e.value_e6));
  b.put("reading_date", dec(e.reading_date));
  b.put("attest_blake3", hex32(e.attest_blake3));
  b.parties({"authority"});
}

using Role = std::optional<std::string_view>;
// Returns the role of the first field equal to the wallet, so the order of the checks is a
// ranking. In a Send from a wallet to itself both fields match and the answer is "sender". The
// list holds pointers into the event, which must stay alive during the call.
Role first(const Hash32& w, std::initializer_list<std::pair<const ev::Bytes32*, std::string_view>> checks) {
  for (const auto& [field, role] : checks)
    if (*field == w) return role;
  return std::nullopt;
}

Role role_of(const ev::HonorConferred& e, const Hash32& w) {
  return first(w, {{&e.recipient, "honoree"}, {&e.conferred_by, "conferrer"}});
}
Role role_of(const ev::Send& e, const Hash32& w) { return first(w, {{&e.from, "sender"}, {&e.to, "recipient"}}); }
Role role_of(const ev::Receive& e, const Hash32& w) {
  return first(w, {{&e.from, "sender"}, {&e.to, "recipient"}});
}
Role role_of(const ev::UsdsMinted& e, const Hash32& w) { return first(w, {{&e.wallet, "vault-user"}}); }
Role role_of(const ev::UsdsRedeemed& e, const Hash32& w) { return first(w, {{&e.wallet, "vault-user"}}); }
Role role_of(const ev::ContractDeploy& e, const Hash32& w) { return first(w, {{&e.creator, "creator"}}); }
Role role_of(const ev::TokenDeployed& e, const Hash32& w) { return first(w, {{&e.creator, "creator"}}); }
Role role_of(const ev::MintReward& e, const Hash32& w) { return first(w, {{&e.miner, "miner"}}); }
Role role_of(const ev::ValidatorJoined& e, const Hash32& w) { return first(w, {{&e.validator, "validator"}}); }
Role role_of(const ev::ValidatorLeft& e, const Hash32& w) { return first(w, {{&e.validator, "validator"}}); }
Role role_of(const ev::MandateCreated& e, const Hash32& w) { return first(w, {{&e.agent, "agent"}}); }
Role role_of(const ev::MandateClosed& e, const Hash32& w) { return first(w, {{&e.agent, "agent"}}); }
// A wallet that is both treasury and proposer is reported as "treasury", because from is checked
// before proposer.
Role role_of(const ev::BankProposed& e, const Hash32& w) {
  return first(w, {{&e.from, "treasury"}, {&e.to, "recipient"}, {&e.proposer, "proposer"}});
}
Role role_of(const ev::BankApproved& e, const Hash32& w) { return first(w, {{&e.approver, "approver"}}); }
Role role_of(const ev::BankExecuted& e, const Hash32& w) {
  return first(w, {{&e.from, "treasury"}, {&e.to, "recipient"}});
}
Role role_of(const ev::CitizenAttested& e, const Hash32& w) {
  return first(w, {{&e.citizen, "citizen"}, {&e.authority, "authority"}});
}
Role role_of(const ev::WelfareClaimed& e, const Hash32& w) { return first(w, {{&e.citizen, "citizen"}}); }
Role role_of(const ev::GaugePushed& e, const Hash32& w) { return first(w, {{&e.authority, "authority"}}); }
// The compiler prefers an exact overload above, so this one answers for swaps, liquidity changes,
// contract calls and shielded sends. Unlike with fill, a new event type without an overload
// compiles and gives no wallet a role.
template <class T>
Role role_of(const T&, const Hash32&) {
  return std::nullopt;
}

constexpr std::string_view kRecordLabel = "ormek-court/record";
constexpr std::string_view kPseudonymLabel = "ormek-court/pseudonym";

}  // namespace

std::string u128_text(unsigned __int128 v) {
  char buf[48];
  return std::string(buf, vesk_codec::format_u128(v, buf));
}

BlockEvents BlockEvents::seal(uint64_t height, std::vector<OrmekEvent> events) {
  std::vector<Hash32> leaves;
  leaves.reserve(events.size());
  for (const auto& e : events) leaves.push_back(OrmekEvent::leaf_hash(e));
  BlockEvents b;
  b.root = merkle::root(leaves);
  // The move must come after the leaves are hashed, or the loop would have no events to read.
  b.events = std::move(events);
  b.height = height;
  return b;
}

// The code is not the enumerator's own value: position 0 gives 12 and position 8 gives 5. The
// index is unchecked, so k must be a real enumerator.
uint8_t event_kind_code(EventKind k) noexcept { return kCodes[static_cast<size_t>(k)]; }

// Searches the same table the other way, so 12 gives position 0. The codes are the distinct
// numbers 0 to 22, and 23 or more gives nullopt.
std::optional<EventKind> event_kind_from_code(uint8_t code) noexcept {
  for (size_t i = 0; i < kCodes.size(); ++i)
    if (kCodes[i] == code) return static_cast<EventKind>(i);
  return std::nullopt;
}

std::string_view event_kind_text(EventKind k) noexcept { return ev::event_kind_name(k); }

std::optional<EventKind> event_kind_from_text(std::string_view name) noexcept {
  for (size_t i = 0; i < ev::kEventKindCount; ++i)
    if (ev::event_kind_name(static_cast<EventKind>(i)) == name) return static_cast<EventKind>(i);
  return std::nullopt;
}

EventFields fields_of(const OrmekEvent& e) {
  Builder b;
  std::visit([&](const auto& v) { fill(b, v); }, e.as_variant());
  return std::move(b.out);
}

std::optional<std::string_view> involvement(const OrmekEvent& e, const Hash32& wallet) noexcept {
  return std::visit([&](const auto& v) { return role_of(v, wallet); }, e.as_variant());
}

// nullopt means there is no single token to report, while a zeroed hash means the native token, so
// callers must keep the two apart. Each as<> is dereferenced under its own case label, where the
// kind has already matched.
std::optional<Hash32> event_token(const OrmekEvent& e) noexcept {
  switch (e.kind()) {
    case EventKind::Send: return e.as<ev::Send>()->token;
    case EventKind::Receive: return e.as<ev::Receive>()->token;
    case EventKind::BankProposed: return e.as<ev::BankProposed>()->token;
    case EventKind::BankExecuted: return e.as<ev::BankExecuted>()->token;
    case EventKind::SwapExecuted: return e.as<ev::SwapExecuted>()->in_token;
    case EventKind::UsdsMinted:
    case EventKind::UsdsRedeemed:
    case EventKind::MintReward:
    case EventKind::MandateCreated:
    case EventKind::WelfareClaimed: return Hash32{};
    default: return std::nullopt;
  }
}

// The context string separates this key from other uses of the seed. The derivation is one-way, so
// a holder of the pseudonym key cannot work back to the seed.
Hash32 pseudonym_key_from_seed(const Hash32& court_seed) noexcept {
  return vesk_blake3::derive_key("ormek-court/pseudonym-key", court_seed);
}

// Under one key, the same value in the same order gives the same pseudonym, so repeats can be
// matched within an order; another order id gives an unrelated one. The label and the 32-byte id
// have fixed lengths and value comes last, so the parts cannot run into each other.
std::string pseudonym(const Hash32& key, const Hash32& order_id, std::string_view value) {
  auto h = vesk_blake3::Hasher::keyed(key);
  h.update(kPseudonymLabel).update(order_id).update(value);
  const Hash32 d = h.finalize();
  // Twelve bytes make 24 hex digits; with the six characters of the prefix that is the 30 that
  // is_pseudonym expects.
  return "pseud:" + vesk_core::hex_encode(vesk_core::ByteSpan(d.data(), 12));
}

// Checks the form, not the origin, which would take the key. Upper-case hex is refused. The length
// test comes first because substr(6) on a shorter text would throw out of a noexcept function.
bool is_pseudonym(std::string_view t) noexcept {
  if (t.size() != 30 || t.substr(0, 6) != "pseud:") return false;
  for (char c : t.substr(6))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void append_record_json(std::string& out, const DisclosedRecord& r) {
  // The writer takes over what out already holds and appends after it. record_leaf relies on this
  // to have its label in front of the JSON.
  CourtJson w(std::move(out));
  w.begin_object().key("height").num(r.height).key("index").num(r.index).key("kind").str(r.kind);
  w.key("tag").num(r.tag).key("role").str(r.role).key("fields").begin_object();
  for (const auto& [k, v] : r.fields) w.key(k).str(v);
  w.end_object().key("redacted").begin_array();
  for (const auto& k : r.redacted) w.str(k);
  w.end_array().key("leaf").bytes32(r.leaf).key("proof");
  write_json(w, r.proof);
  // The event's own encoding goes in unchanged: its bytes are what `leaf` hashes.
  out = w.take();
  // The outer object is still open when the writer gives the text back, so the comma, the key and
  // the closing brace are written by hand. A record without an event gets null, so the key is
  // present in both cases.
  out += ",\"full_event\":";
  if (r.full_event) {
    const auto enc = OrmekEvent::encode(*r.full_event);
    out.append(reinterpret_cast<const char*>(enc.data()), enc.size());
  } else {
    out += "null";
  }
  out += '}';
}

std::string record_json(const DisclosedRecord& r) {
  std::string out;
  append_record_json(out, r);
  return out;
}

// Hashes the whole disclosed record, label first. This is not the record's leaf field: that one is
// the event's hash and is itself part of the JSON hashed here.
Hash32 DisclosedRecord::record_leaf(const DisclosedRecord& r) {
  std::string in(kRecordLabel);
  append_record_json(in, r);
  return vesk_blake3::hash(std::string_view(in));
}

}  // namespace ormek_court
