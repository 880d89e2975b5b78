// The commit's independent re-check of the exchange deltas: the pool after a swap,
// deposit or withdrawal must follow from the stored pool and the delta's amounts, a swap
// must keep the constant product, and the sender pays for what the pool received.
#include "src_exchange_delta.hpp"

namespace ormek_state {

namespace {

using Fail = std::optional<CommitError>;

// In this file an empty Fail means success, so these two helpers return the filled, failing case.
// A text given here shows up in message() after "delta math invariant failed: ".
Fail invariant(const char* text) { return CommitError{ce::DeltaInvariant{text}}; }
Fail overflow() { return CommitError{ce::DeltaOverflow{}}; }

// True when the exact result fits in u128. On false, out holds the wrapped value, so callers must
// test the result before using it: sub(3, 5, out) returns false and leaves a huge number in out.
bool add(u128 a, u128 b, u128& out) { return !__builtin_add_overflow(a, b, &out); }
bool sub(u128 a, u128 b, u128& out) { return !__builtin_sub_overflow(a, b, &out); }
bool mul(u128 a, u128 b, u128& out) { return !__builtin_mul_overflow(a, b, &out); }

Fail swap_delta(OrmekState& s, const SwapDelta& d) {
  const PoolState* stored = s.pool(d.pool);
  if (!stored) return CommitError{ce::UnknownPool{}};
  const PoolState p = *stored;
  bool a_to_b;
  // The input token fixes the direction, and the output token must then be the other one of the
  // pair.
  if (d.in_token == p.token_a) {
    if (d.out_token != p.token_b) return invariant("swap delta tokens don't match pool pair");
    a_to_b = true;
  } else if (d.in_token == p.token_b) {
    if (d.out_token != p.token_a) return invariant("swap delta tokens don't match pool pair");
    a_to_b = false;
  } else {
    return invariant("swap delta tokens don't match pool pair");
  }
  const PoolState& q = d.pool_after;
  if (q.token_a != p.token_a || q.token_b != p.token_b || q.fee_bps != p.fee_bps || q.lp_shares != p.lp_shares)
    return invariant("swap delta mutated immutable pool fields (token_a/b, fee_bps, lp_shares)");
  // The new reserves are worked out from the stored pool, never taken from the delta. With
  // reserves 1000 and 1000, 100 in and 90 out, AtoB gives 1100 and 910.
  u128 new_a = 0, new_b = 0;
  if (a_to_b) {
    if (!add(p.reserve_a, d.in_amt, new_a)) return overflow();
    if (!sub(p.reserve_b, d.out_amt, new_b)) return invariant("swap delta reserve_b underflow on AtoB");
  } else {
    if (!sub(p.reserve_a, d.out_amt, new_a)) return invariant("swap delta reserve_a underflow on BtoA");
    if (!add(p.reserve_b, d.in_amt, new_b)) return overflow();
  }
  if (q.reserve_a != new_a || q.reserve_b != new_b)
    return invariant("swap delta pool_after reserves don't match in_amt / out_amt");
  u128 k_old = 0, k_new = 0;
  // Both products must fit in u128, or k cannot be compared. Two reserves of 2^64 already give
  // 2^128, one past the largest value, and the swap is refused.
  if (!mul(p.reserve_a, p.reserve_b, k_old) || !mul(new_a, new_b, k_new))
    return invariant("swap delta reserve product exceeds u128 (k-invariant uncheckable)");
  // Equal is allowed. From 1000 and 1000, paying 90 for 100 gives 1100 * 910 = 1,001,000 and
  // passes; paying 91 gives 1100 * 909 = 999,900 and is refused.
  if (k_new < k_old) return invariant("swap delta shrinks the constant-product invariant k");

  const u128 n = s.balance_of(d.from, NATIVE);
  if (d.in_token != NATIVE) {
    if (n < d.fee) return invariant("swap delta sender NATIVE balance can't cover fee");
    const u128 i = s.balance_of(d.from, d.in_token);
    if (i < d.in_amt) return invariant("swap delta sender can't cover in_amt");
    s.set_balance(d.from, NATIVE, n - d.fee);
    s.set_balance(d.from, d.in_token, i - d.in_amt);
  } else {
    u128 t = 0;
    // Here one balance pays both the input and the fee, so the sum has to be tested. With 100
    // held, an input of 80 and a fee of 30 would each fit alone, but 110 does not.
    if (!add(d.in_amt, d.fee, t)) return overflow();
    if (n < t) return invariant("swap delta sender NATIVE balance can't cover in_amt+fee");
    s.set_balance(d.from, NATIVE, n - t);
  }
  u128 o = 0;
  // Read after the debits, because the output may be NATIVE and must build on the balance left
  // after the fee: 50 held, fee 2, 10 out ends at 58.
  if (!add(s.balance_of(d.from, d.out_token), d.out_amt, o)) return overflow();
  s.set_balance(d.from, d.out_token, o);
  s.set_pool(d.pool, q);
  return std::nullopt;
}

Fail lp_delta(OrmekState& s, const LpDelta& d) {
  const PoolState& q = d.pool_after;
  // A pool that is already stored must keep its pair and fee_bps and grow by exactly the delta's
  // amounts; the branch below handles the first deposit.
  if (const PoolState* p = s.pool(d.pool)) {
    if (q.token_a != p->token_a || q.token_b != p->token_b || q.fee_bps != p->fee_bps)
      return invariant("lp delta mutated pool token pair or fee_bps on existing pool");
    u128 new_a = 0, new_b = 0, new_s = 0;
    if (!add(p->reserve_a, d.amt_a, new_a) || !add(p->reserve_b, d.amt_b, new_b) ||
        !add(p->lp_shares, d.shares_minted, new_s))
      return overflow();
    if (q.reserve_a != new_a || q.reserve_b != new_b || q.lp_shares != new_s)
      return invariant("lp delta pool_after doesn't match amt_a/amt_b/shares_minted");
  } else if (q.reserve_a != d.amt_a || q.reserve_b != d.amt_b || q.lp_shares != d.shares_minted) {
    // With no stored pool the starting point is zero, so the reserves and shares must equal the
    // deposited amounts and the minted shares themselves.
    return invariant("lp delta first-deposit pool_after doesn't match amt_a/amt_b/shares_minted");
  }
  // Total NATIVE owed: the fee, plus the deposit on whichever side is NATIVE. If token_a is
  // NATIVE, amt_a 500 and fee 3 make 503.
  u128 need = d.fee;
  if (q.token_a == NATIVE) {
    if (!add(d.amt_a, d.fee, need)) return overflow();
  } else if (q.token_b == NATIVE) {
    if (!add(d.amt_b, d.fee, need)) return overflow();
  }
  const u128 n = s.balance_of(d.from, NATIVE);
  if (n < need) return invariant("lp delta sender NATIVE balance can't cover deposit + fee");
  s.set_balance(d.from, NATIVE, n - need);
  // A NATIVE side was already paid as part of need, so it is skipped here and for token_b;
  // otherwise it would be charged twice.
  if (q.token_a != NATIVE) {
    const u128 a = s.balance_of(d.from, q.token_a);
    if (a < d.amt_a) return invariant("lp delta sender can't cover amt_a");
    s.set_balance(d.from, q.token_a, a - d.amt_a);
  }
  if (q.token_b != NATIVE) {
    const u128 b = s.balance_of(d.from, q.token_b);
    if (b < d.amt_b) return invariant("lp delta sender can't cover amt_b");
    s.set_balance(d.from, q.token_b, b - d.amt_b);
  }
  s.set_pool(d.pool, q);
  return std::nullopt;
}

Fail lp_burn_delta(OrmekState& s, const LpBurnDelta& d) {
  const PoolState* stored = s.pool(d.pool);
  if (!stored) return CommitError{ce::UnknownPool{}};
  // A copy, since the token ids are still read after the balance writes below.
  const PoolState p = *stored;
  const PoolState& q = d.pool_after;
  if (q.token_a != p.token_a || q.token_b != p.token_b || q.fee_bps != p.fee_bps)
    return invariant("lp-burn delta mutated immutable pool fields");
  u128 new_a = 0, new_b = 0, new_s = 0;
  if (!sub(p.reserve_a, d.amt_a_out, new_a)) return invariant("lp-burn reserve_a underflow");
  if (!sub(p.reserve_b, d.amt_b_out, new_b)) return invariant("lp-burn reserve_b underflow");
  // Burning the whole supply is allowed and leaves zero shares: 100 of 100 gives 0, while 101 of
  // 100 is refused.
  if (!sub(p.lp_shares, d.shares_burned, new_s)) return invariant("lp-burn shares underflow");
  if (q.reserve_a != new_a || q.reserve_b != new_b || q.lp_shares != new_s)
    return invariant("lp-burn delta pool_after doesn't match amt_*_out / shares_burned");
  const u128 n = s.balance_of(d.from, NATIVE);
  // The fee must be covered by what the sender held before the payout; NATIVE coming out of the
  // pool cannot pay for it.
  if (n < d.fee) return invariant("lp-burn delta sender NATIVE balance can't cover fee");
  s.set_balance(d.from, NATIVE, n - d.fee);
  // Both read after the fee debit, as the rule says; when both tokens are the same the
  // second credit is computed from the balance before the first, so only one lands.
  const u128 a = s.balance_of(d.from, p.token_a);
  const u128 b = s.balance_of(d.from, p.token_b);
  u128 sum = 0;
  if (!add(a, d.amt_a_out, sum)) return overflow();
  s.set_balance(d.from, p.token_a, sum);
  if (!add(b, d.amt_b_out, sum)) return overflow();
  s.set_balance(d.from, p.token_b, sum);
  s.set_pool(d.pool, q);
  return std::nullopt;
}

}  // namespace

// Dispatches on the mutation's type; std::get_if gives null for the others. Empty means the delta
// was applied. Any other kind of mutation returns ce::Invariant, not ce::DeltaInvariant, as the
// call itself was wrong and not the arithmetic.
std::optional<CommitError> apply_exchange_delta(OrmekState& state, const StateMutation& delta) {
  if (const auto* m = std::get_if<SwapDelta>(&delta)) return swap_delta(state, *m);
  if (const auto* m = std::get_if<LpDelta>(&delta)) return lp_delta(state, *m);
  if (const auto* m = std::get_if<LpBurnDelta>(&delta)) return lp_burn_delta(state, *m);
  return CommitError{ce::Invariant{"not an exchange delta"}};
}

}  // namespace ormek_state
