/*
 * Each of the three operations works in the same way: it refuses bad input first, computes with
 * overflow-checked helpers, and returns either a changed copy of the pool or a DexError. The
 * caller's pool is never written, so a failure at any step leaves nothing half done. Where several
 * errors apply, the order of the checks decides which one is reported. Shares and payouts are
 * divided rounding down, so remainders stay in the pool.
 */
#include "ormek_dex/dex.hpp"

namespace ormek_dex {

namespace {

using vesk_core::Err;
using K = DexError::Kind;

DexError error(K kind, u128 a = 0, u128 b = 0) { return DexError{kind, a, b}; }

// The builtins return true on overflow, hence the negation: false means `out` holds a wrapped
// value and must not be used. For unsigned values, sub fails when y > x.
bool mul(u128 x, u128 y, u128& out) { return !__builtin_mul_overflow(x, y, &out); }
bool add(u128 x, u128 y, u128& out) { return !__builtin_add_overflow(x, y, &out); }
bool sub(u128 x, u128 y, u128& out) { return !__builtin_sub_overflow(x, y, &out); }

int bit_length(u128 v) {
  int n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

}  // namespace

std::string to_decimal(u128 v) {
  if (v == 0) return "0";
  // 40 characters are enough: the largest 128-bit value has 39 digits. They are filled from the
  // back, as the lowest digit comes first.
  char buf[40];
  int i = 40;
  while (v) {
    buf[--i] = char('0' + int(v % 10));
    v /= 10;
  }
  return std::string(buf + i, buf + 40);
}

std::string display(const DexError& e) {
  switch (e.kind) {
    case K::ZeroAmount: return "zero amount";
    case K::EmptyPool: return "pool is empty";
    case K::MathOverflow: return "math overflow";
    case K::SlippageExceeded:
      return "slippage exceeded: expected at least " + to_decimal(e.a) + ", got " + to_decimal(e.b);
    case K::ReserveFloorViolated:
      return "reserve floor violated: reserve would drop to " + to_decimal(e.a) + ", floor is " + to_decimal(e.b);
    case K::KInvariantViolated: return "k-invariant violation: new_k < old_k";
    case K::FeeTooHigh: return "fee " + to_decimal(e.a) + " bps exceeds max " + to_decimal(e.b) + " bps";
    case K::InsufficientShares:
      return "not enough shares: have " + to_decimal(e.a) + ", requested " + to_decimal(e.b);
    case K::RatioMismatch: return "deposit ratio doesn't match current pool ratio";
  }
  return {};
}

// The start is at or above the root and each step falls until one no longer does. For p = 6 (3
// bits) x starts at 4, then 2, and the next step gives 2 again, so 2 is returned. The early return
// also keeps p = 0 from reaching a division by zero.
u128 isqrt(u128 p) {
  if (p < 2) return p;
  u128 x = u128(1) << ((bit_length(p) + 1) / 2);
  for (;;) {
    u128 next = (x + p / x) / 2;
    if (next >= x) return x;
    x = next;
  }
}

vesk_core::Result<AddResult, DexError> add_liquidity(const DexPool& pool, u128 amt_a, u128 amt_b, uint16_t fee_bps) {
  if (amt_a == 0 || amt_b == 0) return Err(error(K::ZeroAmount));
  // Zero shares, not zero reserves, mark a first deposit. Reserves and accruals left in the record
  // are replaced, and only here does `fee_bps` count; later deposits keep the pool's fee.
  if (pool.lp_shares == 0) {
    if (fee_bps > MAX_FEE_BPS) return Err(error(K::FeeTooHigh, fee_bps, MAX_FEE_BPS));
    u128 p;
    if (!mul(amt_a, amt_b, p)) return Err(error(K::MathOverflow));
    u128 shares = isqrt(p);
    return AddResult{DexPool{amt_a, amt_b, shares, 0, 0, fee_bps}, shares};
  }
  if (pool.reserve_a == 0 || pool.reserve_b == 0) return Err(error(K::EmptyPool));
  u128 l, r;
  // Cross products compare the ratios exactly, without division: 10:21 into 100:200 gives 2000
  // against 2100 and is refused.
  if (!mul(amt_a, pool.reserve_b, l) || !mul(amt_b, pool.reserve_a, r)) return Err(error(K::MathOverflow));
  if (l != r) return Err(error(K::RatioMismatch));
  u128 scaled;
  if (!mul(amt_a, pool.lp_shares, scaled)) return Err(error(K::MathOverflow));
  u128 shares = scaled / pool.reserve_a;
  // A deposit too small to earn one share would otherwise be taken for nothing.
  if (shares == 0) return Err(error(K::ZeroAmount));
  DexPool next = pool;
  if (!add(pool.reserve_a, amt_a, next.reserve_a) || !add(pool.reserve_b, amt_b, next.reserve_b) ||
      !add(pool.lp_shares, shares, next.lp_shares))
    return Err(error(K::MathOverflow));
  return AddResult{next, shares};
}

vesk_core::Result<RemoveResult, DexError> remove_liquidity(const DexPool& pool, u128 shares) {
  if (shares == 0) return Err(error(K::ZeroAmount));
  if (pool.lp_shares == 0) return Err(error(K::EmptyPool));
  if (shares > pool.lp_shares) return Err(error(K::InsufficientShares, pool.lp_shares, shares));
  u128 pa, pb;
  if (!mul(shares, pool.reserve_a, pa)) return Err(error(K::MathOverflow));
  u128 out_a = pa / pool.lp_shares;
  if (!mul(shares, pool.reserve_b, pb)) return Err(error(K::MathOverflow));
  u128 out_b = pb / pool.lp_shares;
  DexPool next = pool;
  if (!sub(pool.reserve_a, out_a, next.reserve_a) || !sub(pool.reserve_b, out_b, next.reserve_b))
    return Err(error(K::MathOverflow));
  // Burning all shares pays out exactly both reserves, so the floor must not apply there. The
  // error names the smaller remaining reserve.
  if (shares != pool.lp_shares && (next.reserve_a < RESERVE_FLOOR || next.reserve_b < RESERVE_FLOOR))
    return Err(error(K::ReserveFloorViolated, next.reserve_a < next.reserve_b ? next.reserve_a : next.reserve_b,
                     RESERVE_FLOOR));
  next.lp_shares = pool.lp_shares - shares;
  return RemoveResult{next, out_a, out_b};
}

vesk_core::Result<SwapResult, DexError> swap(const DexPool& pool, bool b_to_a, u128 amount_in, u128 min_out) {
  if (amount_in == 0) return Err(error(K::ZeroAmount));
  if (pool.lp_shares == 0) return Err(error(K::EmptyPool));
  // This bound also keeps the subtraction from BPS_DENOMINATOR below from wrapping.
  if (pool.fee_bps > MAX_FEE_BPS) return Err(error(K::FeeTooHigh, pool.fee_bps, MAX_FEE_BPS));
  const u128 reserve_in = b_to_a ? pool.reserve_b : pool.reserve_a;
  const u128 reserve_out = b_to_a ? pool.reserve_a : pool.reserve_b;
  if (reserve_in == 0 || reserve_out == 0) return Err(error(K::EmptyPool));
  u128 in_scaled;
  if (!mul(amount_in, BPS_DENOMINATOR - pool.fee_bps, in_scaled)) return Err(error(K::MathOverflow));
  // Rounding the net amount down rounds the fee up: selling 1 at 30 bps nets 9970 / 10000 = 0, so
  // the fee is 1.
  const u128 fee = amount_in - in_scaled / BPS_DENOMINATOR;
  u128 numerator, den_left, denominator;
  if (!mul(in_scaled, reserve_out, numerator) || !mul(reserve_in, BPS_DENOMINATOR, den_left) ||
      !add(den_left, in_scaled, denominator))
    return Err(error(K::MathOverflow));
  const u128 out = numerator / denominator;
  if (out == 0 || out < min_out) return Err(error(K::SlippageExceeded, min_out, out));
  u128 new_in, new_out;
  // The whole input, fee included, joins the reserve; the accrual further down only counts the fee
  // and takes nothing out.
  if (!add(reserve_in, amount_in, new_in) || !sub(reserve_out, out, new_out)) return Err(error(K::MathOverflow));
  if (new_out < RESERVE_FLOOR) return Err(error(K::ReserveFloorViolated, new_out, RESERVE_FLOOR));
  u128 old_k, new_k;
  if (!mul(pool.reserve_a, pool.reserve_b, old_k) || !mul(new_in, new_out, new_k)) return Err(error(K::MathOverflow));
  if (new_k < old_k) return Err(error(K::KInvariantViolated));
  DexPool next = pool;
  // The fee is counted in the token sold. This refers into `next`, so adding to it leaves `pool`
  // alone.
  u128& accrual = b_to_a ? next.accrued_fees_b : next.accrued_fees_a;
  if (!add(accrual, fee, accrual)) return Err(error(K::MathOverflow));
  (b_to_a ? next.reserve_b : next.reserve_a) = new_in;
  (b_to_a ? next.reserve_a : next.reserve_b) = new_out;
  return SwapResult{next, out, fee};
}

}  // namespace ormek_dex
