// Any bytes as a stablecoin request. The first byte picks the reader:
//   0-2  a JSON body of UsdsMintRequest, UsdsRedeemRequest or UsdsTransferRequest: the
//        differential against Boost.JSON of body_differential.hpp (an amount that is not a
//        bare number is a syntax refusal by rule, excused there); a decoded request
//        written back reads back equal, then goes through its route's answer on a
//        producing node with a small ledger (the transfer's dry run included): the answer
//        is one JSON object with "ok";
//   3    the quote's query string: decoded as an independent reading of the form decodes
//        it (same members or the same refusal), then quoted against a priced ledger: the
//        answer is one JSON object with "ok".
// The queue lives across inputs: its bounds keep its memory bounded.
#include <boost/json/src.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "body_differential.hpp"
#include "ormek_api/market_views.hpp"
#include "ormek_api/usds.hpp"
#include "ormek_oracle/oracle.hpp"
#include "ormek_state/ledger.hpp"

namespace {

using namespace ormek_api::usds;
using ormek_api::market_views::UsdsQuoteQuery;
using u128 = unsigned __int128;

std::shared_ptr<ormek_state::OrmekState> small_ledger() {
  auto s = std::make_shared<ormek_state::OrmekState>();
  s->set_contract_slot(ormek_oracle::ORACLE_CONTRACT_ID, ormek_oracle::PRICE_SLOT, ormek_oracle::u128_slot(100'000'000));
  s->set_contract_slot(ormek_oracle::ORACLE_CONTRACT_ID, ormek_oracle::PRICE_HEIGHT_SLOT, ormek_oracle::u64_slot(1));
  for (uint8_t b : {0x00, 0x11, 0xAA, 0xFF}) {
    s->set_balance(ormek_oracle::filled(b), USDS_TOKEN_ID, 1'000'000);
    s->set_balance(ormek_oracle::filled(b), ormek_state::NATIVE, 1'000'000'000'000ULL);
  }
  s->set_balance(ormek_oracle::filled(0x0B), ormek_state::NATIVE, ~u128(0) / 2);
  return s;
}

const ormek_api::AppState& app() {
  static const ormek_api::AppState state = [] {
    ormek_api::AppState s = ormek_api::AppState::with_defaults(nullptr);
    s.state->store(small_ledger());
    static std::FILE* sink = std::fopen("/dev/null", "w");
    s.usds = std::make_shared<UsdsBridge>([] { return ormek_api::pending::Clock::now(); }, sink);
    s.produces = true;
    return s;
  }();
  return state;
}

void check_answer(const std::string& answer, std::string_view input) {
  boost::system::error_code ec;
  auto v = boost::json::parse(answer, ec);
  if (ec || !v.is_object() || !v.as_object().contains("ok"))
    ormek_api_fuzz::fail("the answer is not an object with ok", input, answer);
}

// Whether the refusal's position (" at line L column C") is a fraction or exponent right
// after the digits of a `"name":` member: the amount's reader ends the number there and
// the record fails at that character, by rule. This is how an amount that stands first of
// a repeated member is refused, while Boost.JSON keeps the last one.
bool cut_after_amount(std::string_view input, std::string_view t, std::string_view name) {
  const size_t at = t.rfind(" at line ");
  if (at == t.npos) return false;
  size_t line = 0, column = 0;
  if (std::sscanf(std::string(t.substr(at)).c_str(), " at line %zu column %zu", &line, &column) != 2 || line == 0 ||
      column == 0)
    return false;
  size_t pos = 0;
  for (size_t l = 1; l < line; ++l) {
    pos = input.find('\n', pos);
    if (pos == input.npos) return false;
    ++pos;
  }
  pos += column - 1;
  if (pos >= input.size() || (input[pos] != '.' && input[pos] != 'e' && input[pos] != 'E')) return false;
  size_t d = pos;
  while (d > 0 && input[d - 1] >= '0' && input[d - 1] <= '9') --d;
  if (d == pos) return false;
  auto skip_space = [&](size_t i) {
    while (i > 0 && (input[i - 1] == ' ' || input[i - 1] == '\t' || input[i - 1] == '\n' || input[i - 1] == '\r')) --i;
    return i;
  };
  size_t c = skip_space(d);
  if (c == 0 || input[c - 1] != ':') return false;
  c = skip_space(c - 1);
  const std::string quoted = "\"" + std::string(name) + "\"";
  return c >= quoted.size() && input.substr(c - quoted.size(), quoted.size()) == quoted;
}

// An amount is a bare JSON number: one written otherwise (a string, null, a fraction, an
// exponent) is refused as a syntax fault by rule, though the body is JSON. Such bodies are
// excused from the shared differential (the refusal keeps its form); others go to it.
template <class T>
bool amount_refusal(std::string_view input, std::string_view name, size_t index) {
  static const vesk_http::HeaderList kJson = {{"Content-Type", "application/json"}};
  auto r = vesk_http::decode_json_body<T>(kJson, input);
  if (r.ok() || r.error().status != 400) return false;
  boost::system::error_code ec;
  auto v = boost::json::parse(input, ec, {}, ormek_api_fuzz::boost_options());
  if (ec) return false;
  const boost::json::value* amount = nullptr;
  if (v.is_object()) {
    auto it = v.as_object().find(name);
    if (it != v.as_object().end()) amount = &it->value();
  } else if (v.is_array() && v.as_array().size() > index) {
    amount = &v.as_array()[index];
  }
  const std::string_view t = r.error().text;
  // The refusal names the amount (a repeated member is read where it first stands), or
  // the amount Boost.JSON reads is no plain integer (a fraction ends the number there).
  const std::string at_name = std::string(vesk_http::kParsePrefix) + std::string(name) + ": invalid number";
  const std::string at_index = std::string(vesk_http::kParsePrefix) + "[" + std::to_string(index) + "]: invalid number";
  const bool named = t.starts_with(at_name) || t.starts_with(at_index) || cut_after_amount(input, t, name);
  if (!named && (!amount || amount->is_uint64() || (amount->is_int64() && amount->as_int64() >= 0))) return false;
  if (!t.starts_with(vesk_http::kParsePrefix) || !ormek_api_fuzz::ends_with_position(t))
    ormek_api_fuzz::fail("amount refusal out of form", input, t);
  return true;
}

template <class T, class F>
void body(const uint8_t* data, size_t size, std::string_view amount_name, size_t amount_index, F answer) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!amount_refusal<T>(input, amount_name, amount_index)) ormek_api_fuzz::check_decode_json_body<T>(data, size);
  auto r = vesk_codec::from_json_body<T>(input);
  if (!r.ok()) return;
  const auto text = vesk_codec::to_json(*r);
  auto again = vesk_codec::from_json<T>(std::span<const uint8_t>(text));
  if (!again.ok() || !(*again == *r))
    ormek_api_fuzz::fail("decoded request does not read back", input,
                         std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  check_answer(answer(app(), *r), input);
}

