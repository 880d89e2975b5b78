// The commit's re-check of exchange deltas: the pool after must follow from the stored
// pool, swaps keep the constant product, and the sender pays.
#include <gtest/gtest.h>

#include "ormek_state/commit.hpp"

namespace ormek_state {
namespace {

// Repeats one byte through the whole id, so ids made from different bytes can't collide.
Hash32 id_of(uint8_t b) {
  Hash32 h{};
  h.fill(b);
  return h;
}
const Hash32 ALICE = id_of(0xA1), POOL = id_of(0x50), X = id_of(0x11), Y = id_of(0x22);
// Reserves of 1,000,000 X and 2,000,000 Y give k = 2,000,000,000,000, the product a swap must not
// shrink. The 1,000 is the LP share supply and 30 the fee_bps.
const PoolState P{X, Y, 1'000'000, 2'000'000, 1'000, 30, 0};

// ALICE's balances set the edges the tests probe: a fee of 101 or an input of 100,001 X is one
// more than she holds. She starts with no Y.
OrmekState ledger() {
  OrmekState s;
  s.set_pool(POOL, P);
  s.set_balance(ALICE, X, 100'000);
  s.set_balance(ALICE, NATIVE, 100);
  return s;
}

// Commits one delta as a whole transition and turns the result into text, so a row can compare
// success and refusal alike. The ledger is changed in place on success.
std::string commit(OrmekState& s, StateMutation m) {
  auto r = commit_state_transition(s, StateTransition{1, {std::move(m)}}, 1);
  return r.ok() ? "ok" : r.error().message();
}

// Takes the pool by value, so P keeps its reserves; tokens, shares and fees carry over.
PoolState with(PoolState p, u128 a, u128 b) {
  p.reserve_a = a;
  p.reserve_b = b;
  return p;
}

TEST(ExchangeDelta, SwapRowsAsTable) {
  const std::string inv = "delta math invariant failed: ";
  PoolState fees = with(P, 1'010'000, 1'980'257);
  fees.accrued_fees = 77;  // not checked: stored as given
  // The good swap leaves 2,000,000 - 19,743 = 1,980,257 Y, and 1,010,000 * 1,980,257 is above k.
  // Paying out 19,803 leaves 1,980,197, whose product is 1,999,998,970,000, just below k.
  const struct { SwapDelta d; std::string want; } rows[] = {
      {{ALICE, id_of(9), X, 10'000, Y, 19'743, 1, with(P, 1'010'000, 1'980'257)}, "delta against unknown pool"},
      {{ALICE, POOL, X, 10'000, X, 19'743, 1, with(P, 1'010'000, 1'980'257)}, inv + "swap delta tokens don't match pool pair"},
      {{ALICE, POOL, id_of(3), 1, Y, 1, 1, P}, inv + "swap delta tokens don't match pool pair"},
      {{ALICE, POOL, X, 10'000, Y, 19'743, 1, with(P, 1'010'000, 1'980'258)},
       inv + "swap delta pool_after reserves don't match in_amt / out_amt"},
      {{ALICE, POOL, X, 10'000, Y, 19'803, 1, with(P, 1'010'000, 1'980'197)},
       inv + "swap delta shrinks the constant-product invariant k"},
      {{ALICE, POOL, X, 10'000, Y, 19'743, 101, with(P, 1'010'000, 1'980'257)},
       inv + "swap delta sender NATIVE balance can't cover fee"},
      {{ALICE, POOL, X, 100'001, Y, 1, 1, with(P, 1'100'001, 1'999'999)}, inv + "swap delta sender can't cover in_amt"},
      {{ALICE, POOL, X, 10'000, Y, 19'743, 1, fees}, "ok"},
  };
  for (const auto& r : rows) {
    // A new ledger for each row keeps the accepted swap from affecting other rows; a refused one
    // must leave the roots as they were.
    OrmekState s = ledger();
    const StateRoots before = s.roots();
    EXPECT_EQ(commit(s, r.d), r.want);
    if (r.want != "ok") {
      EXPECT_EQ(s.roots(), before);
    }
  }
  OrmekState s = ledger();
  ASSERT_EQ(commit(s, SwapDelta{ALICE, POOL, X, 10'000, Y, 19'743, 1, fees}), "ok");
  EXPECT_EQ(s.balance_of(ALICE, Y), u128(19'743));
  EXPECT_EQ(s.balance_of(ALICE, X), u128(90'000));
  EXPECT_EQ(s.balance_of(ALICE, NATIVE), u128(99));
  EXPECT_EQ(s.pool(POOL)->accrued_fees, u128(77));
}

TEST(ExchangeDelta, LpRows) {
  const std::string inv = "delta math invariant failed: ";
  // A new pool is created by its first deposit, with any fee.
  OrmekState s = ledger();
  const Hash32 fresh = id_of(0x51);
  PoolState first{X, NATIVE, 10, 20, 14, 999, 0};
  EXPECT_EQ(commit(s, LpDelta{ALICE, fresh, 10, 20, 14, 5, first}), "ok");
  EXPECT_EQ(s.balance_of(ALICE, NATIVE), u128(75));  // 100 - 20 - 5
  PoolState refee = with(P, 1'000'010, 2'000'020);
  // Reserves and shares grow in step with the deposit, so fee_bps going from 30 to 31 is what gets
  // refused.
  refee.lp_shares = 1'010;
  refee.fee_bps = 31;
  EXPECT_EQ(commit(s, LpDelta{ALICE, POOL, 10, 20, 10, 0, refee}),
            inv + "lp delta mutated pool token pair or fee_bps on existing pool");
  // Burning everything leaves the pool stored with zeros; a zero fee needs no native.
  OrmekState b = ledger();
  b.set_balance(ALICE, NATIVE, 0);
  PoolState empty = with(P, 0, 0);
  empty.lp_shares = 0;
  EXPECT_EQ(commit(b, LpBurnDelta{ALICE, POOL, 1'000, 1'000'000, 2'000'000, 0, empty}), "ok");
  EXPECT_EQ(*b.pool(POOL), empty);
  EXPECT_EQ(b.balance_of(ALICE, Y), u128(2'000'000));
  OrmekState u = ledger();
  // One share more than the pool's 1,000.
  EXPECT_EQ(commit(u, LpBurnDelta{ALICE, POOL, 1'001, 0, 0, 0, P}), inv + "lp-burn shares underflow");
}

}  // namespace
}  // namespace ormek_state
