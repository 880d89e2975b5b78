// Any bytes as an exchange or native send body, or as a signature text. The first byte
// picks the reader:
//   0-2  a JSON body of SwapRequest, AddLiquidityRequest or RemoveLiquidityRequest: the
//        differential against Boost.JSON of body_differential.hpp (but for an amount that
//        is no bare integer, which is "invalid number" by rule); a decoded request
//        written back reads back equal; then the route's handler over a ledger with one
//        pool answers 200 with a bare object, one of the route's refusals or a queued
//        answer (a body refusal otherwise, with the decoder's status);
//   3    a SendRequest body through the retired route: the fixed answer for a body that
//        Boost.JSON reads, else a 400 or 422 refusal;
//   4    a signature text: refused as BadSig exactly when, after one leading "0x", it is
//        not 128 hex digits.
#include <boost/json/src.hpp>

#include <cctype>
#include <set>

#include "body_differential.hpp"
#include "ormek_api/dex.hpp"
#include "ormek_api/send.hpp"
#include "ormek_state/ledger.hpp"

namespace {

using namespace ormek_api;

std::string_view text_of(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

vesk_http::Request post(std::string_view body) {
  vesk_http::Request r;
  r.method = "POST";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::string(body);
  return r;
}

const AppState& state() {
  static const AppState s = [] {
    AppState a = AppState::with_defaults(nullptr);
    auto ledger = std::make_shared<ormek_state::OrmekState>();
    ormek_state::PoolState p;
    p.token_a.fill(0xA0);
    p.token_b.fill(0xB0);
    dex::Hash32 id;
    id.fill(0x50);  // "5050...50" names it
    ledger->set_pool(id, p);
    a.state->store(ledger);
    a.dex = std::make_shared<dex::DexBridge>(pending::Clock::now, std::tmpfile());
    a.produces = true;
    return a;
  }();
  return s;
}

// Every refusal a route may answer.
bool known_refusal(std::string_view error) {
  static const std::set<std::string, std::less<>> texts = [] {
    std::set<std::string, std::less<>> t = {std::string(dex::kNoSuchPool), std::string(dex::kFollowerText)};
    for (int k = dex::DexSubmitError::BadFrom; k <= dex::DexSubmitError::StaleNonce; ++k)
      if (k != dex::DexSubmitError::AlreadyApplied) t.insert(dex::DexSubmitError(dex::DexSubmitError::Kind(k)).message());
    return t;
  }();
  return texts.contains(error);
}

// The amount members (by name and by position): a value there that is not a bare
// non-negative integer is refused as "invalid number" (400) by rule, also where the JSON
// grammar holds (a string, null, an object), and a fraction or exponent ends the number
// (the record fails at that character), so the differential does not apply to them.
template <class T>
struct Amounts;
template <>
struct Amounts<dex::SwapRequest> {
  static constexpr std::string_view kPaths[] = {"amount_in", "min_out", "[3]", "[4]"};
};
template <>
struct Amounts<dex::AddLiquidityRequest> {
  static constexpr std::string_view kPaths[] = {"amt_a", "amt_b", "[3]", "[4]"};
};
template <>
struct Amounts<dex::RemoveLiquidityRequest> {
  static constexpr std::string_view kPaths[] = {"shares", "[2]"};
};

template <class T>
bool amount_refusal(std::string_view body) {
  static const vesk_http::HeaderList kJson = {{"Content-Type", "application/json"}};
  auto r = vesk_http::decode_json_body<T>(kJson, body);
  if (r.ok() || r.error().status != 400 || !r.error().text.starts_with(vesk_http::kParsePrefix)) return false;
  const std::string_view t = std::string_view(r.error().text).substr(vesk_http::kParsePrefix.size());
  if (!ormek_api_fuzz::ends_with_position(t)) ormek_api_fuzz::fail("refusal without its position", body, t);
  for (std::string_view p : Amounts<T>::kPaths)
    if (t.starts_with(p) && t.substr(p.size()).starts_with(": invalid number at ")) return true;
  // A fraction or exponent ends an amount; the record then fails at that character.
  const size_t at = t.rfind(" at line ");
  unsigned line = 0, col = 0;
  if (std::sscanf(t.data() + at, " at line %u column %u", &line, &col) != 2 || line == 0 || col < 2) return false;
  size_t off = 0;
  for (unsigned l = 1; l < line && off < body.size(); ++off)
    if (body[off] == '\n') ++l;
  off += col - 1;
  return off < body.size() && (body[off] == '.' || body[off] == 'e' || body[off] == 'E') &&
         std::isdigit(static_cast<unsigned char>(body[off - 1]));
}

template <class T>
void dex_body(const uint8_t* data, size_t size, vesk_http::Response (*handler)(const AppState&, const vesk_http::Request&)) {
  const std::string_view body = text_of(data, size);
  if (!amount_refusal<T>(body)) ormek_api_fuzz::check_decode_json_body<T>(data, size);
  auto r = vesk_codec::from_json_body<T>(body);
  if (r.ok()) {
    const auto text = vesk_codec::to_json(*r);
    auto again = vesk_codec::from_json<T>(std::span<const uint8_t>(text));
    if (!again.ok() || !(*again == *r))
      ormek_api_fuzz::fail("decoded request does not read back", text_of(text.data(), text.size()), "");
  }
  const vesk_http::Response a = handler(state(), post(body));
  if (!r.ok()) {
    if (a.status == 200) ormek_api_fuzz::fail("refused body answered 200", body, "");
    return;
  }
  if (a.status != 200) ormek_api_fuzz::fail("decoded body not answered 200", body, "");
  boost::json::error_code ec;
  const auto v = boost::json::parse(std::string_view(a.body.data(), a.body.size()), ec);
  if (ec || !v.is_object()) ormek_api_fuzz::fail("answer is no JSON object", body, a.body);
  const auto& o = v.as_object();
  if (const auto* e = o.if_contains("error")) {
    if (!e->is_string() || !known_refusal(std::string_view(e->as_string())))
      ormek_api_fuzz::fail("unknown refusal", body, a.body);
  } else if (!o.contains("tx_hash")) {
    ormek_api_fuzz::fail("neither refusal nor queued", body, a.body);
  }
}

void send_body(const uint8_t* data, size_t size) {
  const std::string_view body = text_of(data, size);
  const vesk_http::Response a = send::send_handler(state(), post(body));
  if (a.status == 200) {
    if (a.body != send::retired_answer_json()) ormek_api_fuzz::fail("send answer changed", body, a.body);
    if (!ormek_api_fuzz::boost_first_value(body, true)) ormek_api_fuzz::fail("send answered a non-JSON body", body, "");
  } else if (a.status != 400 && a.status != 422) {
    ormek_api_fuzz::fail("send body refused with an unexpected status", body, a.body);
  }
}

void sig_text(std::string_view sig) {
  dex::Hash32 w{};
  w[0] = 1;  // the identity: any well-formed signature is a mismatch
  const bool bad_form = dex::verify_sig(w, "m", sig).ok() ? false : dex::verify_sig(w, "m", sig).error() == dex::DexSubmitError::BadSig;
  std::string_view s = sig;
  if (s.starts_with("0x")) s.remove_prefix(2);
  bool form = s.size() == 128;
  for (char c : s) form = form && std::isxdigit(static_cast<unsigned char>(c));
  if (bad_form == form) ormek_api_fuzz::fail("signature form misjudged", sig, "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 5;
  ++data;
  --size;
  switch (mode) {
    case 0: dex_body<dex::SwapRequest>(data, size, dex::swap_handler); break;
    case 1: dex_body<dex::AddLiquidityRequest>(data, size, dex::add_liquidity_handler); break;
    case 2: dex_body<dex::RemoveLiquidityRequest>(data, size, dex::remove_liquidity_handler); break;
    case 3: send_body(data, size); break;
    default: sig_text(text_of(data, size)); break;
  }
  return 0;
}
