// Seeded random sequences of transactions through commit_signed_tx: value moves only by
// the documented mint and burn paths, and refusals change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>

#include "fixtures.hpp"
#include "ormek_usds/usds.hpp"
#include "ormek_vm/talus_cover.hpp"

namespace ormek_apply {
namespace {

using namespace test;
namespace tx = ormek_tx;
namespace talus = ormek_vm::contracts::talus_cover;

const Hash32 MASTER = filled(0xAA), X = filled(0x11), Y = filled(0x22);
// The master wallet is one of the four random parties, so it also sends, receives and trades
// during the run.
const Hash32 W[4] = {filled(0x31), filled(0x32), filled(0x33), MASTER};

// Sums wallet balances by the token half of the key, then adds both reserves of each pool. Amounts
// a contract keeps in its own slots are not included, so checks on contract tokens must add them
// separately. A token nobody holds reads as 0, since the map creates missing entries at zero.
std::map<Hash32, u128> totals(const OrmekState& s) {
  std::map<Hash32, u128> t;
  for (auto it = s.wallets.iter(); !it.done(); it.next()) t[it.key().second] += it.value();
  for (auto it = s.pools.iter(); !it.done(); it.next()) {
    t[it.value().token_a] += it.value().reserve_a;
    t[it.value().token_b] += it.value().reserve_b;
  }
  return t;
}

// Transaction kinds without a fee member count as 0, decided at compile time by the requires test.
u128 fee_of(const tx::OrmekTx& t) {
  return std::visit([](const auto& k) -> u128 {
    if constexpr (requires { k.fee; }) return k.fee; else return 0;
  }, t.as_variant());
}

tx::ContractCall talus_call(const Hash32& from, const talus::TalusCall& c, u128 fee) {
  auto data = talus::TalusCall::encode(c);
  return tx::ContractCall{from, talus::TALUS_CONTRACT_ID, talus::TalusCall::selector(c), data, 0, fee};
}

TEST(Property, ValueIsConservedPerToken) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    // Plain modulo on mt19937_64 repeats on any standard library, which the standard distributions
    // do not promise; a failing seed can therefore be replayed.
    auto pick = [&](uint64_t n) { return rng() % n; };
    OrmekState s;
    s.master_wallet = MASTER;
    for (const Hash32& w : W) {
      s.set_balance(w, NATIVE, 1'000'000'000'000ULL);
      s.set_balance(w, X, 1'000'000'000ULL);
      s.set_balance(w, Y, 1'000'000'000ULL);
    }
    // These ids must be derived from the same pair and fee rate (30 and 0) that the two opening
    // deposits below pass.
    const Hash32 pools[2] = {ormek_state::derive_pool_id(X, Y, 30), ormek_state::derive_pool_id(X, NATIVE, 0)};
    uint64_t h = 1;
    ASSERT_TRUE(commit_signed_tx(s, envelope(tx::OraclePush{MASTER, 200'000'000, 1}), h++).ok());
    ASSERT_TRUE(commit_signed_tx(s, envelope(talus_call(MASTER, talus::call::Bootstrap{W[0], 1'000'000'000}, 0)), h++)
                    .ok());
    ASSERT_TRUE(commit_signed_tx(s, envelope(tx::LpDeposit{W[0], pools[0], X, Y, 1'000'000, 2'000'000, 30, 0}), h++).ok());
    ASSERT_TRUE(commit_signed_tx(s, envelope(tx::LpDeposit{W[1], pools[1], X, NATIVE, 1'000'000, 1'000'000, 0, 0}), h++)
                    .ok());
    int accepted = 0;
    std::map<std::string, int> landed;
    for (int step = 0; step < 400; ++step, ++h) {
      // Sender and receiver may be the same wallet, so self-transfers are covered too.
      const Hash32 from = W[pick(4)], to = W[pick(4)];
      const u128 fee = pick(4);
      const Hash32 pool = pools[pick(2)];
      tx::OrmekTx t;
      switch (pick(8)) {
        case 0: t = tx::Send{from, to, 1 + pick(100'000), pick(2) ? X : Y, fee}; break;
        case 1: {
          const auto* p = s.pool(pool);
          t = tx::Swap{from, pool, pick(2) ? p->token_a : p->token_b, 1 + pick(50'000), 0, fee};
          break;
        }
        case 2: {
          const auto* p = s.pool(pool);
          // Dividing by the gcd gives the smallest whole amounts in the pool's exact ratio:
          // reserves 1,000,000 and 2,000,000 reduce to 1 and 2, and k = 3 deposits 3 and 6. The
          // max with 1 avoids dividing by zero when both reserves are 0, because gcd(0, 0) is 0.
          const u128 g = std::max<uint64_t>(1, std::gcd(uint64_t(p->reserve_a), uint64_t(p->reserve_b))), k = 1 + pick(3);
          t = tx::LpDeposit{from, pool, p->token_a, p->token_b, p->reserve_a / g * k, p->reserve_b / g * k, p->fee_bps, fee};
          break;
        }
        case 3: t = tx::LpWithdraw{from, pool, s.balance_of(from, lp_token_id(pool)) / (1 + pick(4)), fee}; break;
        case 4: t = tx::UsdsMint{from, 1 + pick(100'000'000'000ULL), fee}; break;
        case 5: t = tx::UsdsRedeem{from, s.balance_of(from, ormek_usds::USDS_TOKEN_ID) / (1 + pick(3)), fee}; break;
        case 6: {
          talus::TalusCall c;
          switch (pick(6)) {
            case 0: c = talus::call::Transfer{to, 1 + pick(1'000'000)}; break;
            case 1: c = talus::call::Stake{1 + pick(1'000'000)}; break;
            case 2: c = talus::call::Unstake{1 + pick(1'000'000)}; break;
            case 3: c = talus::call::BuyCover{1 + pick(10'000), 1 + pick(100'000), 20300101, 20301231}; break;
            case 4: c = talus::call::Burn{1 + pick(1'000)}; break;
            default: c = talus::call::Settle{}; break;
          }
          t = talus_call(from, c, fee);
          break;
        }
        default:
          // The cast to a signed type comes before the subtraction, so values run from -500 to 499
          // instead of wrapping in uint64_t.
          t = tx::GaugePush{MASTER, ormek_oracle::feed_id(pick(2) ? "earth.k_resid" : "earth.k_p99"),
                            __int128(pick(1000)) - 500, 20200101, {}, fee};
          break;
      }
      auto before = totals(s);
      const auto roots = s.roots();
      auto r = commit_signed_tx(s, envelope(t), h);
      auto after = totals(s);
      if (!r.ok()) {
        // A refused transaction must leave the roots as they were; its height is still used up,
        // since the loop header advances h.
        EXPECT_EQ(s.roots(), roots) << r.error().message();
        continue;
      }
      ++accepted;
      const std::string kind(tx::tx_kind_name(t.kind()));
      ++landed[kind];
      // No transaction here mints or burns X or Y; swaps and liquidity moves only shift them
      // between wallets and reserves.
      for (const Hash32& token : {X, Y}) EXPECT_EQ(after[token], before[token]) << kind;
      // The native coin leaves only as fees; the stablecoin vault holds what mints lock.
      EXPECT_EQ(after[NATIVE] + fee_of(t), before[NATIVE]) << kind;
      EXPECT_EQ(after[ormek_usds::USDS_TOKEN_ID], ormek_usds::read_supply(s)) << kind;
      for (const Hash32& p : pools) {
        if (const auto* ps = s.pool(p)) {
          // Shares held across the wallets must add up to what the pool records as issued.
          EXPECT_EQ(after[lp_token_id(p)], ps->lp_shares) << kind;
        }
      }
      EXPECT_EQ(after[talus::TALUS_TOKEN_ID] + talus::pool_balance(s) + talus::reflect_pool(s), talus::total_supply(s))
          << kind;
    }
    // Guards against an empty pass: if nearly everything were refused, the conservation checks
    // above would hardly run.
    EXPECT_GT(accepted, 100) << seed;
    for (const char* k : {"Send", "Swap", "LpDeposit", "LpWithdraw", "UsdsMint", "UsdsRedeem", "ContractCall", "GaugePush"})
      EXPECT_GT(landed[k], 0) << k << " never landed, seed " << seed;
  }
}

}  // namespace
}  // namespace ormek_apply
