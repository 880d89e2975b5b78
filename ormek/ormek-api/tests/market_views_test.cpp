// The market views: the pool listing byte for byte, the stablecoin's status figures
// (collateral ratio edges, freshness window, feeder), quotes against the worked figures
// of one-dollar pricing, the quote's refusal order and its query decoding.
#include <gtest/gtest.h>

#include "ormek_api/height.hpp"
#include "ormek_api/market_views.hpp"
#include "ormek_api/send.hpp"
#include "ormek_api/signed_requests.hpp"
#include "ormek_apply/apply.hpp"
#include "ormek_api/shapes/common.hpp"
#include "ormek_oracle/oracle.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_usds/usds.hpp"
#include "support.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_api::market_views {
namespace {

using ormek_oracle::filled;
using ormek_state::OrmekState;
using vesk_core::hex_encode;

// Amounts here are in base units: kCoin is one ORMEK (10^10) and kDollar is one USDS, or a price
// of one dollar (10^8, eight decimals).
constexpr u128 kCoin = 10'000'000'000ULL;
constexpr u128 kDollar = 100'000'000;
constexpr u128 kMax = ~u128(0);
constexpr uint64_t kU64Max = ~uint64_t(0);

// Writes the oracle's slots directly, with no transaction. Price and push height are separate
// slots, and both matter: freshness is judged from the height.
void set_price(OrmekState& s, u128 price, uint64_t at) {
  s.set_contract_slot(ormek_oracle::ORACLE_CONTRACT_ID, ormek_oracle::PRICE_SLOT, ormek_oracle::u128_slot(price));
  s.set_contract_slot(ormek_oracle::ORACLE_CONTRACT_ID, ormek_oracle::PRICE_HEIGHT_SLOT, ormek_oracle::u64_slot(at));
}
void set_supply(OrmekState& s, u128 supply) {
  s.set_contract_slot(ormek_usds::USDS_SUPPLY_CONTRACT, ormek_usds::USDS_SUPPLY_SLOT, ormek_oracle::u128_slot(supply));
}

// With no ledger the listing is an empty success, not an error.
TEST(MarketViews, PoolsEmpty) { EXPECT_EQ(pools_text(nullptr), R"({"ok":true,"pools":[]})"); }

TEST(MarketViews, PoolsInIdOrderWithSymbols) {
  OrmekState s;
  // Created out of order; listed by id.
  s.set_pool(filled(0xB0), ormek_state::PoolState{filled(0x12), filled(0xAB), 5, 6, 7, 100, 999});
  // The native token is shown as ORMEK and other tokens by the first four bytes of their id in
  // upper-case hex. The reserve of 2^128 - 1 shows why amounts are written as strings, and the
  // last PoolState value (1 here, 999 above) does not appear in the listing.
  s.set_pool(filled(0x01), ormek_state::PoolState{ormek_state::NATIVE, filled(0xD5), 0, kMax, 0, 30, 1});
  const std::string z = hex_encode(filled(0)), d5 = hex_encode(filled(0xD5));
  const std::string want =
      R"({"ok":true,"pools":[{"fee_bps":30,"id":")" + hex_encode(filled(0x01)) +
      R"(","lp_shares":"0","reserve_a":"0","reserve_b":"340282366920938463463374607431768211455","sym_a":"ORMEK","sym_b":"D5D5D5D5","token_a":")" +
      z + R"(","token_b":")" + d5 + R"("},{"fee_bps":100,"id":")" + hex_encode(filled(0xB0)) +
      R"(","lp_shares":"7","reserve_a":"5","reserve_b":"6","sym_a":"12121212","sym_b":"ABABABAB","token_a":")" +
      hex_encode(filled(0x12)) + R"(","token_b":")" + hex_encode(filled(0xAB)) + R"("}]})";
  EXPECT_EQ(pools_text(&s), want);
}

TEST(MarketViews, CollateralRatio) {
  // The ratio is vault x price / 10^10, times 10,000, over supply: 3 x 10^10 x 10^8 / 10^10 is 3 x
  // 10^8, which against 2 x 10^8 gives 15,000. A product past 128 bits gives 0, while a result
  // past 64 bits is held at the maximum. In the last case the product nearly fills 128 bits, so
  // multiplying it by 10,000 before dividing would not fit.
  struct Case {
    u128 vault, price, supply;
    uint64_t want;
  } cases[] = {
      {3 * kCoin, kDollar, 2 * kDollar, 15000},      // three coins against two USDS at one dollar
      {3 * kCoin, kDollar, 0, 0},                    // no supply
      {3 * kCoin, 0, 2 * kDollar, 0},                // no price
      {kMax / 2 + 1, 2, 1, 0},                       // vault x price beyond 128 bits
      {kCoin * 1'000'000, kDollar * 1'000'000, 1, kU64Max},  // beyond 64 bits
      {0, kDollar, 5, 0},
      {kMax / 1'000'000, 1'000'000, kMax / 7'000'000'000'000ULL, 7'000'000},  // the largest value
  };
  for (const auto& c : cases) EXPECT_EQ(collateral_bps(c.vault, c.price, c.supply), c.want);
}

