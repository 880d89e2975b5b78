// The per-transaction builder: a balance overlay over the ledger (every read sees the
// transaction's earlier writes), the mutation list and the events.
#pragma once

#include <utility>
#include <vector>

#include "ormek_apply/apply.hpp"
#include "ormek_usds/usds.hpp"

namespace ormek_apply {

inline vesk_core::Result<u128, TxApplyError> checked_add(u128 a, u128 b) {
  u128 s = 0;
  if (__builtin_add_overflow(a, b, &s)) return vesk_core::Err(TxApplyError::of(TxApplyError::Kind::Overflow));
  return s;
}

inline ormek_dex::DexPool dex_of(const PoolState& p) {
  ormek_dex::DexPool d;
  d.reserve_a = p.reserve_a;
  d.reserve_b = p.reserve_b;
  d.lp_shares = p.lp_shares;
  d.fee_bps = p.fee_bps;
  return d;
}

TxApplyError dex_error(const ormek_dex::DexError& e);
TxApplyError usds_error(const ormek_usds::UsdsError& e);

class Tx {
 public:
  // `hash_leaves` false leaves each event's leaf hash zero for the caller to fill.
  explicit Tx(const OrmekState& s, bool hash_leaves = true) : s_(s), hash_leaves_(hash_leaves) {}

  u128 bal(const Hash32& w, const Hash32& t) const {
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
      if (it->first.first == w && it->first.second == t) return it->second;
    return s_.balance_of(w, t);
  }
  void set(const Hash32& w, const Hash32& t, u128 v) {
    seen_.push_back({{w, t}, v});
    muts.push_back(ormek_state::SetBalance{w, t, v});
  }
  // InsufficientBalance unless (w, t) holds at least `need`.
  vesk_core::Result<void, TxApplyError> require(const Hash32& w, const Hash32& t, u128 need) const {
    const u128 have = bal(w, t);
    if (have < need) return vesk_core::Err(TxApplyError::insufficient_balance(have, need));
    return {};
  }
  vesk_core::Result<void, TxApplyError> credit(const Hash32& w, const Hash32& t, u128 amount) {
    const u128 v = VESK_TRY(checked_add(bal(w, t), amount));
    set(w, t, v);
    return {};
  }
  // Requires the fee and debits it when it is not zero.
  vesk_core::Result<void, TxApplyError> pay_fee(const Hash32& w, u128 fee) {
    VESK_TRY_VOID(require(w, ormek_state::NATIVE, fee));
    if (fee != 0) set(w, ormek_state::NATIVE, bal(w, ormek_state::NATIVE) - fee);
    return {};
  }
  // The ledger as this transaction has changed it so far (balances only), for planners
  // that read the ledger themselves. O(1) copy plus one path copy per written balance.
  OrmekState view(const OrmekState& s) const {
    OrmekState v = s;
    for (const auto& [k, amount] : seen_) v.set_balance(k.first, k.second, amount);
    return v;
  }
  // Appends mutations planned elsewhere; their balances join the overlay.
  void absorb(std::vector<StateMutation> ms) {
    for (auto& m : ms) {
      if (const auto* b = std::get_if<ormek_state::SetBalance>(&m)) seen_.push_back({{b->wallet, b->token}, b->amount});
      muts.push_back(std::move(m));
    }
  }
  void emit(ormek_events::OrmekEvent e) { events.push_back(std::move(e)); }
  ApplyOutcome finish() {
    muts.reserve(muts.size() + events.size());
    for (const auto& e : events)
      muts.push_back(ormek_state::PushEventHash{hash_leaves_ ? ormek_events::OrmekEvent::leaf_hash(e) : Hash32{}});
    return ApplyResult{std::move(muts), std::move(events)};
  }

  std::vector<StateMutation> muts;
  std::vector<ormek_events::OrmekEvent> events;

 private:
  const OrmekState& s_;
  bool hash_leaves_;
  std::vector<std::pair<ormek_state::PairKey, u128>> seen_;
};

}  // namespace ormek_apply
