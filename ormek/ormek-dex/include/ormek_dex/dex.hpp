// The built-in constant-product exchange: pure, allocation-free 128-bit integer
// arithmetic on a working copy of one pool. The transaction layer finds the ledger's
// pool, checks tokens, balances and fees, calls one of the three operations and writes
// the returned pool back; the commit re-derives the pool and checks it again.
//
// Every product and sum is checked (MathOverflow); no input can make an operation trap.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "vesk_core/result.hpp"

namespace ormek_dex {

using u128 = unsigned __int128;

inline constexpr uint16_t MAX_FEE_BPS = 1000;       // 10 %
inline constexpr u128 BPS_DENOMINATOR = 10000;
inline constexpr u128 RESERVE_FLOOR = 1000;         // no swap or partial withdrawal goes below it

// A working record of one pool; which token is a and which is b is the ledger's business.
struct DexPool {
  u128 reserve_a = 0;
  u128 reserve_b = 0;
  u128 lp_shares = 0;  // 0: the pool holds no liquidity
  u128 accrued_fees_a = 0;
  u128 accrued_fees_b = 0;
  uint16_t fee_bps = 0;
  bool operator==(const DexPool&) const = default;
};

struct DexError {
  // Variant order is the enum's order on the wire.
  enum class Kind : uint8_t {
    ZeroAmount, EmptyPool, MathOverflow, SlippageExceeded, ReserveFloorViolated, KInvariantViolated, FeeTooHigh,
    InsufficientShares, RatioMismatch
  };
  Kind kind = Kind::ZeroAmount;
  u128 a = 0;  // min_out / would_be / have / fee_bps
  u128 b = 0;  // actual / floor / requested / max_bps
  bool operator==(const DexError&) const = default;
};
// "zero amount", "slippage exceeded: expected at least 5, got 3", ...
std::string display(const DexError& e);

struct AddResult {
  DexPool pool;
  u128 shares = 0;
};
struct RemoveResult {
  DexPool pool;
  u128 out_a = 0;
  u128 out_b = 0;
};
struct SwapResult {
  DexPool pool;
  u128 out = 0;
  u128 fee = 0;
};

// Deposit; a first deposit (lp_shares 0) sets the fee and mints floor(sqrt(a × b)).
vesk_core::Result<AddResult, DexError> add_liquidity(const DexPool& pool, u128 amt_a, u128 amt_b, uint16_t fee_bps);
// Burns `shares`; all shares empty the pool whole, a partial withdrawal keeps the floor.
vesk_core::Result<RemoveResult, DexError> remove_liquidity(const DexPool& pool, u128 shares);
// b_to_a false sells token a for token b. The fee is rounded up, the output down.
vesk_core::Result<SwapResult, DexError> swap(const DexPool& pool, bool b_to_a, u128 amount_in, u128 min_out);

// floor(sqrt(p)) by integer Newton steps from 2^ceil(bits/2): identical on every node.
u128 isqrt(u128 p);
// Plain decimal of a 128-bit amount.
std::string to_decimal(u128 v);

}  // namespace ormek_dex
