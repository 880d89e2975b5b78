#include <gtest/gtest.h>

#include <set>

#include "ormek_vm/talus_cover.hpp"
#include "ormek_vm/wide.hpp"

namespace ormek_vm::contracts::talus_cover {
namespace {

using ormek_oracle::filled;
const Hash32 MASTER = filled(0xAA), OWNER = filled(0x0A), BOB = filled(0xB0);

std::string enc(const TalusCall& c) {
  auto b = TalusCall::encode(c);
  return std::string(b.begin(), b.end());
}
std::string dec_err(std::string_view json) {
  auto r = TalusCall::decode(vesk_codec::as_span(json));
  return r.ok() ? std::string("ok") : r.error().message();
}

TEST(TalusCall, EveryCallRoundTripsByteExactly) {
  const TalusCall calls[] = {call::Bootstrap{OWNER, 5},       call::Transfer{BOB, 1},
                             call::Mint{BOB, 2},              call::Burn{250},
                             call::SetFeeBps{30},             call::Pause{true},
                             call::Airdrop{{{BOB, 3}, {OWNER, 4}}},
                             call::Airdrop{},                 call::TransferOwnership{BOB},
                             call::Stake{7},                  call::Unstake{8},
                             call::BuyCover{100, 10'000, 20240101, 20241231},
                             call::Claim{9},                  call::Settle{}};
  for (const auto& c : calls) {
    const auto bytes = TalusCall::encode(c);
    auto back = TalusCall::decode(bytes);
    ASSERT_TRUE(back.ok()) << enc(c) << " " << back.error().message();
    EXPECT_EQ(*back, c);
    EXPECT_EQ(TalusCall::encode(*back), bytes);
  }
  EXPECT_EQ(enc(call::Burn{250}), R"({"call":"burn","amount":"250"})");
  EXPECT_EQ(enc(call::SetFeeBps{30}), R"({"call":"set_fee_bps","bps":30})");
  EXPECT_EQ(enc(call::Settle{}), R"({"call":"settle"})");
  EXPECT_EQ(enc(call::Airdrop{}), R"({"call":"airdrop","recipients":[]})");
  EXPECT_EQ(enc(call::BuyCover{1, 2, 20240101, 20240102}),
            R"({"call":"buy_cover","premium":"1","cover":"2","from_date":20240101,"until_date":20240102})");
}

TEST(TalusCall, ReaderAcceptsAndRefuses) {
  std::string w32 = "[1";
  for (int i = 1; i < 32; ++i) w32 += ",1";
  w32 += "]";
  const std::string p = "calldata is not a TalusCall: ";
  const struct { std::string json, want; } rows[] = {
      {R"({"call":"settle","x":1})", "ok"},
      {R"(["settle"])", "ok"},
      {R"({"amount":"250","call":"burn"})", "ok"},
      {R"({"call":"burn","amount":"+000250"})", "ok"},
      {"{\"call\":\"burn\",\"amount\":\"1\"} \n", "ok"},
      {R"({"call":"set_fee_bps","bps":18446744073709551615})", "ok"},
      {R"({"call":"airdrop","recipients":[[)" + w32 + R"(,"5"]]})", "ok"},
      {R"({"call":"burn","amount":250})", "invalid type"},
      {R"({"call":"Burn","amount":"1"})", "unknown variant `Burn`, expected one of `bootstrap`, `transfer`, `mint`, "
                                          "`burn`, `set_fee_bps`, `pause`, `airdrop`, `transfer_ownership`, `stake`, "
                                          "`unstake`, `buy_cover`, `claim`, `settle`"},
      {R"({"call":"pause"})", "missing field `on`"},
      {R"({"call":"pause","on":1})", "invalid type"},
      {R"({"amount":"1"})", "missing field `call`"},
      {R"([])", "missing field `call`"},
      {R"(["settle",1])", "invalid length"},
      {R"({"call":"set_fee_bps","bps":-1})", "invalid"},
      {R"({"call":"set_fee_bps","bps":1.5})", "invalid"},
      {R"({"call":"buy_cover","premium":"1","cover":"1","from_date":4294967296,"until_date":1})", "invalid value"},
      {R"({"call":"transfer","to":"00","amount":"1"})", "invalid type"},
      {R"({"call":"transfer","to":[1,2],"amount":"1"})", "invalid length"},
      {R"({"call":"burn","amount":"1"}x)", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"5", "invalid type"},
  };
  for (const auto& r : rows) {
    const std::string got = dec_err(r.json);
    if (r.want == "ok") {
      EXPECT_EQ(got, "ok") << r.json;
    } else {
      EXPECT_EQ(got.rfind(p + r.want, 0), 0u) << r.json << " -> " << got;
    }
  }
  EXPECT_NE(dec_err(R"({"call":"burn","amount":"1"}x)").find(" at line 1 column"), std::string::npos);
}

// Exact texts: failures met reading the text and finding "call" carry the position,
// failures met matching the chosen call's fields do not, and a call's own struct is
// named by its variant (TalusCall::Burn), not by its method name.
TEST(TalusCall, ReaderMessagesAreExact) {
  std::string w31 = "[1", w32;
  for (int i = 1; i < 31; ++i) w31 += ",1";
  w32 = w31 + ",1]";
  w31 += "]";
  const std::string p = "calldata is not a TalusCall: ";
  const std::string methods =
      "one of `bootstrap`, `transfer`, `mint`, `burn`, `set_fee_bps`, `pause`, `airdrop`, `transfer_ownership`, "
      "`stake`, `unstake`, `buy_cover`, `claim`, `settle`";
  const struct { std::string json, want; } rows[] = {
      // The top-level value and the "call" member: positioned.
      {"1.0", "invalid type: floating point `1.0`, expected internally tagged enum TalusCall at line 1 column 3"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected internally tagged enum TalusCall at line 1 "
       "column 20"},
      {"-1.5e3", "invalid type: floating point `-1500.0`, expected internally tagged enum TalusCall at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected internally tagged enum TalusCall at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum TalusCall at line 1 column 4"},
      {"null", "invalid type: null, expected internally tagged enum TalusCall at line 1 column 4"},
      {R"("burn")", R"(invalid type: string "burn", expected internally tagged enum TalusCall at line 1 column 6)"},
      {R"({"amount":"1"})", "missing field `call` at line 1 column 14"},
      {"[]", "missing field `call` at line 1 column 2"},
      {R"({"call":"burn","call":"burn"})", "duplicate field `call` at line 1 column 21"},
      {R"({"call":"Burn","amount":"1"})", "unknown variant `Burn`, expected " + methods + " at line 1 column 14"},
      {R"({"call":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"call":"burn","amount":"1"}x)", "trailing characters at line 1 column 29"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // The chosen call's fields: no position.
      {R"({"call":"burn"})", "missing field `amount`"},
      {R"({"call":"pause"})", "missing field `on`"},
      {R"({"call":"burn","amount":"1","amount":"2"})", "duplicate field `amount`"},
      {R"({"call":"burn","amount":250})", "invalid type: integer `250`, expected a string"},
      {R"({"call":"pause","on":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"call":"set_fee_bps","bps":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"call":"buy_cover","premium":"1","cover":"1","from_date":4294967296,"until_date":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"call":"transfer","to":"00","amount":"1"})", R"(invalid type: string "00", expected an array of length 32)"},
      {R"({"call":"transfer","to":)" + w31 + R"(,"amount":"1"})", "invalid length 31, expected an array of length 32"},
      {R"({"call":"transfer","to":)" + w31.substr(0, w31.size() - 1) + R"(,256],"amount":"1"})",
       "invalid value: integer `256`, expected u8"},
      {R"({"call":"transfer","to":)" + w32.substr(0, w32.size() - 1) + R"(,1],"amount":"1"})",
       "invalid length 33, expected 32 elements in sequence"},
      {R"(["burn"])", "invalid length 0, expected struct variant TalusCall::Burn with 1 element"},
      {R"(["buy_cover","1"])", "invalid length 1, expected struct variant TalusCall::BuyCover with 4 elements"},
      {R"(["burn","1","2"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["settle",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"call":"burn","amount":{}})", "invalid type: map, expected a string"},
      {R"(["burn",[]])", "invalid type: sequence, expected a string"},
      {R"({"call":"airdrop","recipients":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"call":"airdrop","recipients":[5]})", "invalid type: integer `5`, expected struct Drop"},
      {R"({"call":"airdrop","recipients":[{"to":)" + w32 + "}]}", "missing field `amount`"},
  };
  for (const auto& r : rows) EXPECT_EQ(dec_err(r.json), p + r.want) << r.json;
}

TEST(TalusCall, SelectorsDependOnTheMethodOnly) {
  EXPECT_EQ(TalusCall::selector(call::Burn{1}), TalusCall::selector(call::Burn{2}));
  std::set<Selector> seen;
  for (auto n : METHOD_NAMES) seen.insert(selector_of(n));
  EXPECT_EQ(seen.size(), 13u);
}

TEST(TalusState, ViewsOnAnEmptyLedgerAndNav) {
  OrmekState s;
  EXPECT_EQ(total_supply(s), u128(0));
  EXPECT_FALSE(bootstrapped(s));
  EXPECT_FALSE(owner(s));
  EXPECT_EQ(circulating(s), u128(0));
  EXPECT_EQ(nav_per_share_e10(s), u128(10'000'000'000ULL));
  EXPECT_FALSE(policy(s, 0));
  s.set_contract_slot(TALUS_CONTRACT_ID, slot::POOL_SHARES, ormek_oracle::u128_slot(3));
  s.set_contract_slot(TALUS_CONTRACT_ID, slot::POOL_BALANCE, ormek_oracle::u128_slot(10));
  EXPECT_EQ(nav_per_share_e10(s), u128(33'333'333'333ULL));
  Hash32 byte8{};
  byte8[8] = 1;
  s.set_contract_slot(TALUS_CONTRACT_ID, slot::PAUSED, byte8);
  EXPECT_FALSE(paused(s));
  EXPECT_EQ(hex4(Hash32{0x0a, 0xbc, 0x00, 0x07}), "0abc0007\u2026");
}

TEST(Wide, ExactMulDiv) {
  const u128 max = ~u128(0);
  EXPECT_EQ(mul_div(max, max, max), max);
  EXPECT_EQ(mul_div(max, 3, 4), max / 4 * 3 + (max % 4) * 3 / 4);
  EXPECT_FALSE(mul_div(max, 2, 1));
  EXPECT_FALSE(mul_div(1, 1, 0));
  EXPECT_EQ(mul_div(u128(1) << 100, u128(1) << 100, u128(1) << 90), u128(1) << 110);
}

// A small world: the master bootstraps with OWNER holding 1,000,000.
struct World {
  OrmekState s;
  uint64_t now = 100;
  World() {
    s.master_wallet = MASTER;
    EXPECT_EQ(run(MASTER, call::Bootstrap{OWNER, 1'000'000}), "ok");
  }
  std::string run(const Hash32& caller, const TalusCall& c) {
    auto r = apply(s, caller, TalusCall::selector(c), c, now);
    if (!r.ok()) return r.error().message();
    for (const auto& m : r->mutations) {
      if (auto* b = std::get_if<ormek_state::SetBalance>(&m)) s.set_balance(b->wallet, b->token, b->amount);
      if (auto* w = std::get_if<ormek_state::SetContractSlot>(&m)) s.set_contract_slot(w->contract, w->slot, w->value);
    }
    return "ok";
  }
  u128 talus(const Hash32& w) const { return s.balance_of(w, TALUS_TOKEN_ID); }
  // Every TALUS unit is in a balance, the underwriting pool or the reflection pool.
  bool conserved() const {
    u128 sum = 0;
    for (auto it = s.wallets.iter(); !it.done(); it.next())
      if (it.key().second == TALUS_TOKEN_ID) sum += it.value();
    return sum + pool_balance(s) + reflect_pool(s) == total_supply(s);
  }
};

TEST(TalusExec, CommonStartAndOwnership) {
  OrmekState s;
  const TalusCall settle = call::Settle{};
  EXPECT_EQ(apply(s, BOB, TalusCall::selector(call::Burn{1}), settle, 1).error().message(),
            "method selector does not match the call");
  EXPECT_EQ(apply(s, BOB, TalusCall::selector(settle), settle, 1).error().message(), "not bootstrapped");
  World w;
  EXPECT_EQ(bootstrapped(w.s), true);
  EXPECT_EQ(w.run(MASTER, call::Bootstrap{OWNER, 1}), "already bootstrapped");
  EXPECT_EQ(w.run(BOB, call::Mint{BOB, 1}), "only the owner may do that");
  EXPECT_EQ(w.run(OWNER, call::SetFeeBps{1001}), "fee 1001 bps exceeds the 1000 bps ceiling");
  EXPECT_EQ(w.run(OWNER, call::SetFeeBps{1000}), "ok");
  EXPECT_EQ(w.run(OWNER, call::TransferOwnership{Hash32{}}), "zero amount");
  std::vector<Drop> many(257, Drop{BOB, 1});
  EXPECT_EQ(w.run(OWNER, call::Airdrop{many}), "airdrop of 257 recipients exceeds 256");
  EXPECT_EQ(w.run(OWNER, call::Airdrop{}), "zero amount");
  EXPECT_TRUE(w.conserved());
}

TEST(TalusExec, TransferReflectsItsFee) {
  World w;
  EXPECT_EQ(w.run(OWNER, call::Transfer{BOB, 100}), "ok");
  EXPECT_EQ(w.talus(BOB), u128(98));
  EXPECT_EQ(reflect_pool(w.s), u128(2));
  EXPECT_EQ(w.run(OWNER, call::Transfer{BOB, 49}), "ok");  // fee rounds to 0
  EXPECT_EQ(w.talus(BOB), u128(147));
  EXPECT_EQ(w.run(OWNER, call::Transfer{OWNER, 1000}), "ok");  // to oneself: loses the fee only
  EXPECT_TRUE(w.conserved());
  w.now = 200;
  EXPECT_EQ(w.run(BOB, call::Settle{}), "ok");
  EXPECT_TRUE(w.conserved());
}

TEST(TalusExec, PoolCoverAndClaim) {
  World w;
  EXPECT_EQ(w.run(OWNER, call::Stake{10'000}), "ok");
  EXPECT_EQ(pool_shares(w.s), u128(10'000));
  EXPECT_EQ(w.run(OWNER, call::Unstake{1}), "unstake cooldown: staked at 100, allowed from 4196, now 100");
  EXPECT_EQ(w.run(OWNER, call::BuyCover{100, 10'001, 20240101, 20241231}), "cover 10001 exceeds the pool 10000");
  EXPECT_EQ(w.run(OWNER, call::BuyCover{99, 10'000, 20240101, 20241231}),
            "premium 99 below the minimum 100 for cover 10000");
  EXPECT_EQ(w.run(OWNER, call::BuyCover{1, 50, 20241301, 20241231}), "policy window is not a plausible YYYYMMDD range");
  EXPECT_EQ(w.run(OWNER, call::BuyCover{1, 50, 20240231, 20241231}), "ok");  // 31 Feb passes; minimum premium 1
  EXPECT_EQ(policy_count(w.s), 1u);
  EXPECT_EQ(policy(w.s, 0)->bought_at, 100u);

  auto push = [&](std::string_view feed, __int128 v, uint32_t date, uint64_t height) {
    for (const auto& m : ormek_oracle::gauge_mutations(ormek_oracle::feed_id(feed), v, date, height, 1, Hash32{})) {
      const auto& c = std::get<ormek_state::SetContractSlot>(m);
      w.s.set_contract_slot(c.contract, c.slot, c.value);
    }
  };
  // A reading pushed before purchase height + 4,096 cannot trigger the policy.
  push("earth.k_resid", 5, 20240301, 4195);
  push("earth.k_p99", 3, 20240301, 4195);
  w.now = 4200;
  EXPECT_EQ(w.run(BOB, call::Claim{0}), "no fresh gauge reading for earth.k_resid");
  // Nor can cover be bought for a window the gauge has already reported on.
  EXPECT_EQ(w.run(OWNER, call::BuyCover{1, 50, 20240301, 20241231}),
            "policy window must start after the latest earth.k_resid reading 20240301");
  push("earth.k_resid", 3, 20240302, 4196);
  EXPECT_EQ(w.run(BOB, call::Claim{0}), "not triggered: K\u2295 3 \u2264 p99 3 on 20240302");
  push("earth.k_resid", 4, 20240302, 4196);
  EXPECT_EQ(w.run(BOB, call::Claim{0}), "ok");
  EXPECT_EQ(w.talus(OWNER), u128(1'000'000 - 10'000 - 1 + 50));
  EXPECT_EQ(w.run(BOB, call::Claim{0}), "policy already claimed");
  EXPECT_EQ(w.run(OWNER, call::Unstake{10'000}), "ok");
  EXPECT_EQ(pool_balance(w.s), u128(0));
  EXPECT_TRUE(w.conserved());
}

TEST(TalusExec, NoZeroPayoutsAndNoWorthlessShares) {
  World w;
  EXPECT_EQ(w.run(OWNER, call::Stake{1'000}), "ok");
  EXPECT_EQ(w.run(OWNER, call::BuyCover{1'000, 1'000, 20240101, 20241231}), "ok");
  EXPECT_EQ(w.run(OWNER, call::Transfer{BOB, 10'000}), "ok");
  EXPECT_EQ(w.run(BOB, call::Stake{1}), "zero amount");  // 1 x 1000 shares / 2000 pool rounds to 0
  EXPECT_EQ(w.run(BOB, call::Stake{2}), "ok");
  EXPECT_TRUE(w.conserved());
  // A stake too small for one share is refused rather than taken as a gift.
  World v;
  EXPECT_EQ(v.run(OWNER, call::Stake{10}), "ok");
  EXPECT_EQ(v.run(OWNER, call::BuyCover{1'000, 10, 20240101, 20241231}), "ok");  // pool 1010, shares 10
  EXPECT_EQ(v.run(OWNER, call::Stake{100}), "zero amount");
  v.now = 10'000;
  EXPECT_EQ(v.run(OWNER, call::Unstake{10}), "ok");
  EXPECT_TRUE(v.conserved());
}

}  // namespace
}  // namespace ormek_vm::contracts::talus_cover