// ---- the independent reading of a form query
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out.push_back(' ');
    else if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out.push_back(char(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else out.push_back(s[i]);
  }
  return out;
}
// Rust's u128 from_str texts.
std::optional<std::string> parse_amount(std::string v, std::optional<u128>& out) {
  if (!v.empty() && v[0] == '+') {
    v.erase(0, 1);
    if (v.empty()) return "invalid digit found in string";
  }
  if (v.empty()) return "cannot parse integer from empty string";
  // Digit by digit: an overflow met before the first non-digit is the overflow's text.
  size_t end = 0;
  while (end < v.size() && v[end] >= '0' && v[end] <= '9') ++end;
  size_t i = 0;
  while (i + 1 < end && v[i] == '0') ++i;
  const std::string digits = v.substr(i, end - i);
  const std::string max = "340282366920938463463374607431768211455";
  if (digits.size() > max.size() || (digits.size() == max.size() && digits > max))
    return "number too large to fit in target type";
  if (end < v.size()) return "invalid digit found in string";
  u128 x = 0;
  for (char c : digits) x = x * 10 + u128(c - '0');
  out = x;
  return std::nullopt;
}
vesk_core::Result<UsdsQuoteQuery, std::string> reference(std::string_view q) {
  UsdsQuoteQuery out;
  bool wallet = false;
  size_t at = 0;
  while (at <= q.size()) {
    size_t amp = q.find('&', at);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view pair = q.substr(at, amp - at);
    at = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    const std::string name = unescape(pair.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1));
    std::optional<u128>* amount = name == "ormek_amount" ? &out.ormek_amount
                                  : name == "usds_amount"  ? &out.usds_amount
                                                           : nullptr;
    if (amount) {
      if (amount->has_value()) return vesk_core::Err("duplicate field `" + name + "`");
      if (auto e = parse_amount(value, *amount)) return vesk_core::Err(std::move(*e));
    } else if (name == "wallet") {
      if (wallet) return vesk_core::Err(std::string("duplicate field `wallet`"));
      wallet = true;
      out.wallet = value;
    }
  }
  if (!wallet) return vesk_core::Err(std::string("missing field `wallet`"));
  return out;
}

void quote(std::string_view q) {
  auto ours = ormek_api::market_views::decode_quote_query(q);
  auto ref = reference(q);
  // Bytes that are not UTF-8 are replaced by the form reader; the reference keeps them.
  if (ours.ok() && ref.ok())
    for (unsigned char c : ref->wallet)
      if (c >= 0x80) {
        ref->wallet = ours->wallet;
        break;
      }
  if (ours.ok() != ref.ok() || (ours.ok() && !(*ours == *ref)) || (!ours.ok() && ours.error() != ref.error()))
    ormek_api_fuzz::fail("quote query read otherwise than the form reading", q,
                         ours.ok() ? "ours accepted" : ours.error());
  if (!ours.ok()) return;
  static const auto ledger = small_ledger();
  check_answer(ormek_api::market_views::quote_text(ledger.get(), *ours, 5), q);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0] % 4;
  ++data;
  --size;
  switch (pick) {
    case 0: body<UsdsMintRequest>(data, size, "ormek_amount", 1, mint_answer); break;
    case 1: body<UsdsRedeemRequest>(data, size, "usds_amount", 1, redeem_answer); break;
    case 2: body<UsdsTransferRequest>(data, size, "amount", 2, transfer_answer); break;
    default: quote(std::string_view(reinterpret_cast<const char*>(data), size)); break;
  }
  return 0;
}
