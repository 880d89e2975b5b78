// Storage layout, views, the per-call context and reflection settlement.
#include <cstring>

#include "vesk_core/hex.hpp"
#include "ormek_dex/dex.hpp"
#include "ormek_vm/talus_cover.hpp"
#include "ormek_vm/wide.hpp"
#include "vesk_blake3/blake3.hpp"

namespace ormek_vm::contracts::talus_cover {

using ormek_oracle::slot_u128;
using ormek_vm::mul_div;
using ormek_oracle::slot_u64;

namespace {
const Hash32 ZERO{};
Hash32 ledger_slot(const OrmekState& s, const Hash32& id) { return s.contract_slot(TALUS_CONTRACT_ID, id); }
bool flag(const Hash32& v) { return slot_u64(v) != 0; }
Hash32 number_subject(uint64_t n) { return ormek_oracle::u64_slot(n); }
}  // namespace

std::string TalusError::message() const {
  auto d = [](u128 v) { return ormek_dex::to_decimal(v); };
  auto di = [&](i128 v) {
    if (v >= 0) return d(u128(v));
    std::string s = d(u128(0) - u128(v));
    s.insert(s.begin(), '-');
    return s;
  };
  auto n = [](uint64_t v) { return std::to_string(v); };
  struct V {
    decltype(d) dec;
    decltype(di) idec;
    decltype(n) num;
    std::string operator()(const te::BadCalldata& e) const { return "calldata is not a TalusCall: " + e.message; }
    std::string operator()(const te::SelectorMismatch&) const { return "method selector does not match the call"; }
    std::string operator()(const te::NotBootstrapped&) const { return "not bootstrapped"; }
    std::string operator()(const te::AlreadyBootstrapped&) const { return "already bootstrapped"; }
    std::string operator()(const te::NotMasterWallet&) const { return "only the master wallet may bootstrap"; }
    std::string operator()(const te::NotOwner&) const { return "only the owner may do that"; }
    std::string operator()(const te::Paused&) const { return "paused"; }
    std::string operator()(const te::ZeroAmount&) const { return "zero amount"; }
    std::string operator()(const te::InsufficientTalus& e) const {
      return "insufficient TALUS: have " + dec(e.have) + ", need " + dec(e.need);
    }
    std::string operator()(const te::FeeTooHigh& e) const {
      return "fee " + num(e.bps) + " bps exceeds the " + num(FEE_CEILING_BPS) + " bps ceiling";
    }
    std::string operator()(const te::TooManyRecipients& e) const {
      return "airdrop of " + num(e.count) + " recipients exceeds " + num(AIRDROP_MAX);
    }
    std::string operator()(const te::InsufficientShares& e) const {
      return "insufficient shares: have " + dec(e.have) + ", need " + dec(e.need);
    }
    std::string operator()(const te::UnstakeCooldown& e) const {
      return "unstake cooldown: staked at " + num(e.staked_at) + ", allowed from " + num(e.allowed_from) + ", now " +
             num(e.now);
    }
    std::string operator()(const te::PoolEmpty&) const { return "pool is empty"; }
    std::string operator()(const te::CoverExceedsPool& e) const {
      return "cover " + dec(e.cover) + " exceeds the pool " + dec(e.pool);
    }
    std::string operator()(const te::PremiumTooLow& e) const {
      return "premium " + dec(e.premium) + " below the minimum " + dec(e.minimum) + " for cover " + dec(e.cover);
    }
    std::string operator()(const te::BadPolicyWindow&) const { return "policy window is not a plausible YYYYMMDD range"; }
    std::string operator()(const te::NoSuchPolicy&) const { return "no such policy"; }
    std::string operator()(const te::AlreadyClaimed&) const { return "policy already claimed"; }
    std::string operator()(const te::NoFreshGauge& e) const {
      return "no fresh gauge reading for " + std::string(e.feed);
    }
    std::string operator()(const te::ReadingOutsideWindow& e) const {
      return "gauge reading " + num(e.date) + " is outside the policy window " + num(e.from) + "..=" + num(e.until);
    }
    std::string operator()(const te::NotTriggered& e) const {
      return "not triggered: K\u2295 " + idec(e.resid) + " \u2264 p99 " + idec(e.p99) + " on " + num(e.date);
    }
    std::string operator()(const te::ArithmeticOverflow&) const { return "arithmetic overflow"; }
    std::string operator()(const te::WindowAlreadyObserved& e) const {
      return "policy window must start after the latest earth.k_resid reading " + num(e.latest);
    }
  };
  return std::visit(V{d, di, n}, static_cast<const variant&>(*this));
}

u128 total_supply(const OrmekState& s) { return slot_u128(ledger_slot(s, slot::TOTAL_SUPPLY)); }
u128 pool_balance(const OrmekState& s) { return slot_u128(ledger_slot(s, slot::POOL_BALANCE)); }
u128 reflect_pool(const OrmekState& s) { return slot_u128(ledger_slot(s, slot::REFLECT_POOL)); }
u128 pool_shares(const OrmekState& s) { return slot_u128(ledger_slot(s, slot::POOL_SHARES)); }
uint64_t policy_count(const OrmekState& s) { return slot_u64(ledger_slot(s, slot::POLICY_COUNT)); }
uint64_t fee_bps(const OrmekState& s) { return slot_u64(ledger_slot(s, slot::FEE_BPS)); }
bool bootstrapped(const OrmekState& s) { return flag(ledger_slot(s, slot::BOOTSTRAPPED)); }
bool paused(const OrmekState& s) { return flag(ledger_slot(s, slot::PAUSED)); }

std::optional<Hash32> owner(const OrmekState& s) {
  const Hash32 v = ledger_slot(s, slot::OWNER);
  if (v == ZERO) return std::nullopt;
  return v;
}

namespace {
u128 circulating_of(u128 supply, u128 pool, u128 reflect) {
  const u128 a = supply > pool ? supply - pool : 0;
  return a > reflect ? a - reflect : 0;
}
}  // namespace

u128 circulating(const OrmekState& s) { return circulating_of(total_supply(s), pool_balance(s), reflect_pool(s)); }

u128 nav_per_share_e10(const OrmekState& s) {
  const u128 shares = pool_shares(s);
  if (shares == 0) return 10'000'000'000ULL;
  u128 scaled = 0;
  if (__builtin_mul_overflow(pool_balance(s), u128(10'000'000'000ULL), &scaled)) scaled = ~u128(0);
  return scaled / shares;
}

std::optional<PolicyView> policy(const OrmekState& s, uint64_t number) {
  if (number >= policy_count(s)) return std::nullopt;
  const Hash32 rec = ledger_slot(s, policy_slot(number));
  PolicyView v;
  v.holder = ledger_slot(s, policy_holder_slot(number));
  v.cover = slot_u128(rec);
  std::memcpy(&v.from_date, rec.data() + 16, 4);
  std::memcpy(&v.until_date, rec.data() + 20, 4);
  v.claimed = rec[24] != 0;
  for (int i = 6; i >= 0; --i) v.bought_at = (v.bought_at << 8) | rec[25 + i];
  return v;
}

Hash32 derived_slot(std::string_view tag, const Hash32& subject) {
  vesk_blake3::Hasher h;
  h.update(std::string_view("ORMEK/talus/slot/"));
  h.update(tag);
  h.update(subject);
  return h.finalize();
}
Hash32 policy_slot(uint64_t n) { return derived_slot("policy", number_subject(n)); }
Hash32 policy_holder_slot(uint64_t n) { return derived_slot("policy-holder", number_subject(n)); }
Hash32 shares_slot(const Hash32& w) { return derived_slot("shares", w); }
Hash32 staked_at_slot(const Hash32& w) { return derived_slot("staked-at", w); }
Hash32 holder_index_slot(const Hash32& w) { return derived_slot("holder-index", w); }

u128 Ctx::bal(const Hash32& wallet) {
  auto it = balances_.find(wallet);
  if (it != balances_.end()) return it->second;
  const u128 b = state_.balance_of(wallet, TALUS_TOKEN_ID);
  balances_.emplace(wallet, b);
  return b;
}

Hash32 Ctx::slot(const Hash32& id) {
  auto it = slots_.find(id);
  if (it != slots_.end()) return it->second;
  const Hash32 v = ledger_slot(state_, id);
  slots_.emplace(id, v);
  return v;
}

u128 Ctx::settle(const Hash32& wallet) {
  const u128 index = slot_u128(slot(slot::REFLECT_INDEX));
  const Hash32 hs = holder_index_slot(wallet);
  const u128 last = slot_u128(slot(hs));
  const u128 b = bal(wallet);
  u128 paid = 0;
  if (last < index && b != 0) {
    const u128 pool = slot_u128(slot(slot::REFLECT_POOL));
    // owed = b * (index - last) / 10^18, exactly; above 128 bits it exceeds any pool.
    u128 owed = ~u128(0);
    if (auto q = mul_div(b, index - last, u128(1'000'000'000'000'000'000ULL))) owed = *q;
    paid = owed < pool ? owed : pool;
    // b + paid never wraps: paid is bounded by the reflect pool, part of the supply.
    u128 sum = 0;
    if (__builtin_add_overflow(b, paid, &sum)) sum = ~u128(0), paid = sum - b;
    set_bal(wallet, sum);
    put(slot::REFLECT_POOL, ormek_oracle::u128_slot(pool - paid));
  }
  put(hs, ormek_oracle::u128_slot(index));
  return paid;
}

std::vector<StateMutation> Ctx::finish(std::vector<StateMutation> extra) && {
  std::vector<StateMutation> out;
  out.reserve(balances_.size() + slots_.size() + extra.size());
  for (const auto& [w, a] : balances_) out.push_back(ormek_state::SetBalance{w, TALUS_TOKEN_ID, a});
  for (const auto& [k, v] : slots_) out.push_back(ormek_state::SetContractSlot{TALUS_CONTRACT_ID, k, v});
  for (auto& m : extra) out.push_back(std::move(m));
  return out;
}

u128 circulating_ctx(Ctx& ctx) {
  return circulating_of(slot_u128(ctx.slot(slot::TOTAL_SUPPLY)), slot_u128(ctx.slot(slot::POOL_BALANCE)),
                        slot_u128(ctx.slot(slot::REFLECT_POOL)));
}

Hash32 digest(std::string_view name, std::initializer_list<std::span<const uint8_t>> parts) {
  vesk_blake3::Hasher h;
  h.update(std::string_view("ORMEK/talus/result/v1/"));
  h.update(name);
  for (auto p : parts) h.update(p);
  return h.finalize();
}

std::string hex4(const Hash32& w) { return vesk_core::hex_encode(vesk_core::ByteSpan(w.data(), 4)) + "\u2026"; }

}  // namespace ormek_vm::contracts::talus_cover
