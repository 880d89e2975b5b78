/*
 * Condenses a disclosure's records into counts and per-token totals, and writes the result as
 * JSON. summarize takes amounts from the records' text fields, so a field that is missing or not a
 * number counts as 0 rather than failing. check_contents runs summarize again and compares the
 * results, so the outcome must depend on nothing but the order and the records.
 */
#include "ormek_court/summary.hpp"

#include <limits>

#include "ormek_court/court_json.hpp"

namespace ormek_court {

namespace {

// Totals stop at the largest u128 instead of wrapping round to a small number.
void add(u128& field, u128 v) noexcept {
  if (__builtin_add_overflow(field, v, &field)) field = std::numeric_limits<u128>::max();
}

u128 amount_of(const DisclosedRecord& r, std::string_view key) noexcept {
  const auto it = r.fields.find(key);
  return it == r.fields.end() ? 0 : read_amount(it->second);
}

const std::string kNativeToken(64, '0');

}  // namespace

// Reads decimal digits with an optional plus sign: "+42" gives 42. "-5", "1.5", empty text and
// numbers above 2^128 - 1 give 0, so a caller cannot tell these from a real zero.
u128 read_amount(std::string_view t) noexcept {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  u128 v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<u128>(c - '0');
    if (__builtin_mul_overflow(v, u128{10}, &v) || __builtin_add_overflow(v, d, &v)) return 0;
  }
  return v;
}

Summary summarize(const DisclosureOrder& order, std::span<const DisclosedRecord> records) {
  const Scope& scope = order.request.scope;
  Summary s;
  s.records = static_cast<uint32_t>(records.size());
  s.subjects = static_cast<uint32_t>(scope.subjects.size());
  s.from_height = scope.from_height;
  s.to_height = scope.to_height;
  s.attested_empty = records.empty();
  if (!records.empty()) {
    // The two ends are the lowest and highest height only if the records ascend; check_contents
    // makes sure of that before it calls summarize.
    s.first_height = records.front().height;
    s.last_height = records.back().height;
  }
  for (const auto& r : records) {
    s.redacted_fields += static_cast<uint32_t>(r.redacted.size());
    auto kit = s.per_kind.find(r.kind);
    if (kit == s.per_kind.end()) kit = s.per_kind.emplace(r.kind, 0).first;
    ++kit->second;

    const auto tok = r.fields.find(std::string_view("token"));
    // A record without a token field is counted in the native token's row, which is created even
    // if nothing is then added to it.
    const std::string& t = tok == r.fields.end() ? kNativeToken : tok->second;
    auto tit = s.per_token.find(t);
    if (tit == s.per_token.end()) tit = s.per_token.emplace(t, TokenTotals{}).first;
    TokenTotals& tt = tit->second;

    const std::string_view kind = r.kind, role = r.role;
    if (kind == "Send") {
      // With role "any" the kind decides: a Send counts as sent, and a Receive further down as
      // received.
      if (role == "sender" || role == "any") {
        add(tt.sent, amount_of(r, "amount"));
        add(tt.fees, amount_of(r, "fee"));
      } else if (role == "recipient") {
        add(tt.received, amount_of(r, "amount"));
      }
    } else if (kind == "Receive") {
      if (role == "recipient" || role == "any") {
        add(tt.received, amount_of(r, "amount"));
      } else if (role == "sender") {
        add(tt.sent, amount_of(r, "amount"));
      }
    } else if (kind == "SwapExecuted") {
      add(tt.sent, amount_of(r, "in_amount"));
      add(tt.fees, amount_of(r, "fee"));
    } else if (kind == "MintReward") {
      add(tt.mined, amount_of(r, "amount"));
    } else if (kind == "WelfareClaimed") {
      add(tt.welfare, amount_of(r, "amount"));
    } else if (kind == "BankExecuted") {
      // Any role except "recipient" counts as money leaving the bank.
      add(role == "recipient" ? tt.bank_in : tt.bank_out, amount_of(r, "amount"));
    }
  }
  return s;
}

void write_json(CourtJson& w, const Summary& s) {
  w.begin_object().key("records").num(s.records).key("redacted_fields").num(s.redacted_fields);
  w.key("subjects").num(s.subjects).key("from_height").num(s.from_height).key("to_height").num(s.to_height);
  w.key("first_height");
  s.first_height ? w.num(*s.first_height) : w.null();
  w.key("last_height");
  s.last_height ? w.num(*s.last_height) : w.null();
  w.key("per_token").begin_object();
  for (const auto& [t, v] : s.per_token) {
    w.key(t).begin_object().key("received").amount(v.received).key("sent").amount(v.sent);
    w.key("fees").amount(v.fees).key("mined").amount(v.mined).key("welfare").amount(v.welfare);
    w.key("bank_in").amount(v.bank_in).key("bank_out").amount(v.bank_out).end_object();
  }
  w.end_object().key("per_kind").begin_object();
  for (const auto& [k, n] : s.per_kind) w.key(k).num(n);
  w.end_object().key("attested_empty").boolean(s.attested_empty).end_object();
}

}  // namespace ormek_court
