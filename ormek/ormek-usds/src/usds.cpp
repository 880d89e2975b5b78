/*
 * Turns an amount and the oracle price into the full set of ledger writes for a mint, a redemption
 * or a welfare mint. The planners refuse a zero amount, fetch a fresh price, work out the amounts
 * in checked 128-bit arithmetic and only then return the writes, the supply slot first, so a
 * caller gets a whole plan or an error. Divisions round down for mints and redemptions and up for
 * welfare collateral, so fractions stay with the system. The writes hold final balances, not
 * differences: two plans made from the same ledger would overwrite each other, so one must be
 * committed before the next is made.
 */
#include "ormek_usds/usds.hpp"

#include <map>

#include "ormek_dex/dex.hpp"

namespace ormek_usds {

namespace {

using ormek_oracle::u128_slot;
using ormek_state::NATIVE;
using ormek_state::PairKey;
using ormek_state::SetBalance;
using ormek_state::SetContractSlot;
// The price is in USDS units per coin while amounts are in glyphs, so glyphs x price / 10^10 gives
// USDS units.
constexpr u128 GLYPHS_PER_COIN = 10'000'000'000ULL;
// The whole in basis points: the ratio of 10,500 is 105% and the fee of 30 is 0.3%.
constexpr u128 BPS = 10'000;

std::string dec(u128 v) { return ormek_dex::to_decimal(v); }
// Returns true when the product fits. On false, out holds the wrapped value, so the caller must
// return before using it; add works the same way.
bool mul(u128 a, u128 b, u128& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add(u128 a, u128 b, u128& out) { return !__builtin_add_overflow(a, b, &out); }

// Balance writes of one plan: a pair written earlier in the plan is read back as written,
// so a wallet named twice (the genesis master minting for itself) receives both amounts.
class Writes {
 public:
  // Keeps a reference, so the ledger must outlive this object and stay unchanged while the plan is
  // built.
  explicit Writes(const OrmekState& s) : s_(s) {}
  u128 balance(const Hash32& w, const Hash32& t) const {
    auto it = seen_.find({w, t});
    return it == seen_.end() ? s_.balance_of(w, t) : it->second;
  }
  // A pair set twice yields two mutations, the second already including the first. They must be
  // applied in order, so that the later total wins.
  void set(const Hash32& w, const Hash32& t, u128 v) {
    seen_[{w, t}] = v;
    out.push_back(SetBalance{w, t, v});
  }
  std::vector<StateMutation> out;

 private:
  const OrmekState& s_;
  std::map<PairKey, u128> seen_;
};

using K = UsdsError::Kind;
vesk_core::Err<UsdsError> fail(K k) { return vesk_core::Err(UsdsError::of(k)); }
vesk_core::Err<UsdsError> underfunded(u128 have, u128 need) {
  UsdsError e = UsdsError::of(K::WelfarePayerUnderfunded);
  e.have = have;
  e.need = need;
  return vesk_core::Err(std::move(e));
}

// The zero test must come first: zero means no price was set, and the redemption and welfare
// planners divide by the result. With a maximum age of 40,000, a price pushed at height 10 is
// stale at 40,011.
vesk_core::Result<u128, UsdsError> fresh_price(const OrmekState& s, uint64_t height) {
  const u128 price = ormek_oracle::read_price(s);
  if (price == 0) return fail(K::NoPrice);
  if (!ormek_oracle::price_is_fresh(s, height))
  {
    UsdsError e = UsdsError::of(K::StalePrice);
    e.pushed_at = ormek_oracle::read_price_height(s);
    e.at_height = height;
    e.max_age = ormek_oracle::MAX_PRICE_AGE_BLOCKS;
    return vesk_core::Err(std::move(e));
  }
  return price;
}

StateMutation supply_write(u128 supply) {
  return SetContractSlot{USDS_SUPPLY_CONTRACT, USDS_SUPPLY_SLOT, u128_slot(supply)};
}


}  // namespace

// The switch has no default, so a compiler can warn about a new Kind without a text. The 128-bit
// fields go through dec because std::to_string has no overload for them.
std::string UsdsError::message() const {
  switch (kind) {
    case Kind::NoPrice: return "oracle price is unset (0) \u2014 cannot mint/redeem";
    case Kind::StalePrice:
      return "oracle price is stale: pushed at height " + std::to_string(pushed_at) + ", now " +
             std::to_string(at_height) + ", max age " + std::to_string(max_age) + " blocks \u2014 cannot mint/redeem";
    case Kind::ZeroAmount: return "amount is zero";
    case Kind::InsufficientOrmek: return "insufficient ORMEK collateral";
    case Kind::InsufficientUsds: return "insufficient USDS balance";
    case Kind::VaultUnderfunded: return "vault underfunded for this redemption";
    case Kind::WelfarePayerUnderfunded:
      return "welfare payer holds " + dec(have) + " glyphs but the mint needs " + dec(need) + " (collateral + fee)";
    case Kind::Overflow: return "arithmetic overflow";
    case Kind::Fee: return "protocol fee split: " + ormek_bank::display(fee);
    case Kind::Commit: return "commit: " + commit;
  }
  return {};
}

std::string UsdsError::debug() const {
  switch (kind) {
    case Kind::NoPrice: return "NoPrice";
    case Kind::StalePrice:
      return "StalePrice { pushed_at: " + std::to_string(pushed_at) + ", at_height: " + std::to_string(at_height) +
             ", max_age: " + std::to_string(max_age) + " }";
    case Kind::ZeroAmount: return "ZeroAmount";
    case Kind::InsufficientOrmek: return "InsufficientOrmek";
    case Kind::InsufficientUsds: return "InsufficientUsds";
    case Kind::VaultUnderfunded: return "VaultUnderfunded";
    case Kind::WelfarePayerUnderfunded: return "WelfarePayerUnderfunded { have: " + dec(have) + ", need: " + dec(need) + " }";
    case Kind::Overflow: return "Overflow";
    case Kind::Fee: return "Fee(MathOverflow)";
    case Kind::Commit: return "Commit(" + commit + ")";
  }
  return {};
}

u128 read_supply(const OrmekState& state) {
  const Hash32* v = state.contracts.find({USDS_SUPPLY_CONTRACT, USDS_SUPPLY_SLOT});
  return v ? ormek_oracle::slot_u128(*v) : 0;
}

// Example: 10^10 glyphs at price 200,000,000 are worth 200,000,000 units. Divided by 1.05 that is
// 190,476,190 gross; the fee is 571,428 and the wallet receives 189,904,762.
vesk_core::Result<MintPlan, UsdsError> plan_mint(const OrmekState& s, const Hash32& wallet, u128 ormek_amount,
                                                 uint64_t height) {
  if (ormek_amount == 0) return fail(K::ZeroAmount);
  const u128 price = VESK_TRY(fresh_price(s, height));
  // This also guarantees that the subtraction from the wallet's balance below cannot wrap.
  if (s.balance_of(wallet, NATIVE) < ormek_amount) return fail(K::InsufficientOrmek);
  u128 value = 0;
  if (!mul(ormek_amount, price, value)) return fail(K::Overflow);
  const u128 usd = value / GLYPHS_PER_COIN;
  u128 scaled = 0;
  if (!mul(usd, BPS, scaled)) return fail(K::Overflow);
  const u128 gross = scaled / COLLATERAL_RATIO_BPS;
  // A nonzero amount can still round to nothing: 99 glyphs at price 200,000,000 give 1 unit, and
  // 10,000 / 10,500 is 0. Without this test the wallet would lock coins and receive no USDS.
  if (gross == 0) return fail(K::ZeroAmount);
  const u128 fee = gross * PROTOCOL_FEE_BPS / BPS;  // gross <= u128 max / 10^4: fits
  const u128 net = gross - fee;
  u128 supply = 0;
  // The supply grows by the gross, because the fee is minted too and goes to the genesis master.
  if (!add(read_supply(s), gross, supply)) return fail(K::Overflow);

  Writes w(s);
  w.out.push_back(supply_write(supply));
  w.set(wallet, NATIVE, w.balance(wallet, NATIVE) - ormek_amount);
  u128 vault = 0;
  if (!add(w.balance(USDS_VAULT_WALLET, NATIVE), ormek_amount, vault)) return fail(K::Overflow);
  w.set(USDS_VAULT_WALLET, NATIVE, vault);
  // USDS balances are bounded by the checked supply; the sums still never wrap.
  u128 mine = 0, master = 0;
  if (!add(w.balance(wallet, USDS_TOKEN_ID), net, mine)) return fail(K::Overflow);
  w.set(wallet, USDS_TOKEN_ID, mine);
  if (!add(w.balance(ormek_state::GENESIS_MASTER_WALLET, USDS_TOKEN_ID), fee, master)) return fail(K::Overflow);
  w.set(ormek_state::GENESIS_MASTER_WALLET, USDS_TOKEN_ID, master);
  return MintPlan{net, std::move(w.out)};
}

// Redeems at the plain price without the collateral ratio. Example: 100,000,000 units at price
// 200,000,000 release 5,000,000,000 glyphs gross; the fee is 15,000,000 and the wallet receives
// 4,985,000,000.
vesk_core::Result<RedeemPlan, UsdsError> plan_redeem(const OrmekState& s, const Hash32& wallet, u128 usds_amount,
                                                     uint64_t height) {
  if (usds_amount == 0) return fail(K::ZeroAmount);
  const u128 price = VESK_TRY(fresh_price(s, height));
  const u128 held = s.balance_of(wallet, USDS_TOKEN_ID);
  if (held < usds_amount) return fail(K::InsufficientUsds);
  u128 scaled = 0;
  if (!mul(usds_amount, GLYPHS_PER_COIN, scaled)) return fail(K::Overflow);
  const u128 gross = scaled / price;
  // Burning USDS for nothing would only destroy the holder's value.
  if (gross == 0) return fail(K::ZeroAmount);
  u128 fee_scaled = 0;
  // An overflow here is reported as Fee, not Overflow; the error's fee field keeps its default,
  // MathOverflow.
  if (!mul(gross, PROTOCOL_FEE_BPS, fee_scaled)) return fail(K::Fee);
  const u128 fee = fee_scaled / BPS;
  const u128 net = gross - fee;
  const u128 vault = s.balance_of(USDS_VAULT_WALLET, NATIVE);
  // The vault pays the fee as well as the net, so it must hold the gross. Holding exactly the
  // gross is enough.
  if (vault < gross) return fail(K::VaultUnderfunded);
  const u128 supply = read_supply(s);

  Writes w(s);
  // The supply stops at 0 when the slot holds less than the amount burned. A plain subtraction
  // would wrap to a huge unsigned number.
  w.out.push_back(supply_write(supply > usds_amount ? supply - usds_amount : 0));
  w.set(wallet, USDS_TOKEN_ID, held - usds_amount);
  w.set(USDS_VAULT_WALLET, NATIVE, w.balance(USDS_VAULT_WALLET, NATIVE) - gross);
  u128 mine = 0, master = 0;
  // Read through w, not from the ledger, so that a wallet which is the vault itself starts from
  // the balance just reduced.
  if (!add(w.balance(wallet, NATIVE), net, mine)) return fail(K::Overflow);
  w.set(wallet, NATIVE, mine);
  if (!add(w.balance(ormek_state::GENESIS_MASTER_WALLET, NATIVE), fee, master)) return fail(K::Overflow);
  w.set(ormek_state::GENESIS_MASTER_WALLET, NATIVE, master);
  return RedeemPlan{net, std::move(w.out)};
}

// Works backwards from the USDS wanted to the coins needed. Example: 100,000,000 units need cover
// of 105,000,000, which at price 200,000,000 is 5,250,000,000 glyphs; with a fee of 7 the payer
// needs 5,250,000,007. The citizen gets the full amount, since the fee is charged on top.
vesk_core::Result<WelfarePlan, UsdsError> plan_welfare_mint(const OrmekState& s, const Hash32& payer,
                                                            const Hash32& citizen, u128 usds_amount, u128 fee,
                                                            uint64_t height) {
  if (usds_amount == 0) return fail(K::ZeroAmount);
  // With the vault as payer, the two coin writes below would name the same balance. The later one
  // would win and raise the vault by collateral that nobody paid.
  if (payer == USDS_VAULT_WALLET) return fail(K::InsufficientOrmek);
  const u128 price = VESK_TRY(fresh_price(s, height));
  u128 p = 0;
  if (!mul(usds_amount, COLLATERAL_RATIO_BPS, p)) return fail(K::Overflow);
  // Rounds up by testing the remainder, which avoids the overflow that adding BPS - 1 first could
  // cause. For 1 unit, 10,500 / 10,000 becomes 2.
  const u128 covered = p / BPS + (p % BPS != 0);
  u128 q = 0;
  if (!mul(covered, GLYPHS_PER_COIN, q)) return fail(K::Overflow);
  const u128 collateral = q / price + (q % price != 0);
  u128 need = 0;
  if (!add(collateral, fee, need)) return fail(K::Overflow);
  const u128 have = s.balance_of(payer, NATIVE);
  if (have < need) return underfunded(have, need);
  u128 supply = 0, vault = 0, citizen_usds = 0;
  if (!add(read_supply(s), usds_amount, supply)) return fail(K::Overflow);
  if (!add(s.balance_of(USDS_VAULT_WALLET, NATIVE), collateral, vault)) return fail(K::Overflow);
  if (!add(s.balance_of(citizen, USDS_TOKEN_ID), usds_amount, citizen_usds)) return fail(K::Overflow);
  // A plain list is enough here: once the payer is not the vault, the three balances are separate
  // wallet and token pairs, so no write has to see an earlier one.
  std::vector<StateMutation> out;
  out.reserve(4);
  out.push_back(supply_write(supply));
  out.push_back(SetBalance{payer, NATIVE, have - need});
  out.push_back(SetBalance{USDS_VAULT_WALLET, NATIVE, vault});
  out.push_back(SetBalance{citizen, USDS_TOKEN_ID, citizen_usds});
  return WelfarePlan{collateral, usds_amount, std::move(out)};
}

}  // namespace ormek_usds
