/*
 * These tests pin exact integer results and error texts, so a change in rounding or in the order
 * of checks shows up. Hand-worked cases cover deposits, withdrawals and swaps at their limits, and
 * the last test replays a file of swap figures. Errors are mostly compared through display(),
 * which checks the kind and its two numbers together.
 */
#include "ormek_dex/dex.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace ormek_dex {
namespace {

using K = DexError::Kind;

// Takes digits only and checks neither other characters nor overflow; an empty string gives 0.
u128 parse_u128(const std::string& s) {
  u128 v = 0;
  for (char c : s) v = v * 10 + u128(c - '0');
  return v;
}

// `shares` need not match the reserves: swap only asks that it is not zero.
DexPool pool(u128 a, u128 b, u128 shares, uint16_t fee = 30) { return DexPool{a, b, shares, 0, 0, fee}; }

// The net input is 10,000 × 9,970 = 99,700,000 in scaled units. Times 2,000,000 and divided by
// 10,000,000,000 + 99,700,000 that is 19,743.16, cut to 19,743. Reserve a grows by the full
// 10,000, not by 9,970.
TEST(Dex, WorkedSwap) {
  auto r = swap(pool(1'000'000, 2'000'000, 1'414'213), false, 10'000, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, u128(19'743));
  EXPECT_EQ(r->fee, u128(30));
  EXPECT_EQ(r->pool.reserve_a, u128(1'010'000));
  EXPECT_EQ(r->pool.reserve_b, u128(1'980'257));
  EXPECT_EQ(r->pool.accrued_fees_a, u128(30));
  EXPECT_EQ(r->pool.accrued_fees_b, u128(0));
}

TEST(Dex, Deposits) {
  struct Case {
    DexPool pool;
    u128 a, b;
    uint16_t fee;
    u128 shares;  // or the error
    std::string error;
  };
  // No shares but leftover reserves, accruals and fee: a deposit must treat it as a new pool.
  DexPool stale{5'000, 7'000, 0, 99, 98, 500};
  const Case cases[] = {
      {DexPool{}, 1, 1, 30, 1, ""},
      {DexPool{}, 4, 9, 30, 6, ""},
      {DexPool{}, 2, 3, 30, 2, ""},
      {DexPool{}, 2, 3, 1000, 2, ""},
      {DexPool{}, 2, 3, 1001, 0, "fee 1001 bps exceeds max 1000 bps"},
      {DexPool{}, 0, 3, 30, 0, "zero amount"},
      {DexPool{}, u128(1) << 64, u128(1) << 64, 30, 0, "math overflow"},
      {stale, 16, 25, 40, 20, ""},
      {pool(100, 200, 141), 10, 21, 30, 0, "deposit ratio doesn't match current pool ratio"},
      {pool(100, 200, 141), 10, 20, 30, 14, ""},
      {pool(1'000'000, 2'000'000, 5), 2, 4, 30, 0, "zero amount"},
      {pool(0, 200, 141), 10, 20, 30, 0, "pool is empty"},
  };
  for (const auto& c : cases) {
    auto r = add_liquidity(c.pool, c.a, c.b, c.fee);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << display(r.error());
      EXPECT_EQ(r->shares, c.shares);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(display(r.error()), c.error);
    }
  }
  // Comparing the whole record shows that none of the old values survive; the shares are sqrt(16 ×
  // 25) = 20.
  auto fresh = add_liquidity(stale, 16, 25, 40);
  EXPECT_EQ(fresh->pool, (DexPool{16, 25, 20, 0, 0, 40}));
  EXPECT_EQ(isqrt(~u128(0)), (u128(1) << 64) - 1);
}

