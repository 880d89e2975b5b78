// Any bytes as a nation request: the first byte picks the subject, the rest is its input.
//   0-4  the five wallet-signed bodies (attest, claim, delegate, oracle push, gauge push):
//        the differential against Boost.JSON of body_differential.hpp, then the route
//        itself over a small ledger (no crash; a 200 answer is a bare object of exactly
//        the refusal's or the acceptance's keys);
//   5    the value_e6 parser against a reference reading on the digits (sign, digits,
//        range by length and comparison), and the written value read back;
//   6    the citizen query through its route: 400 exactly when the query has no single
//        "wallet", else 200 with the record or "wallet must be 64-hex".
// Memory stays bounded: the queue holds at most its bounds and the bodies are capped.
#include <boost/json/src.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include "body_differential.hpp"
#include "ormek_api/nation.hpp"
#include "ormek_oracle/oracle.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_api/wallet_query.hpp"

namespace {

using namespace ormek_api;
using namespace ormek_api::nation;

[[noreturn]] void die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, int(detail.size()), detail.data());
  std::abort();
}

AppState& fixture() {
  static AppState s = [] {
    AppState st = AppState::with_defaults(nullptr);
    auto ledger = std::make_shared<ormek_state::OrmekState>();
    Hash32 citizen{};
    citizen.fill(0x11);
    ledger->set_contract_slot(ormek_oracle::filled(0x0B), citizen, ormek_oracle::filled(1));
    ledger->master_wallet = ormek_oracle::filled(0x22);
    st.state->store(ledger);
    st.nation = std::make_shared<NationBridge>();
    st.produces = true;
    return st;
  }();
  return s;
}

vesk_http::Request post(std::string_view body) {
  vesk_http::Request r;
  r.method = "POST";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::string(body);
  return r;
}

void check_answer(const vesk_http::Response& r, std::string_view body) {
  if (r.status != 200) return;
  const std::string& b = r.body;
  const bool refusal = b.rfind("{\"error\":", 0) == 0 && b.size() > 12 && b.compare(b.size() - 12, 12, ",\"ok\":false}") == 0;
  const bool accepted = b.rfind("{\"note\":\"queued for the next braid block\",\"ok\":true,\"txid\":\"", 0) == 0;
  if (!refusal && !accepted) die("answer of neither shape", b + " for " + std::string(body));
}

template <class T>
void body(const uint8_t* data, size_t size, vesk_http::Response (*route)(const AppState&, const vesk_http::Request&)) {
  ormek_api_fuzz::check_decode_json_body<T>(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_answer(route(fixture(), post(text)), text);
}

void value_e6(std::string_view t) {
  const auto got = parse_value_e6(t);
  std::string_view digits = t;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool want = !digits.empty();
  for (char c : digits) want = want && c >= '0' && c <= '9';
  std::string canon;
  if (want) {
    const size_t nz = digits.find_first_not_of('0');
    canon = nz == std::string_view::npos ? "0" : std::string(digits.substr(nz));
    const std::string_view limit =
        negative ? "170141183460469231731687303715884105728" : "170141183460469231731687303715884105727";
    want = canon.size() < limit.size() || (canon.size() == limit.size() && canon <= limit);
  }
  if (want != got.has_value()) die("value_e6 verdict differs", t);
  if (!got) return;
  const std::string expect = (negative && canon != "0" ? "-" : "") + canon;
  if (signed_dec(*got) != expect) die("value_e6 written back differs", t);
}

void citizen(std::string_view q) {
  vesk_http::Request r;
  r.method = "GET";
  r.query = std::string(q);
  const vesk_http::Response a = nation_citizen(fixture(), r);
  auto ref = WalletQuery::from_query(q);
  if (!ref.ok()) {
    if (a.status != 400) die("query refusal expected", q);
    return;
  }
  if (a.status != 200) die("query answer expected", q);
  const bool bad = !hex32(ref->wallet);
  const bool said_bad = a.body.find("\"error\":\"wallet must be 64-hex\"") != std::string::npos;
  if (bad != said_bad) die("wallet verdict differs", q);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0] % 7;
  ++data;
  --size;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  switch (pick) {
    case 0: body<WalletAttestRequest>(data, size, nation_attest_wallet); break;
    case 1: body<WalletClaimRequest>(data, size, nation_claim_wallet); break;
    case 2: body<WalletOracleDelegateRequest>(data, size, nation_oracle_delegate_wallet); break;
    case 3: body<WalletOraclePushRequest>(data, size, nation_oracle_push_wallet); break;
    case 4: body<WalletGaugePushRequest>(data, size, gauge_push_wallet); break;
    case 5: value_e6(text); break;
    default: citizen(text); break;
  }
  return 0;
}
