// The per-transaction builder: a balance overlay over the ledger (every read sees the
// transaction's earlier writes), the mutation list and the events.
#pragma once

#include <array>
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

// The balances a transaction has written, newest last: a few in place (a transfer writes
// three), any more on the heap.
class Seen {
 public:
  using Entry = std::pair<ormek_state::PairKey, u128>;
  void push_back(Entry e) {
    if (n_ < kInline) inline_[n_++] = std::move(e);
    else more_.push_back(std::move(e));
  }
  // The newest value written to (w, t), if any.
  const u128* find(const Hash32& w, const Hash32& t) const {
    for (auto it = more_.rbegin(); it != more_.rend(); ++it)
      if (it->first.first == w && it->first.second == t) return &it->second;
    for (size_t i = n_; i-- > 0;)
      if (inline_[i].first.first == w && inline_[i].first.second == t) return &inline_[i].second;
    return nullptr;
  }
  template <class F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < n_; ++i) f(inline_[i]);
    for (const auto& e : more_) f(e);
  }

 private:
  static constexpr size_t kInline = 6;
  std::array<Entry, kInline> inline_;
  size_t n_ = 0;
  std::vector<Entry> more_;
};

class Tx {
 public:
  // `hash_leaves` false leaves each event's leaf hash zero for the caller to fill.
  explicit Tx(const OrmekState& s, bool hash_leaves = true) : s_(s), hash_leaves_(hash_leaves) {}
  // The same, building into storage kept from an earlier transaction (emptied here).
  Tx(const OrmekState& s, bool hash_leaves, std::vector<StateMutation> muts_storage,
     std::vector<ormek_events::OrmekEvent> events_storage)
      : muts(std::move(muts_storage)), events(std::move(events_storage)), s_(s), hash_leaves_(hash_leaves) {
    muts.clear();
    events.clear();
  }

  u128 bal(const Hash32& w, const Hash32& t) const {
    if (const u128* v = seen_.find(w, t)) return *v;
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
    seen_.for_each([&](const Seen::Entry& e) { v.set_balance(e.first.first, e.first.second, e.second); });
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
  Seen seen_;
};

}  // namespace ormek_apply