TEST(Dex, Withdrawals) {
  // Both reserves are under the floor of 1,000 already, yet a full withdrawal goes through.
  auto all = remove_liquidity(pool(500, 700, 10), 10);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->out_a, u128(500));
  EXPECT_EQ(all->out_b, u128(700));
  EXPECT_EQ(all->pool.lp_shares, u128(0));

  // Burning 2 of 3 shares pays 1,000 and 2,000, leaving 500 and 1,000. Only the 500 breaks the
  // floor, as exactly 1,000 is allowed.
  auto near = remove_liquidity(pool(1'500, 3'000, 3), 2);
  ASSERT_FALSE(near.ok());
  EXPECT_EQ(display(near.error()), "reserve floor violated: reserve would drop to 500, floor is 1000");
  auto too_many = remove_liquidity(pool(1'500, 3'000, 3), 4);
  EXPECT_EQ(display(too_many.error()), "not enough shares: have 3, requested 4");
  EXPECT_EQ(display(remove_liquidity(pool(1'500, 3'000, 3), 0).error()), "zero amount");
  EXPECT_EQ(display(remove_liquidity(pool(1'500, 3'000, 0), 1).error()), "pool is empty");
  auto part = remove_liquidity(pool(10'000, 30'001, 7), 3);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part->out_a, u128(4'285));  // rounded down, in the pool's favour
  EXPECT_EQ(part->out_b, u128(12'857));
}

TEST(Dex, SwapEdges) {
  // One unit sold here is worth about 0.002 of the other token, which rounds to 0 and is refused
  // even with `min_out` 0.
  auto zero_out = swap(pool(1'000'000, 2'000, 10), false, 1, 0);
  EXPECT_EQ(display(zero_out.error()), "slippage exceeded: expected at least 0, got 0");
  // Output reserve 2,000: selling enough to take 1,001 leaves 999, 1,000 leaves 1,000.
  DexPool p = pool(1'000'000, 2'000, 10, 0);
  u128 lo = 1, hi = 10'000'000;
  while (lo < hi) {  // smallest input whose output reaches 1,001
    u128 mid = (lo + hi) / 2;
    auto r = swap(p, false, mid, 0);
    // An output of 1,001 breaks the floor, so a failed swap means the input is too large. Inputs
    // that sell for 0 fail too, but the search never probes that low: its midpoints start at
    // 5,000,000 and close in on 1,002,003.
    if (!r.ok() || r->out >= 1'001) hi = mid; else lo = mid + 1;
  }
  auto floor_hit = swap(p, false, lo, 0);
  EXPECT_EQ(display(floor_hit.error()), "reserve floor violated: reserve would drop to 999, floor is 1000");
  auto at_floor = swap(p, false, lo - 1, 0);
  ASSERT_TRUE(at_floor.ok());
  EXPECT_EQ(at_floor->pool.reserve_b, u128(1'000));
  EXPECT_EQ(at_floor->fee, u128(0));
  // The output, 4, can still be computed; it is the product of the two reserves, 2^128, that no
  // longer fits.
  EXPECT_EQ(display(swap(pool(u128(1) << 64, u128(1) << 64, 1), false, 5, 0).error()), "math overflow");
  // The helper sets a fee that add_liquidity would refuse, so this reaches swap's own check.
  EXPECT_EQ(display(swap(pool(5'000, 5'000, 1, 1001), false, 5, 0).error()), "fee 1001 bps exceeds max 1000 bps");
  EXPECT_EQ(display(swap(pool(5'000, 5'000, 1), false, 100, 200).error()),
            "slippage exceeded: expected at least 200, got 97");
}

// Figures from tests/gen_vectors.py (Python integers, written from the rules alone).
TEST(Dex, SwapAgreesWithIndependentFigures) {
  std::ifstream in(std::string(ORMEK_TEST_DIR) + "/data/vectors.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int n = 0;
  // Indexed by the numeric value of Kind, so the names must stay in the enum's order.
  const char* names[] = {"ZeroAmount", "EmptyPool", "MathOverflow", "SlippageExceeded", "ReserveFloorViolated",
                         "KInvariantViolated", "FeeTooHigh", "InsufficientShares", "RatioMismatch"};
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string op, ra, rb, fee, dir, amt, min_out, arrow, a, b;
    s >> op >> ra >> rb >> fee >> dir >> amt >> min_out >> arrow >> a >> b;
    auto r = swap(pool(parse_u128(ra), parse_u128(rb), 1, uint16_t(std::stoi(fee))), dir == "1", parse_u128(amt),
                  parse_u128(min_out));
    // A refused swap has one word after the arrow, the error's name, which leaves `b` empty; a
    // successful one has the output and the fee.
    if (b.empty()) {
      ASSERT_FALSE(r.ok()) << line;
      EXPECT_EQ(names[int(r.error().kind)], a) << line;
    } else {
      ASSERT_TRUE(r.ok()) << line << ": " << display(r.error());
      EXPECT_EQ(r->out, parse_u128(a)) << line;
      EXPECT_EQ(r->fee, parse_u128(b)) << line;
    }
    ++n;
  }
  // Without the count, an empty or shortened file would pass.
  EXPECT_EQ(n, 400);
}

}  // namespace
}  // namespace ormek_dex
