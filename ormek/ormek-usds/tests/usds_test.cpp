/*
 * Checks the planners against figures worked out by hand. A test builds a small ledger with
 * priced, sets the balances it needs, asks for a plan, applies it with commit and reads the
 * balances back. Planning alone leaves the ledger as it was, so balances are compared only after
 * commit. Refusals are compared as display text, with "ok" standing for success, so a plan that
 * wrongly succeeds shows up as a mismatch.
 */
#include "ormek_usds/usds.hpp"

#include <gtest/gtest.h>

namespace ormek_usds {
namespace {

using ormek_state::NATIVE;
const Hash32 ALICE = ormek_oracle::filled(0xA1);

// Takes the slots from the oracle's own mutations, so the tests do not depend on how a price is
// stored. std::get throws if one of them is ever something other than a slot write.
OrmekState priced(u128 price, uint64_t pushed_at) {
  OrmekState s;
  for (const auto& m : ormek_oracle::price_mutations(price, pushed_at)) {
    const auto& w = std::get<ormek_state::SetContractSlot>(m);
    s.set_contract_slot(w.contract, w.slot, w.value);
  }
  return s;
}

// Applies a plan's mutations as the commit would (absolute balances, slot writes).
void commit(OrmekState& s, const std::vector<StateMutation>& ms) {
  // Goes in list order, so a later write to the same balance replaces an earlier one. Mutations of
  // other kinds would be skipped without notice.
  for (const auto& m : ms) {
    if (auto* b = std::get_if<ormek_state::SetBalance>(&m)) s.set_balance(b->wallet, b->token, b->amount);
    if (auto* c = std::get_if<ormek_state::SetContractSlot>(&m)) s.set_contract_slot(c->contract, c->slot, c->value);
  }
}

// A template over the result type, so one helper serves the results of all three planners.
std::string text(const auto& r) { return r.ok() ? std::string("ok") : r.error().message(); }

TEST(Usds, WorkedMintFigures) {
  OrmekState s = priced(200'000'000, 10);
  s.set_balance(ALICE, NATIVE, 10'000'000'000ULL);
  auto r = plan_mint(s, ALICE, 10'000'000'000ULL, 10);
  ASSERT_TRUE(r.ok()) << text(r);
  EXPECT_EQ(r->usds_credited, u128(189'904'762));
  // The supply slot, the wallet's and the vault's coins, then the wallet's and the genesis
  // master's USDS.
  ASSERT_EQ(r->mutations.size(), 5u);
  commit(s, r->mutations);
  // Net plus fee: 189,904,762 + 571,428.
  EXPECT_EQ(read_supply(s), u128(190'476'190));
  EXPECT_EQ(s.balance_of(ALICE, USDS_TOKEN_ID), u128(189'904'762));
  EXPECT_EQ(s.balance_of(ormek_state::GENESIS_MASTER_WALLET, USDS_TOKEN_ID), u128(571'428));
  EXPECT_EQ(s.balance_of(USDS_VAULT_WALLET, NATIVE), u128(10'000'000'000ULL));
  EXPECT_EQ(s.balance_of(ALICE, NATIVE), u128(0));
}

TEST(Usds, WorkedRedeemAndWelfareFigures) {
  OrmekState s = priced(200'000'000, 10);
  s.set_balance(ALICE, USDS_TOKEN_ID, 100'000'000);
  s.set_balance(USDS_VAULT_WALLET, NATIVE, 5'000'000'000ULL);
  auto r = plan_redeem(s, ALICE, 100'000'000, 10);
  ASSERT_TRUE(r.ok()) << text(r);
  EXPECT_EQ(r->native_credited, u128(4'985'000'000ULL));
  commit(s, r->mutations);
  EXPECT_EQ(s.balance_of(ormek_state::GENESIS_MASTER_WALLET, NATIVE), u128(15'000'000));
  EXPECT_EQ(s.balance_of(USDS_VAULT_WALLET, NATIVE), u128(0));  // exactly the gross: allowed

  OrmekState w = priced(200'000'000, 10);
  const Hash32 treasury = ormek_bank::welfare::WELFARE_TREASURY;
  // Exactly the collateral plus the fee of 7, so the treasury ends at 0 and the boundary case have
  // == need is accepted.
  w.set_balance(treasury, NATIVE, 5'250'000'000ULL + 7);
  auto p = plan_welfare_mint(w, treasury, ALICE, 100'000'000, 7, 10);
  ASSERT_TRUE(p.ok()) << text(p);
  EXPECT_EQ(p->collateral, u128(5'250'000'000ULL));
  ASSERT_EQ(p->mutations.size(), 4u);
  commit(w, p->mutations);
  EXPECT_EQ(w.balance_of(treasury, NATIVE), u128(0));
  // Runs on a new ledger where the treasury holds nothing, so the message reports 0 held against
  // the full need.
  auto short_by_one = plan_welfare_mint(priced(200'000'000, 10), treasury, ALICE, 100'000'000, 7, 10);
  EXPECT_EQ(text(short_by_one), "welfare payer holds 0 glyphs but the mint needs 5250000007 (collateral + fee)");
}

TEST(Usds, RefusalsInOrder) {
  OrmekState none;
  // Less than the 5 that a row below asks for, so that row also shows a missing price being
  // reported before a missing balance.
  none.set_balance(ALICE, NATIVE, 1);
  OrmekState fresh = priced(200'000'000, 10);
  fresh.set_balance(ALICE, NATIVE, 100'000'000'000ULL);
  OrmekState vault_short = priced(200'000'000, 10);
  vault_short.set_balance(ALICE, USDS_TOKEN_ID, 100'000'000);
  // One glyph below the 5,000,000,000 gross that redeeming 100,000,000 units releases.
  vault_short.set_balance(USDS_VAULT_WALLET, NATIVE, 4'999'999'999ULL);
  // Where a row breaks several rules at once, the expected text names the check that must come
  // first: a zero amount on an unpriced ledger is reported as zero. The stale row is 40,001 blocks
  // old, one past the limit.
  const struct {
    const OrmekState* s;
    int op;  // 0 mint, 1 redeem, 2 welfare
    u128 amount;
    uint64_t height;
    std::string text;
  } rows[] = {
      {&none, 0, 0, 10, "amount is zero"},
      {&none, 0, 5, 10, "oracle price is unset (0) \u2014 cannot mint/redeem"},
      {&fresh, 0, 5, 40'011,
       "oracle price is stale: pushed at height 10, now 40011, max age 40000 blocks \u2014 cannot mint/redeem"},
      {&fresh, 0, 200'000'000'000ULL, 10, "insufficient ORMEK collateral"},
      {&fresh, 0, 99, 10, "amount is zero"},  // value 19,800,000,000 < 2 x 10^10
      {&fresh, 1, 5, 10, "insufficient USDS balance"},
      {&vault_short, 1, 100'000'000, 10, "vault underfunded for this redemption"},
      {&fresh, 2, 5, 10, "insufficient ORMEK collateral"},  // payer = vault, before the price
  };
  for (const auto& r : rows) {
    std::string got;
    if (r.op == 0) got = text(plan_mint(*r.s, ALICE, r.amount, r.height));
    if (r.op == 1) got = text(plan_redeem(*r.s, ALICE, r.amount, r.height));
    if (r.op == 2) got = text(plan_welfare_mint(*r.s, USDS_VAULT_WALLET, ALICE, r.amount, 0, r.height));
    EXPECT_EQ(got, r.text);
  }
}

TEST(Usds, EdgeAmounts) {
  // Exactly 2 x 10^10 of value mints gross 1, fee 0, net 1.
  OrmekState s = priced(200'000'000, 10);
  // 100 glyphs x 200,000,000 / 10^10 is 2 units, and 20,000 / 10,500 rounds down to 1. One glyph
  // less would mint nothing.
  s.set_balance(ALICE, NATIVE, 100);
  auto m = plan_mint(s, ALICE, 100, 10);
  ASSERT_TRUE(m.ok()) << text(m);
  EXPECT_EQ(m->usds_credited, u128(1));
  // A supply slot that lags the balances floors at 0.
  OrmekState r = priced(200'000'000, 10);
  // No supply slot is set, so the recorded supply is 0 although the wallet holds 50.
  r.set_balance(ALICE, USDS_TOKEN_ID, 50);
  r.set_balance(USDS_VAULT_WALLET, NATIVE, 50);
  auto p = plan_redeem(r, ALICE, 1, 10);
  ASSERT_TRUE(p.ok()) << text(p);
  // The fee, 50 x 30 / 10,000, rounds down to 0, so the net equals the gross.
  EXPECT_EQ(p->native_credited, u128(50));  // 1 x 10^10 / 2 x 10^8
  commit(r, p->mutations);
  EXPECT_EQ(read_supply(r), u128(0));
  // At this price one unit is worth 10^10 / (2 x 10^10) glyphs, which rounds down to 0.
  OrmekState tiny = priced(u128(20'000'000'000ULL), 10);  // $200 per coin
  tiny.set_balance(ALICE, USDS_TOKEN_ID, 1);
  // A gross of 0 would burn the USDS for nothing: refused.
  EXPECT_EQ(text(plan_redeem(tiny, ALICE, 1, 10)), "amount is zero");
  // The genesis master minting for itself receives net and fee on one balance.
  OrmekState g = priced(200'000'000, 10);
  g.set_balance(ormek_state::GENESIS_MASTER_WALLET, NATIVE, 10'000'000'000ULL);
  auto gm = plan_mint(g, ormek_state::GENESIS_MASTER_WALLET, 10'000'000'000ULL, 10);
  ASSERT_TRUE(gm.ok());
  commit(g, gm->mutations);
  // The sum of 189,904,762 and 571,428. If the fee write ignored the net written before it, only
  // 571,428 would remain.
  EXPECT_EQ(g.balance_of(ormek_state::GENESIS_MASTER_WALLET, USDS_TOKEN_ID), u128(190'476'190));
}

}  // namespace
}  // namespace ormek_usds