TEST(MarketViews, StatusFigures) {
  OrmekState s;
  set_price(s, kDollar, 100);
  set_supply(s, 2 * kDollar);
  s.set_balance(ormek_usds::USDS_VAULT_WALLET, ormek_state::NATIVE, 3 * kCoin);
  // The price was pushed at 100, so height 40,100 is exactly 40,000 blocks later, the last fresh
  // one.
  const std::string text = shapes::to_json_text(usds_status(&s, 40'100));
  EXPECT_EQ(text, R"({"price":"100000000","price_height":100,"price_fresh":true,"max_price_age_blocks":40000,)"
                  R"("feeder":"","vault_ormek":"30000000000","usds_supply":"200000000","collateral_bps":15000,)"
                  R"("height":40100,"live_height":0,"live":true,"usds_decimals":8,"mint_buffer_bps":10500,)"
                  R"("fee_bps":30,"vault_wallet":")" +
                      hex_encode(filled(0x0B)) + R"(","token_id":")" +
                      hex_encode(filled(0xD5)) + R"("})");
  // Fresh through h + 40,000, stale from h + 40,001; never at height 0.
  EXPECT_FALSE(usds_status(&s, 40'101).price_fresh);
  EXPECT_FALSE(usds_status(&s, 0).price_fresh);
  // A height below the push height counts as stale; a plain unsigned 99 - 100 would wrap to a huge
  // age.
  EXPECT_FALSE(usds_status(&s, 99).price_fresh);
  EXPECT_TRUE(usds_status(&s, 100).price_fresh);
  // A delegated feeder shows in hex.
  s.set_contract_slot(ormek_oracle::ORACLE_CONTRACT_ID, ormek_oracle::FEEDER_SLOT, filled(0x5A));
  EXPECT_EQ(usds_status(&s, 1).feeder, hex_encode(filled(0x5A)));
  // No ledger: zeros, "" for the feeder.
  auto empty = usds_status(nullptr, 0);
  EXPECT_EQ(empty.price, "0");
  EXPECT_EQ(empty.feeder, "");
  EXPECT_EQ(empty.collateral_bps, 0u);
}

TEST(MarketViews, StatusRouteIsTheEnvelope) {
  AppState state = AppState::with_defaults(nullptr);
  test::TestServer server{state};
  for (std::string_view path : {"/v1/usds/status", "/api/v1/usds/status"}) {
    auto r = test::http(server.port(), "GET", path);
    EXPECT_EQ(r.status, 200u);
    // rfind with position 0 is a starts-with test. The whole body is not compared because the
    // envelope ends in a changing "ts".
    EXPECT_EQ(r.body.rfind(R"({"ok":true,"data":{"price":"0","price_height":0,"price_fresh":false,)", 0), 0u) << r.body;
    EXPECT_NE(r.body.find(R"("token_id":")" + hex_encode(filled(0xD5)) + R"("},"ts":)"), std::string::npos);
  }
  EXPECT_EQ(test::http(server.port(), "GET", "/api/v1/pools").body, R"({"ok":true,"pools":[]})");
  // A new ledger copy is listed at once, not the last one's text.
  auto next = std::make_shared<OrmekState>();
  next->set_pool(filled(3), ormek_state::PoolState{filled(0), filled(0xD5), 1, 2, 3, 30, 0});
  // The server is already running, so this swap shows that the listing follows the ledger pointer
  // and is not fixed at startup.
  state.state->store(next);
  EXPECT_EQ(test::http(server.port(), "GET", "/v1/pools").body, pools_text(next.get()));
  state.state->store(std::make_shared<OrmekState>());
  EXPECT_EQ(test::http(server.port(), "GET", "/v1/pools").body, R"({"ok":true,"pools":[]})");
  // The status follows a new ledger copy and a new height at once.
  auto priced = std::make_shared<OrmekState>();
  set_price(*priced, kDollar, 5);
  state.state->store(priced);
  height::set(6);
  const std::string fresh = test::http(server.port(), "GET", "/v1/usds/status").body;
  EXPECT_EQ(fresh.rfind(R"({"ok":true,"data":{"price":"100000000","price_height":5,"price_fresh":true,)", 0), 0u) << fresh;
  EXPECT_NE(fresh.find(R"("height":6,)"), std::string::npos);
  // 40,006 - 5 is 40,001 blocks, one past the window, with the ledger left unchanged: the height
  // alone must turn the answer stale.
  height::set(40'006);
  const std::string stale = test::http(server.port(), "GET", "/v1/usds/status").body;
  EXPECT_NE(stale.find(R"("price_fresh":false,)"), std::string::npos) << stale;
  EXPECT_NE(stale.find(R"("height":40006,)"), std::string::npos);
  // The height is process-wide, so it is put back to unset for the tests that run after this one.
  height::APPLIED.store(height::UNSET);
}

// A ledger where both directions can succeed: the wallet holds 5 ORMEK and 3 USDS, the vault holds
// 100 ORMEK to pay redemptions from, and the price was pushed at height 10, fresh at the default
// height of 50.
struct Quotes : ::testing::Test {
  OrmekState s = [] {
    OrmekState l;
    set_price(l, kDollar, 10);
    l.set_balance(filled(0x61), ormek_state::NATIVE, 5 * kCoin);
    l.set_balance(filled(0x61), ormek_usds::USDS_TOKEN_ID, 3 * kDollar);
    l.set_balance(ormek_usds::USDS_VAULT_WALLET, ormek_state::NATIVE, 100 * kCoin);
    return l;
  }();
  std::string wallet = hex_encode(filled(0x61));
  // Runs the two steps in order, decoding and then pricing. A decoding error comes back with the
  // prefix "rejected: ", so tests can tell it from a refusal written by quote_text.
  std::string quote(std::string_view query, uint64_t h = 50, bool with_ledger = true) {
    auto q = decode_quote_query(query);
    if (!q.ok()) return "rejected: " + q.error();
    return quote_text(with_ledger ? &s : nullptr, *q, h);
  }
};

TEST_F(Quotes, WorkedFigures) {
  // One ORMEK is worth 10^8 USDS units. Divided by the 105% buffer that is 95,238,095, and the 30
  // bp fee on it is 285,714, leaving 94,952,381. Taking the fee before the buffer would round to
  // 94,952,380.
  EXPECT_EQ(quote("wallet=" + wallet + "&ormek_amount=10000000000"),
            R"({"action":"mint","height":50,"live":true,"ok":true,"ormek_locked":"10000000000","price":"100000000","usds_to_wallet":"94952381"})");
  // One USDS is worth 10^10 ORMEK units gross; the 30 bp fee takes 30,000,000 and leaves
  // 9,970,000,000. The query also shows that a 0x prefix and either parameter order are accepted.
  EXPECT_EQ(quote("usds_amount=100000000&wallet=0x" + wallet),
            R"({"action":"redeem","height":50,"live":true,"ok":true,"ormek_to_wallet":"9970000000","price":"100000000","usds_burned":"100000000"})");
}

// At a price of one unit a redemption's gross is its amount times 10^10, and the 30 bp fee
// split overflows 128 bits first: the quote and the ledger's rule refuse alike, and one
// step below both go through.
TEST(QuotesAgreeWithTheLedger, WhereTheRedeemFeeSplitOverflows) {
  const Hash32 w = filled(0x62);
  const u128 at_edge = kMax / 30 / kCoin;  // gross x 30 still fits
  // at_edge + 1 is the smallest amount whose gross x 30 overflows, and kMax / kCoin the largest
  // whose gross itself still fits, so both refusals must come from the fee split and not from an
  // earlier multiplication.
  for (const u128 amount : {at_edge + 1, kMax / kCoin, at_edge}) {
    OrmekState s;
    set_price(s, 1, 10);
    // The wallet, vault and supply are all filled to cover the amount, so no balance check can
    // refuse first and hide the overflow.
    s.set_balance(w, ormek_usds::USDS_TOKEN_ID, amount);
    s.set_balance(ormek_usds::USDS_VAULT_WALLET, ormek_state::NATIVE, kMax);
    set_supply(s, amount);
    auto q = decode_quote_query("wallet=" + hex_encode(w) + "&usds_amount=" + signed_requests::dec(amount));
    ASSERT_TRUE(q.ok());
    // The quote is taken before the redemption is applied, because applying can change the ledger
    // and both must judge the same state.
    const std::string quoted = quote_text(&s, *q, 50);
    const auto applied = ormek_apply::apply_tx_at(s, send::to_signed(ormek_tx::OrmekTx{ormek_tx::UsdsRedeem{w, amount, 0}}), 50);
    if (amount == at_edge) {
      EXPECT_NE(quoted.find(R"("ok":true)"), std::string::npos) << quoted;
      EXPECT_TRUE(applied.ok()) << applied.error().display();
      continue;
    }
    const std::string text = "protocol fee split: math overflow in bank split";
    EXPECT_EQ(quoted, R"({"action":"redeem","error":")" + text + R"(","height":50,"ok":false})");
    ASSERT_FALSE(applied.ok());
    EXPECT_NE(applied.error().display().find(text), std::string::npos) << applied.error().display();
  }
}

TEST_F(Quotes, Refusals) {
  const std::string w = "wallet=" + wallet;
  // The rows fix the order of checks by breaking two rules at once: a 63-digit wallet with both
  // amounts reports the wallet, and both amounts without a ledger report the ledger. Those
  // refusals carry no action or height; the ones found while pricing do. The balance rows ask for
  // 6 ORMEK of the 5 held and 4 USDS of the 3 held, and 40,011 is 40,001 blocks after the push.
  struct Case {
    std::string query;
    uint64_t height;
    bool ledger;
    std::string want;
  } cases[] = {
      {w, 50, true, R"({"error":"pass exactly one of ormek_amount or usds_amount","ok":false})"},
      {w + "&ormek_amount=1&usds_amount=1", 50, true,
       R"({"error":"pass exactly one of ormek_amount or usds_amount","ok":false})"},
      {"wallet=" + wallet.substr(1) + "&ormek_amount=1&usds_amount=1", 50, true,
       R"({"error":"wallet must be 64-hex","ok":false})"},
      {"wallet=" + wallet + "0&ormek_amount=1", 50, true, R"({"error":"wallet must be 64-hex","ok":false})"},
      {w + "&ormek_amount=1&usds_amount=1", 50, false, R"({"error":"state lock poisoned","ok":false})"},
      {w + "&ormek_amount=0", 50, true, R"({"action":"mint","error":"amount is zero","height":50,"ok":false})"},
      // 1.99 base units' worth: nothing would be credited.
      {w + "&ormek_amount=199", 50, true, R"({"action":"mint","error":"amount is zero","height":50,"ok":false})"},
      {w + "&ormek_amount=60000000000", 50, true,
       R"({"action":"mint","error":"insufficient ORMEK collateral","height":50,"ok":false})"},
      {w + "&usds_amount=400000000", 50, true,
       R"({"action":"redeem","error":"insufficient USDS balance","height":50,"ok":false})"},
      {w + "&ormek_amount=1", 0, true,
       R"({"action":"mint","error":"oracle price is stale: pushed at height 10, now 0, max age 40000 blocks — cannot mint/redeem","height":0,"ok":false})"},
      {w + "&usds_amount=1", 40'011, true,
       R"({"action":"redeem","error":"oracle price is stale: pushed at height 10, now 40011, max age 40000 blocks — cannot mint/redeem","height":40011,"ok":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.query, c.height, c.ledger), c.want) << c.query;
  // At h + 40,000 the price is still fresh.
  EXPECT_NE(quote(w + "&usds_amount=1", 40'010).find("\"ok\":true"), std::string::npos);
}

TEST_F(Quotes, QueryDecoding) {
  // "wallet=a" is enough here, since decoding only needs the field to be present; its 64 hex
  // digits are checked later, by quote_text. The last amount is 2^128, one more than the type
  // holds.
  struct Case {
    std::string query, want;
  } cases[] = {
      {"ormek_amount=5", "rejected: missing field `wallet`"},
      {"wallet=a&ormek_amount=5&ormek_amount=6", "rejected: duplicate field `ormek_amount`"},
      {"wallet=a&wallet=b", "rejected: duplicate field `wallet`"},
      {"wallet=a&usds_amount=x", "rejected: invalid digit found in string"},
      {"wallet=a&usds_amount=", "rejected: cannot parse integer from empty string"},
      {"wallet=a&usds_amount=340282366920938463463374607431768211456",
       "rejected: number too large to fit in target type"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.query), c.want) << c.query;
  // %2B decodes to a plus sign, which the number parser accepts, and the unknown field "other" is
  // ignored.
  auto max = decode_quote_query("usds_amount=%2B340282366920938463463374607431768211455&other=1&wallet=x");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->usds_amount, kMax);
  EXPECT_EQ(max->wallet, "x");
}

TEST_F(Quotes, OverHttp) {
  AppState state = AppState::with_defaults(nullptr);
  // The server gets its own copy of the fixture's ledger, and the height is set beside it because
  // the route takes no height from the query.
  state.state->store(std::make_shared<OrmekState>(s));
  height::set(50);
  test::TestServer server{state};
  auto ok = test::http(server.port(), "GET", "/v1/usds/quote?wallet=" + wallet + "&ormek_amount=10000000000");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_NE(ok.body.find(R"("usds_to_wallet":"94952381")"), std::string::npos) << ok.body;
  // A decoding failure is answered as plain text with status 400, not as a JSON refusal.
  auto missing = test::http(server.port(), "GET", "/api/v1/usds/quote?ormek_amount=1");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `wallet`");
  height::APPLIED.store(height::UNSET);
}

}  // namespace
}  // namespace ormek_api::market_views
