// Execution of one cover-contract call: common start, then the method's checks in order;
// every refusal comes before any effect (the context is dropped).
#include <cstring>

#include "ormek_dex/dex.hpp"
#include "ormek_vm/talus_cover.hpp"
#include "ormek_vm/wide.hpp"
#include "vesk_blake3/blake3.hpp"

namespace ormek_vm::contracts::talus_cover {

namespace {

using ormek_oracle::slot_u128;
using ormek_oracle::slot_u64;
using ormek_oracle::u128_slot;
using ormek_oracle::u64_slot;
using Res = vesk_core::Result<Outcome, TalusError>;
using Bytes = std::vector<uint8_t>;

// Wraps one te:: alternative in TalusError and Err, which converts to Res, so a check can refuse
// in a single return.
template <class E>
vesk_core::Err<TalusError> fail(E e) {
  return vesk_core::Err(TalusError{std::move(e)});
}

std::string dec(u128 v) { return ormek_dex::to_decimal(v); }
// Negates in u128, where wrapping is defined, so even the lowest i128 causes no signed overflow.
// For -5, u128(v) is 2^128 - 5 and 0 minus that is 5, printed as "-5".
std::string idec(i128 v) {
  if (v >= 0) return dec(u128(v));
  std::string s = dec(u128(0) - u128(v));
  s.insert(s.begin(), '-');
  return s;
}

// Little-endian bytes at the full width of T: uint32_t 0x0102 gives 02 01 00 00. The argument's
// type thus decides how many bytes enter a digest, and changing it changes the digest.
template <class T>
std::array<uint8_t, sizeof(T)> le(T v) {
  std::array<uint8_t, sizeof(T)> b{};
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = uint8_t(v >> (8 * i));
  return b;
}

// Returns false on overflow and leaves the wrapped sum in out, which callers must not use. out may
// be one of the inputs, as in the airdrop total.
bool add(u128 a, u128 b, u128& out) { return !__builtin_add_overflow(a, b, &out); }

// Visitor with one operator() per alternative. state is the ledger before the call, while ctx also
// holds the call's own writes. An Exec serves one call, since done moves ctx out.
struct Exec {
  const OrmekState& state;
  const Hash32& caller;
  uint64_t now;
  bool is_owner;
  Ctx ctx;
  std::string_view name;

  // parts may point at temporaries such as le(...), which live only until the calling expression
  // ends, so they are hashed here and must not be kept. Moving ctx out makes this the last step of
  // a method.
  Res done(std::string note, std::initializer_list<std::span<const uint8_t>> parts) {
    Outcome o;
    o.result_digest = digest(name, parts);
    o.note = std::move(note);
    o.mutations = std::move(ctx).finish({});
    return o;
  }
  u128 get(const Hash32& id) { return slot_u128(ctx.slot(id)); }
  void set(const Hash32& id, u128 v) { ctx.put(id, u128_slot(v)); }
  // Transfer, Airdrop, Stake and BuyCover ask this. The other methods run while paused, so the
  // owner can lift the pause and holders can still unstake and claim.
  bool paused_now() const { return paused(state); }

  Res operator()(const call::Bootstrap& c) {
    if (bootstrapped(state)) return fail(te::AlreadyBootstrapped{});
    if (!state.master_wallet || *state.master_wallet != caller) return fail(te::NotMasterWallet{});
    // ZeroAmount also stands for an all-zero owner id here.
    if (c.owner == Hash32{} || c.initial_supply == 0) return fail(te::ZeroAmount{});
    u128 credited = 0;
    if (!add(ctx.bal(c.owner), c.initial_supply, credited)) return fail(te::ArithmeticOverflow{});
    ctx.put(slot::OWNER, c.owner);
    // Height 0 is stored as 1, because a missing slot reads as zero and a stored 0 would look the
    // same.
    ctx.put(slot::BOOTSTRAPPED, u64_slot(now == 0 ? 1 : now));
    ctx.put(slot::FEE_BPS, u64_slot(DEFAULT_FEE_BPS));
    set(slot::TOTAL_SUPPLY, c.initial_supply);
    ctx.set_bal(c.owner, credited);
    return done("TALUS bootstrapped: owner " + hex4(c.owner) + " supply " + dec(c.initial_supply),
                {c.owner, le(c.initial_supply)});
  }

  Res operator()(const call::Transfer& c) {
    if (paused_now()) return fail(te::Paused{});
    if (c.amount == 0) return fail(te::ZeroAmount{});
    // Settling may raise the caller's balance, so it must come before b is read; otherwise the
    // set_bal below would overwrite the payment. The recipient is settled while its balance is
    // still the old one.
    ctx.settle(caller);
    ctx.settle(c.to);
    const u128 b = ctx.bal(caller);
    if (b < c.amount) return fail(te::InsufficientTalus{b, c.amount});
    const uint64_t bps = slot_u64(ctx.slot(slot::FEE_BPS));
    // Exact: amount x bps / 10^4 never exceeds amount x 1.8e15, and fits whenever bps <= 10^4.
    const auto fee_q = mul_div(c.amount, bps, 10'000);
    // The fee rounds down: at 200 bps an amount of 10,000 pays 200, 50 pays 1 and 49 pays nothing.
    // The second test keeps c.amount - fee from wrapping.
    if (!fee_q || *fee_q > c.amount) return fail(te::ArithmeticOverflow{});
    const u128 fee = *fee_q;
    // The debit is stored before the recipient's balance is read, so a transfer to oneself ends at
    // b - fee instead of creating tokens.
    ctx.set_bal(caller, b - c.amount);
    u128 to_bal = 0;
    if (!add(ctx.bal(c.to), c.amount - fee, to_bal)) return fail(te::ArithmeticOverflow{});
    ctx.set_bal(c.to, to_bal);
    if (fee != 0) {
      const u128 rp = get(slot::REFLECT_POOL);
      const u128 circ = circulating_ctx(ctx);
      // The divisor is kept at 1 or more, so mul_div never gets zero. With fee 200 and circ
      // 1,000,200, d is 1,000,000 and the index rises by 200 x 10^18 / 10^6 = 2 x 10^14.
      u128 d = circ > fee ? circ - fee : 0;
      if (d == 0) d = 1;
      const u128 ix = get(slot::REFLECT_INDEX);
      u128 pool = 0, index = 0;
      if (!add(rp, fee, pool)) return fail(te::ArithmeticOverflow{});
      const auto step = mul_div(fee, u128(1'000'000'000'000'000'000ULL), d);
      if (!step || !add(ix, *step, index)) return fail(te::ArithmeticOverflow{});
      set(slot::REFLECT_POOL, pool);
      set(slot::REFLECT_INDEX, index);
    }
    return done("transfer " + dec(c.amount) + " TALUS " + hex4(caller) + "\u2192" + hex4(c.to) + " (fee " + dec(fee) + ")",
                {caller, c.to, le(c.amount), le(fee)});
  }

  Res operator()(const call::Mint& c) {
    if (!is_owner) return fail(te::NotOwner{});
    if (c.amount == 0) return fail(te::ZeroAmount{});
    ctx.settle(c.to);
    u128 b = 0, supply = 0;
    if (!add(ctx.bal(c.to), c.amount, b)) return fail(te::ArithmeticOverflow{});
    if (!add(get(slot::TOTAL_SUPPLY), c.amount, supply)) return fail(te::ArithmeticOverflow{});
    ctx.set_bal(c.to, b);
    set(slot::TOTAL_SUPPLY, supply);
    return done("mint " + dec(c.amount) + " TALUS to " + hex4(c.to), {c.to, le(c.amount)});
  }

  Res operator()(const call::Burn& c) {
    if (c.amount == 0) return fail(te::ZeroAmount{});
    ctx.settle(caller);
    const u128 b = ctx.bal(caller);
    if (b < c.amount) return fail(te::InsufficientTalus{b, c.amount});
    ctx.set_bal(caller, b - c.amount);
    // The recorded supply stops at 0 rather than wrapping when the burn is larger.
    const u128 supply = get(slot::TOTAL_SUPPLY);
    set(slot::TOTAL_SUPPLY, supply > c.amount ? supply - c.amount : 0);
    return done("burn " + dec(c.amount) + " TALUS from " + hex4(caller), {caller, le(c.amount)});
  }

  Res operator()(const call::SetFeeBps& c) {
    if (!is_owner) return fail(te::NotOwner{});
    // 1000 is accepted and 1001 refused. 0 is valid and makes transfers skip the reflection step.
    if (c.bps > FEE_CEILING_BPS) return fail(te::FeeTooHigh{c.bps});
    ctx.put(slot::FEE_BPS, u64_slot(c.bps));
    return done("reflection fee " + std::to_string(c.bps) + " bps", {le(c.bps)});
  }

  Res operator()(const call::Pause& c) {
    if (!is_owner) return fail(te::NotOwner{});
    ctx.put(slot::PAUSED, u64_slot(c.on ? 1 : 0));
    const uint8_t on = c.on ? 1 : 0;
    return done(std::string("paused=") + (c.on ? "true" : "false"), {std::span<const uint8_t>(&on, 1)});
  }

  Res operator()(const call::Airdrop& c) {
    if (!is_owner) return fail(te::NotOwner{});
    if (paused_now()) return fail(te::Paused{});
    const uint64_t n = c.recipients.size();
    if (n > AIRDROP_MAX) return fail(te::TooManyRecipients{n});
    if (n == 0) return fail(te::ZeroAmount{});
    for (const Drop& d : c.recipients)
      if (d.amount == 0) return fail(te::ZeroAmount{});
    ctx.settle(caller);
    u128 total = 0;
    for (const Drop& d : c.recipients)
      if (!add(total, d.amount, total)) return fail(te::ArithmeticOverflow{});
    const u128 b = ctx.bal(caller);
    if (b < total) return fail(te::InsufficientTalus{b, total});
    // The whole total is debited before the first credit, so an owner who is also on the list has
    // the drop added to the reduced balance.
    ctx.set_bal(caller, b - total);
    vesk_blake3::Hasher h;
    for (const Drop& d : c.recipients) {
      // The balance is read anew for each entry, so a wallet listed twice gets both drops: from 0
      // with nothing pending, 5 and 7 leave 5 and then 12. The hash takes the pairs in list order.
      ctx.settle(d.to);
      u128 sum = 0;
      if (!add(ctx.bal(d.to), d.amount, sum)) return fail(te::ArithmeticOverflow{});
      ctx.set_bal(d.to, sum);
      h.update(d.to);
      h.update(le(d.amount));
    }
    const Hash32 rh = h.finalize();
    return done("airdrop " + dec(total) + " TALUS to " + std::to_string(n) + " wallets", {rh, le(total)});
  }

  Res operator()(const call::TransferOwnership& c) {
    if (!is_owner) return fail(te::NotOwner{});
    if (c.to == Hash32{}) return fail(te::ZeroAmount{});
    ctx.put(slot::OWNER, c.to);
    return done("owner \u2192 " + hex4(c.to), {c.to});
  }

  Res operator()(const call::Stake& c) {
    if (paused_now()) return fail(te::Paused{});
    if (c.amount == 0) return fail(te::ZeroAmount{});
    ctx.settle(caller);
    const u128 b = ctx.bal(caller);
    if (b < c.amount) return fail(te::InsufficientTalus{b, c.amount});
    const u128 p = get(slot::POOL_BALANCE), s = get(slot::POOL_SHARES);
    // Shares outstanding against an empty pool are worthless; minting beside them at 1:1
    // would hand the new stake to their holders.
    if (p == 0 && s != 0) return fail(te::PoolEmpty{});
    // The 1:1 rate holds when no shares exist. Otherwise the stake buys shares at the pool's
    // current value: 300 into a pool of 1500 with 1000 shares mints 300 x 1000 / 1500 = 200.
    u128 minted = c.amount;
    if (p != 0 && s != 0) {
      const auto q = mul_div(c.amount, s, p);
      if (!q) return fail(te::ArithmeticOverflow{});
      // A stake too small for one share is refused, as it would give up tokens for nothing.
      if (*q == 0) return fail(te::ZeroAmount{});
      minted = *q;
    }
    const Hash32 ss = shares_slot(caller);
    u128 pool = 0, shares = 0, held = 0;
    if (!add(p, c.amount, pool) || !add(s, minted, shares) || !add(get(ss), minted, held))
      return fail(te::ArithmeticOverflow{});
    ctx.set_bal(caller, b - c.amount);
    set(slot::POOL_BALANCE, pool);
    set(slot::POOL_SHARES, shares);
    set(ss, held);
    // Each stake restarts the cooldown for all the shares of the wallet, including those from
    // earlier stakes.
    ctx.put(staked_at_slot(caller), u64_slot(now));
    return done("stake " + dec(c.amount) + " TALUS \u2192 " + dec(minted) + " shares",
                {caller, le(c.amount), le(minted)});
  }

  Res operator()(const call::Unstake& c) {
    if (c.shares == 0) return fail(te::ZeroAmount{});
    const Hash32 ss = shares_slot(caller);
    const u128 h = get(ss);
    if (h < c.shares) return fail(te::InsufficientShares{h, c.shares});
    const uint64_t t = slot_u64(ctx.slot(staked_at_slot(caller)));
    // Saturates so that a large t cannot wrap to an early height. Shares staked at 1000 may leave
    // from 5096 on.
    const uint64_t allowed = t > UINT64_MAX - UNSTAKE_COOLDOWN ? UINT64_MAX : t + UNSTAKE_COOLDOWN;
    if (now < allowed) return fail(te::UnstakeCooldown{t, allowed, now});
    const u128 p = get(slot::POOL_BALANCE), s = get(slot::POOL_SHARES);
    // With s at least c.shares and not zero, the quotient below cannot exceed p, so p - payout
    // cannot wrap. 200 of 1200 shares in a pool of 1800 pay 300.
    if (s == 0 || s < c.shares) return fail(te::PoolEmpty{});
    const auto q = mul_div(c.shares, p, s);
    if (!q) return fail(te::ArithmeticOverflow{});
    const u128 payout = *q;
    // Shares that round to nothing are refused while the pool holds tokens. With an empty pool
    // they may be given up for 0, and once none are left Stake accepts deposits again.
    if (payout == 0 && p != 0) return fail(te::ZeroAmount{});
    ctx.settle(caller);
    u128 b = 0;
    if (!add(ctx.bal(caller), payout, b)) return fail(te::ArithmeticOverflow{});
    ctx.set_bal(caller, b);
    set(slot::POOL_BALANCE, p - payout);
    set(slot::POOL_SHARES, s - c.shares);
    set(ss, h - c.shares);
    return done("unstake " + dec(c.shares) + " shares \u2192 " + dec(payout) + " TALUS",
                {caller, le(c.shares), le(payout)});
  }

  Res operator()(const call::BuyCover& c) {
    if (paused_now()) return fail(te::Paused{});
    if (c.premium == 0 || c.cover == 0) return fail(te::ZeroAmount{});
    if (!ormek_oracle::plausible_reading_date(c.from_date) || !ormek_oracle::plausible_reading_date(c.until_date) ||
        c.from_date > c.until_date)
      return fail(te::BadPolicyWindow{});
    // A window the trigger gauge has already reported on would sell cover on a known outcome.
    if (auto r = ormek_oracle::read_gauge(state, ormek_oracle::feed_id("earth.k_resid"));
        r && c.from_date <= r->reading_date)
      return fail(te::WindowAlreadyObserved{r->reading_date});
    const u128 p = get(slot::POOL_BALANCE);
    if (p == 0) return fail(te::PoolEmpty{});
    if (c.cover > p) return fail(te::CoverExceedsPool{c.cover, p});
    // The minimum premium is 1 percent of the cover, rounded down but at least 1: cover 250 needs
    // 2 and cover 99 needs 1.
    u128 minimum = *mul_div(c.cover, 100, 10'000);  // at most cover / 100: always fits
    if (minimum == 0) minimum = 1;
    if (c.premium < minimum) return fail(te::PremiumTooLow{c.premium, minimum, c.cover});
    ctx.settle(caller);
    const u128 b = ctx.bal(caller);
    if (b < c.premium) return fail(te::InsufficientTalus{b, c.premium});
    const uint64_t id = slot_u64(ctx.slot(slot::POLICY_COUNT));
    if (id >= (uint64_t(1) << 32)) return fail(te::ArithmeticOverflow{});
    u128 pool = 0;
    // The premium joins the pool without minting shares, so it raises the value of the existing
    // ones.
    if (!add(p, c.premium, pool)) return fail(te::ArithmeticOverflow{});
    ctx.set_bal(caller, b - c.premium);
    set(slot::POOL_BALANCE, pool);
    // Record layout: cover first, from_date at byte 16, until_date at 20, claimed flag at 24,
    // purchase height in 25 to 31. Claim relies on these positions.
    Hash32 rec = u128_slot(c.cover);
    std::memcpy(rec.data() + 16, &c.from_date, 4);
    std::memcpy(rec.data() + 20, &c.until_date, 4);
    rec[24] = 0;
    // Lowest byte first: height 0x010203 puts 03, 02, 01 in bytes 25 to 27. Bits above the 56th
    // are dropped.
    for (int i = 0; i < 7; ++i) rec[25 + i] = uint8_t(now >> (8 * i));  // purchase height, u56
    ctx.put(policy_slot(id), rec);
    ctx.put(policy_holder_slot(id), caller);
    ctx.put(slot::POLICY_COUNT, u64_slot(id + 1));
    return done("policy #" + std::to_string(id) + ": cover " + dec(c.cover) + " TALUS for " +
                    std::to_string(c.from_date) + "..=" + std::to_string(c.until_date) + ", premium " + dec(c.premium),
                {caller, le(id), le(c.premium), le(c.cover), le(c.from_date), le(c.until_date)});
  }

  Res operator()(const call::Claim& c) {
    // The caller is not compared with the holder: any wallet may submit the claim, and the payout
    // goes to the holder.
    const auto v = policy(state, c.policy);
    if (!v) return fail(te::NoSuchPolicy{});
    if (v->claimed) return fail(te::AlreadyClaimed{});
    auto fresh = [&](std::string_view feed, bool after_purchase) -> std::optional<ormek_oracle::GaugeReading> {
      auto r = ormek_oracle::read_gauge(state, ormek_oracle::feed_id(feed));
      if (!r) return std::nullopt;
      // A reading above now counts as age 0, since the unsigned subtraction would wrap to a huge
      // age.
      const uint64_t age = r->height > now ? 0 : now - r->height;
      if (age > GAUGE_FRESHNESS) return std::nullopt;
      // Only a reading pushed well after the purchase may trigger it.
      if (after_purchase && r->height < v->bought_at + CLAIM_READING_DELAY) return std::nullopt;
      return r;
    };
    // Only the trigger feed must also respect the purchase delay: for a policy bought at 10,000
    // its reading must be from height 14,096 or later. The threshold feed needs freshness alone.
    const auto r = fresh("earth.k_resid", true);
    if (!r) return fail(te::NoFreshGauge{"earth.k_resid"});
    const auto q = fresh("earth.k_p99", false);
    if (!q) return fail(te::NoFreshGauge{"earth.k_p99"});
    const uint32_t date = r->reading_date;
    if (date < v->from_date || date > v->until_date) return fail(te::ReadingOutsideWindow{date, v->from_date, v->until_date});
    // The reading must be strictly above the threshold; an equal value does not pay.
    if (r->value_e6 <= q->value_e6) return fail(te::NotTriggered{r->value_e6, q->value_e6, date});
    const u128 p = get(slot::POOL_BALANCE);
    // The pool may have shrunk since the purchase through other claims or unstakes. Cover 500
    // against a pool of 300 pays 300, and the policy is then spent.
    const u128 payout = v->cover < p ? v->cover : p;
    // Paying nothing would spend the policy for nothing: it stays claimable.
    if (payout == 0) return fail(te::PoolEmpty{});
    ctx.settle(v->holder);
    u128 b = 0;
    if (!add(ctx.bal(v->holder), payout, b)) return fail(te::ArithmeticOverflow{});
    ctx.set_bal(v->holder, b);
    set(slot::POOL_BALANCE, p - payout);
    // Only the flag byte changes, so the cover, dates and purchase height stay readable after the
    // claim.
    Hash32 rec = ctx.slot(policy_slot(c.policy));
    rec[24] = 1;
    ctx.put(policy_slot(c.policy), rec);
    return done("policy #" + std::to_string(c.policy) + " claimed: K\u2295 " + idec(r->value_e6) + " > p99 " +
                    idec(q->value_e6) + " on " + std::to_string(date) + " \u2192 " + dec(payout) + " TALUS to " +
                    hex4(v->holder),
                {v->holder, le(c.policy), le(payout), le(u128(r->value_e6)), le(u128(q->value_e6)), le(date)});
  }

  Res operator()(const call::Settle&) {
    // With nothing pending the call still succeeds and reports 0.
    const u128 paid = ctx.settle(caller);
    return done("settled " + dec(paid) + " TALUS of reflection", {caller, le(paid)});
  }
};

}  // namespace

Res apply(const OrmekState& state, const Hash32& caller, const Selector& method, const TalusCall& call, uint64_t now) {
  // The selector is recomputed from the decoded call, so the method bytes cannot name one method
  // while the calldata runs another.
  if (TalusCall::selector(call) != method) return fail(te::SelectorMismatch{});
  if (!std::holds_alternative<call::Bootstrap>(call) && !bootstrapped(state)) return fail(te::NotBootstrapped{});
  const auto o = owner(state);
  // Aggregate initialisation follows the order of Exec's fields, so reordering them means changing
  // this line. With no owner recorded, is_owner is false.
  Exec e{state, caller, now, o && *o == caller, Ctx(state), call.method_name()};
  // The cast hands std::visit the std::variant base itself. An alternative without a matching
  // operator() in Exec fails to compile here.
  return std::visit(e, static_cast<const TalusCall::variant&>(call));
}

}  // namespace ormek_vm::contracts::talus_cover
