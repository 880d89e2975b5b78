#include "ormek_state/commit.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <type_traits>

#include "balance_run.hpp"
#include "hash_words.hpp"
#include "leaf_memo.hpp"
#include "ormek_state/precomputed.hpp"
#include "ormek_header/header.hpp"
#include "ormek_shield/note_v1.hpp"
#include "src_exchange_delta.hpp"
#include "write_log.hpp"

namespace ormek_state {

namespace {

CommitError shielded(ShieldedError e) { return CommitError{ce::Shielded{std::move(e)}}; }

using Fail = std::optional<CommitError>;

std::string dec(u128 v) { return ormek_shield::u128_to_string(v); }

struct Anchor {
  uint32_t epoch = 0;
  PoolGeneration generation = PoolGeneration::V1;
};

// Epoch and generation of a spend's anchor, or UnknownAnchor naming it.
vesk_core::Result<Anchor, CommitError> anchor_of(const ShieldedPool& p, const Hash32& anchor) {
  const auto e = p.epoch_of_anchor(anchor);
  if (!e) return vesk_core::Err(CommitError{ce::UnknownAnchor{anchor}});
  if (p.v7 && *e == p.v7->epoch) return Anchor{*e, PoolGeneration::V7};
  if (*e == p.epoch && !p.v1_closed) return Anchor{*e, PoolGeneration::V1};
  if (*e < p.archive.size()) return Anchor{*e, p.archive[*e].generation};
  return vesk_core::Err(CommitError{ce::UnknownAnchor{anchor}});
}

u128* locked_of(ShieldedPool& p, PoolGeneration g) {
  if (g == PoolGeneration::V1) return &p.value_locked_v1;
  return p.v7 ? &p.v7->value_locked : nullptr;
}

Fail append_outputs(ShieldedPool& p, PoolGeneration g, const Ids& outs, const Ciphertexts& cts) {
  for (size_t i = 0; i < outs.size(); ++i) {
    Ciphertext ct = i < cts.size() ? cts[i] : Ciphertext{};
    auto r = p.append_note_in(g == PoolGeneration::V7, outs[i], std::move(ct));
    if (!r.ok()) return shielded(r.error());
  }
  return std::nullopt;
}

Fail credit_native(OrmekState& s, const Hash32& wallet, u128 amount) {
  const u128 b = s.balance_of(wallet, NATIVE);
  const u128 sum = b + amount;
  if (sum < b) return CommitError{ce::DeltaOverflow{}};
  s.set_balance(wallet, NATIVE, sum);
  return std::nullopt;
}

Fail take_locked(ShieldedPool& p, PoolGeneration g, u128 amount) {
  if (g == PoolGeneration::V7 && !p.v7) return shielded(se::V7NotActive{});
  u128* locked = locked_of(p, g);
  if (*locked < amount) return shielded(se::UnshieldExceedsLocked{amount, *locked});
  *locked -= amount;
  return std::nullopt;
}

struct Applier {
  OrmekState& s;
  uint64_t height;
  MasterSchedule schedule;
  const SpendVerifier& verifier;
  const Hash32* known = nullptr;  // this mutation's written leaf, computed ahead

  Fail operator()(const SetBalance& m) {
    if (hash_words::same(m.token, NONCE_TOKEN)) return CommitError{ce::ReservedToken{}};
    set_balance_with_leaf(s, m.wallet, m.token, m.amount, known);
    return std::nullopt;
  }
  Fail operator()(const SetPool& m) {
    s.set_pool(m.pool, m.state);
    return std::nullopt;
  }
  Fail operator()(const PushEventHash& m) {
    // Only the list: the commit ends by clearing the event accumulator, so its leaves
    // would never be read.
    s.block_events.push_back(m.hash);
    return std::nullopt;
  }
  Fail operator()(const SetContractSlot& m) {
    // The registry's slots are written once, with a non-zero value: a second write is a replay.
    if (hash_words::same(m.contract, APPLIED_REGISTRY)) {
      if (hash_words::zero(m.value) || !add_contract_slot_with_leaf(s, m.contract, m.slot, m.value, known))
        return CommitError{ce::AlreadyApplied{m.slot}};
      return std::nullopt;
    }
    set_contract_slot_with_leaf(s, m.contract, m.slot, m.value, known);
    return std::nullopt;
  }
  Fail operator()(const RegisterShieldedAddress& m) {
    auto& p = s.shielded;
    p.addresses.insert_or_assign(m.wallet, m.pk_shield);
    if (m.pk_sqi && m.pk_sqi->size() == 129) p.sqi_keys.insert_or_assign(m.wallet, *m.pk_sqi);
    if (m.pk_encrypt) p.encrypt_keys.insert_or_assign(m.wallet, *m.pk_encrypt);
    return std::nullopt;
  }
  Fail operator()(const Shield& m) {
    auto& p = s.shielded;
    if (!is_denomination(m.amount)) return shielded(se::NotADenomination{m.amount});
    const u128 b = s.balance_of(m.from, NATIVE);
    if (b < m.amount)
      return CommitError{ce::DeltaInvariant{"shield: wallet holds " + dec(b) + " but tried to shield " + dec(m.amount)}};
    const PoolGeneration g = p.v7 ? PoolGeneration::V7 : PoolGeneration::V1;
    if (g == PoolGeneration::V7 && is_v1_shaped(m.cm)) return shielded(se::V1DepositsClosed{});
    if (auto r = p.append_note_in(g == PoolGeneration::V7, m.cm, m.note_ciphertext); !r.ok()) return shielded(r.error());
    u128* locked = locked_of(p, g);
    const u128 sum = *locked + m.amount;
    if (sum < *locked) return shielded(se::ValueOverflow{});
    *locked = sum;
    s.set_balance(m.from, NATIVE, b - m.amount);
    p.anchors_dirty = true;
    return std::nullopt;
  }
  Fail operator()(const ShieldedCoinbase& m) {
    auto& p = s.shielded;
    if (p.v7) return shielded(se::CoinbaseUnsupportedInV7{});
    const u128 sum = p.value_locked_v1 + m.amount;
    if (sum < p.value_locked_v1) return shielded(se::ValueOverflow{});
    p.value_locked_v1 = sum;
    if (auto r = p.append_note_in(false, m.cm, m.ct); !r.ok()) return shielded(r.error());
    p.anchors_dirty = true;
    return std::nullopt;
  }
  Fail operator()(const ShieldedSpend& m) {
    auto& p = s.shielded;
    if (m.fee != kShieldedFee) return shielded(se::WrongFee{kShieldedFee, m.fee});
    auto a = anchor_of(p, m.anchor);
    if (!a.ok()) return a.error();
    if (a->generation == PoolGeneration::V1) return shielded(se::V1Closed{});
    Ids spent;
    spent.reserve(1 + m.extra_nullifiers.size());
    spent.push_back(m.nullifier);
    spent.insert(spent.end(), m.extra_nullifiers.begin(), m.extra_nullifiers.end());
    if (auto twice = first_repeated(spent)) return shielded(se::NullifierAlreadySpent{*twice});
    for (const Hash32& n : spent)
      if (p.is_spent_in_epoch(a->epoch, n)) return shielded(se::NullifierAlreadySpent{n});
    SpendRequest req{m.anchor, spent, kShieldedFee, m.cm_outs, m.proof, std::nullopt};
    if (auto v = p.verify_spend_against_anchor(req, verifier); !v.ok())
      return CommitError{ce::ShieldedProofRejected{v.error().message()}};
    for (const Hash32& n : spent)
      if (auto r = p.spend_nullifier_in_epoch(a->epoch, n); !r.ok()) return shielded(r.error());
    if (auto f = append_outputs(p, a->generation, m.cm_outs, m.note_ciphertexts)) return f;
    if (auto f = take_locked(p, a->generation, kShieldedFee)) return f;
    if (s.master_wallet)
      if (auto f = credit_native(s, *s.master_wallet, kShieldedFee)) return f;
    p.anchors_dirty = true;
    return std::nullopt;
  }
  Fail operator()(const Unshield& m) {
    auto& p = s.shielded;
    if (!is_denomination(m.amount)) return shielded(se::NotADenomination{m.amount});
    auto a = anchor_of(p, m.anchor);
    if (!a.ok()) return a.error();
    if (a->generation == PoolGeneration::V1) return shielded(se::V1Closed{});
    if (p.is_spent_in_epoch(a->epoch, m.nullifier)) return shielded(se::NullifierAlreadySpent{m.nullifier});
    const Hash32 spent[1] = {m.nullifier};
    // The recipient is bound into the proof's public inputs, so a relay cannot redirect it.
    SpendRequest req{m.anchor, spent, m.amount, m.cm_outs, m.proof, m.to};
    if (auto v = p.verify_spend_against_anchor(req, verifier); !v.ok())
      return CommitError{ce::ShieldedProofRejected{v.error().message()}};
    if (auto f = take_locked(p, a->generation, m.amount)) return f;
    if (auto r = p.spend_nullifier_in_epoch(a->epoch, m.nullifier); !r.ok()) return shielded(r.error());
    if (auto f = append_outputs(p, a->generation, m.cm_outs, m.note_ciphertexts)) return f;
    if (auto f = credit_native(s, m.to, m.amount)) return f;
    p.anchors_dirty = true;
    return std::nullopt;
  }
  Fail operator()(const SwapDelta& m) { return apply_exchange_delta(s, StateMutation{m}); }
  Fail operator()(const LpDelta& m) { return apply_exchange_delta(s, StateMutation{m}); }
  Fail operator()(const LpBurnDelta& m) { return apply_exchange_delta(s, StateMutation{m}); }
  Fail operator()(const SetMasterWallet& m) {
    if (s.master_wallet) return CommitError{ce::MasterWalletAlreadySet{}};
    s.master_wallet = m.wallet;
    return std::nullopt;
  }
  Fail operator()(const RotateMasterWallet& m) {
    const auto w = scheduled_master_rotation_in(schedule, height);
    if (!w || *w != m.wallet) return CommitError{ce::UnscheduledMasterRotation{height, m.wallet}};
    s.master_wallet = m.wallet;
    return std::nullopt;
  }
};

// A balance or slot write in a large ledger waits on memory at every level of its map.
// Mutations are applied in order, but the paths of the next window's writes are fetched
// together a window ahead, so their misses overlap.
constexpr size_t kWindow = 16;
static_assert(kWindow <= PMap<PairKey, u128>::kPrefetchMax);

void prefetch_window(const OrmekState& s, std::span<const StateMutation> ms, size_t from) {
  const bool wallets = worth_prefetching(s.wallets), contracts = worth_prefetching(s.contracts);
  if (!wallets && !contracts) return;
  // Keys of the maps worth it only, in storage left unset (zeroing two windows of keys a
  // call cost more than copying the few keys there are).
  struct Keys {
    alignas(PairKey) unsigned char bytes[kWindow * sizeof(PairKey)];
    size_t n = 0;
    void add(const Hash32& a, const Hash32& b) { std::construct_at(reinterpret_cast<PairKey*>(bytes) + n++, a, b); }
    const PairKey* data() const { return std::launder(reinterpret_cast<const PairKey*>(bytes)); }
  } balances, slots;
  for (size_t i = from; i < ms.size() && i < from + kWindow; ++i) {
    const auto& v = static_cast<const StateMutation::variant&>(ms[i]);
    if (const auto* b = std::get_if<SetBalance>(&v)) {
      if (wallets) balances.add(b->wallet, b->token);
    } else if (const auto* c = std::get_if<SetContractSlot>(&v)) {
      if (contracts) slots.add(c->contract, c->slot);
    }
  }
  static_assert(std::is_trivially_destructible_v<PairKey>);
  if (balances.n) s.wallets.prefetch(balances.data(), balances.n, true);
  if (slots.n) s.contracts.prefetch(slots.data(), slots.n, true);
}

CommitResult commit_in_place(OrmekState& s, const StateTransition& t, uint64_t height, MasterSchedule schedule,
                             const SpendVerifier& verifier, const PrecomputedView* pre = nullptr) {
  if (pre && pre->leaves.size() != t.mutations.size()) pre = nullptr;
  const bool events_from_here = s.block_events.empty();
  if (height != t.at_height) return vesk_core::Err(CommitError{ce::WrongHeight{height, t.at_height}});
  auto& p = s.shielded;
  if (ormek_header::v7_pool_active(height) && !p.v7) {
    p.v7.emplace();
    p.v7->epoch = p.epoch + 1;
    p.rotate_epoch();
    p.anchors_dirty = true;
  }
  Applier apply{s, height, schedule, verifier};
  const std::span<const StateMutation> ms = t.mutations;
  size_t fetched = 0;  // the paths of mutations before this one have been fetched
  for (size_t i = 0; i < ms.size();) {
    // A long run of balance writes (a block's transfers) goes as one batch in key order.
    const size_t run = balance_run_length(ms, i);
    if (run >= kBalanceRunMin) {
      set_balance_run(s, ms.subspan(i, run), pre ? pre->leaves.data() + i : nullptr);
      i += run;
      continue;
    }
    const size_t end = i + std::max<size_t>(run, 1);
    for (; i < end; ++i) {
      fetched = std::max(fetched, i);
      while (fetched < ms.size() && fetched < i + 2 * kWindow) {
        prefetch_window(s, ms, fetched);
        fetched += kWindow;
      }
      apply.known = pre && !hash_words::zero(pre->leaves[i]) ? &pre->leaves[i] : nullptr;
      if (Fail f = std::visit(apply, static_cast<const StateMutation::variant&>(ms[i]))) return vesk_core::Err(std::move(*f));
    }
  }
  const u128 v7_locked = p.v7 ? p.v7->value_locked : 0;
  u128 locked = p.value_locked_v1 + v7_locked;
  if (locked < p.value_locked_v1) locked = ~u128(0);
  const u128 supply = s.native_supply + locked;
  if (supply < s.native_supply) return vesk_core::Err(CommitError{ce::Invariant{"supply accounting overflow"}});
  if (supply > MAX_SUPPLY) return vesk_core::Err(CommitError{ce::SupplyCapExceeded{supply, MAX_SUPPLY}});
  if (p.anchors_dirty) {
    if (!p.v1_closed) p.push_anchor_for(ormek_shield::note_v1::to_wire(p.tree_mut().root(kEpochCapacity)), p.epoch);
    if (p.v7) p.push_anchor_for(p.v7->tree_mut().root(kEpochCapacity).to_wire(), p.v7->epoch);
    p.anchors_dirty = false;
  }
  StateRoots roots;
  roots.wallet_state_root = s.wallet_acc.root_bytes();
  roots.dex_state_root = s.pool_acc.root_bytes();
  roots.event_log_root = pre && events_from_here ? pre->event_root : event_log_merkle_root(s.block_events);
  roots.contract_state_root = s.contract_acc.root_bytes();
  s.block_events.clear();
  s.events_acc = StateAccumulator{};
  return roots;
}

}  // namespace

// Chain parameters of this network (fixed values; every node uses the same ones).
const Hash32 GENESIS_MASTER_WALLET = {0x6f, 0x72, 0x6d, 0x65, 0x6b, 0x2d, 0x67, 0x65, 0x6e, 0x65, 0x73,
                                      0x69, 0x73, 0x2d, 0x6d, 0x61, 0x73, 0x74, 0x65, 0x72, 0x2d, 0x77,
                                      0x61, 0x6c, 0x6c, 0x65, 0x74, 0x2d, 0x76, 0x31, 0x00, 0x01};
const std::array<std::pair<uint64_t, Hash32>, 1> MASTER_WALLET_ROTATIONS = {
    std::pair<uint64_t, Hash32>{6591477, {0x6f, 0x72, 0x6d, 0x65, 0x6b, 0x2d, 0x6d, 0x61, 0x73, 0x74, 0x65,
                                          0x72, 0x2d, 0x72, 0x6f, 0x74, 0x61, 0x74, 0x69, 0x6f, 0x6e, 0x2d,
                                          0x31, 0x2d, 0x76, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}}};

std::optional<Hash32> scheduled_master_rotation_in(MasterSchedule schedule, uint64_t height) {
  for (const auto& [h, w] : schedule)
    if (h == height) return w;
  return std::nullopt;
}

Hash32 applied_registry_value(uint64_t height) {
  Hash32 v{};
  v[0] = 0x01;
  std::memcpy(v.data() + 1, &height, 8);
  return v;
}

bool is_applied(const OrmekState& state, const Hash32& key) {
  return state.contracts.contains({APPLIED_REGISTRY, key});
}

CommitResult commit_state_transition_with_master_schedule(OrmekState& state, const StateTransition& t, uint64_t height,
                                                          MasterSchedule schedule, const SpendVerifier& verifier) {
  OrmekState work = state;  // O(1): persistent maps and shared sequences
  CommitResult r = commit_in_place(work, t, height, schedule, verifier);
  if (r.ok()) state = std::move(work);
  return r;
}

CommitResult commit_state_transition_with_master_schedule(OrmekState& state, const StateTransition& t, uint64_t height,
                                                          MasterSchedule schedule) {
  return commit_state_transition_with_master_schedule(state, t, height, schedule, default_spend_verifier());
}

CommitResult commit_state_transition_in_place(OrmekState& state, const StateTransition& t, uint64_t height,
                                              MasterSchedule schedule) {
  return commit_in_place(state, t, height, schedule, default_spend_verifier());
}

CommitResult commit_state_transition_in_place(OrmekState& state, const StateTransition& t, uint64_t height,
                                              MasterSchedule schedule, const PrecomputedLeaves* pre) {
  if (!pre) return commit_in_place(state, t, height, schedule, default_spend_verifier());
  const PrecomputedView v = pre->view();
  return commit_in_place(state, t, height, schedule, default_spend_verifier(), &v);
}

CommitResult commit_state_transition_in_place(OrmekState& state, const StateTransition& t, uint64_t height,
                                              MasterSchedule schedule, const PrecomputedView* pre) {
  return commit_in_place(state, t, height, schedule, default_spend_verifier(), pre);
}

namespace {
// A thread's emptied log, kept with its vectors' room: a run's next log writes into
// memory it already has instead of faulting fresh pages in. A log that grew past
// kSpareLogBytes (a run of large blocks) is freed, so a thread keeps no more than that.
thread_local std::unique_ptr<CommitUndo::Log> tl_spare_log;
constexpr size_t kSpareLogBytes = size_t(8) << 20;
}  // namespace

CommitUndo::CommitUndo(OrmekState& state) : state_(state) {
  log_ = tl_spare_log ? std::move(tl_spare_log) : std::make_unique<Log>();
  log_->state = &state;
  {
    // The other fields are copied with the two maps moved aside, so their nodes stay
    // unshared and the writes to come change them in place.
    PMap<PairKey, u128> wallets = std::move(state.wallets);
    PMap<PairKey, Hash32> contracts = std::move(state.contracts);
    try {
      rest_ = std::make_unique<OrmekState>(state);
    } catch (...) {
      state.wallets = std::move(wallets);
      state.contracts = std::move(contracts);
      throw;
    }
    state.wallets = std::move(wallets);
    state.contracts = std::move(contracts);
  }
  outer_ = write_log::active;
  log_->outer = outer_;
  write_log::active = log_.get();
}

CommitUndo::~CommitUndo() {
  if (open_) undo();
  log_->balances.clear();
  log_->slots.clear();
  log_->state = nullptr;
  log_->outer = nullptr;
  const size_t room = log_->balances.capacity() * sizeof(log_->balances[0]) + log_->slots.capacity() * sizeof(log_->slots[0]);
  if (!tl_spare_log && room <= kSpareLogBytes) tl_spare_log = std::move(log_);
}

void CommitUndo::keep() noexcept {
  if (!open_) return;
  open_ = false;
  write_log::active = outer_;
  // An enclosing undo of the same ledger must still be able to take these writes back.
  if (Log* up = outer_ ? write_log::for_state(state_) : nullptr) {
    try {
      up->balances.insert(up->balances.end(), log_->balances.begin(), log_->balances.end());
      up->slots.insert(up->slots.end(), log_->slots.begin(), log_->slots.end());
    } catch (...) {
      std::terminate();  // the enclosing undo could no longer restore its ledger
    }
  }
  rest_.reset();
}

void CommitUndo::undo() noexcept {
  if (!open_) return;
  open_ = false;
  write_log::active = outer_;
  OrmekState& s = state_;
  // noexcept: a rollback short of memory terminates rather than leave part of the run.
  for (auto it = log_->balances.rbegin(); it != log_->balances.rend(); ++it) {
    if (it->second == 0) s.wallets.erase(it->first);
    else s.wallets.insert_or_assign(it->first, it->second);
  }
  for (auto it = log_->slots.rbegin(); it != log_->slots.rend(); ++it) {
    if (it->second == Hash32{}) s.contracts.erase(it->first);
    else s.contracts.insert_or_assign(it->first, it->second);
  }
  PMap<PairKey, u128> wallets = std::move(s.wallets);
  PMap<PairKey, Hash32> contracts = std::move(s.contracts);
  s = std::move(*rest_);
  s.wallets = std::move(wallets);
  s.contracts = std::move(contracts);
  rest_.reset();
}

PrecomputedView precompute_leaves_into(const StateTransition& t, std::span<Hash32> leaves) {
  PrecomputedView out;
  // A buffer of another size is not written: the view then has no leaves, which the
  // commit ignores for a transition with mutations (and needs none for one without).
  const bool fill = leaves.size() == t.mutations.size();
  // The events' list on the stack while a block has few (a pool task computing a run's
  // digests then allocates nothing but what it hands over).
  constexpr size_t kFewEvents = 32;
  std::array<Hash32, kFewEvents> few;
  size_t n_few = 0;
  std::vector<Hash32> events;
  for (size_t i = 0; i < t.mutations.size(); ++i) {
    const auto& v = static_cast<const StateMutation::variant&>(t.mutations[i]);
    if (fill) leaves[i] = Hash32{};
    if (const auto* b = std::get_if<SetBalance>(&v)) {
      if (fill && b->amount != 0) leaves[i] = wallet_leaf(b->wallet, b->token, b->amount);
    } else if (const auto* c = std::get_if<SetContractSlot>(&v)) {
      if (fill && c->value != Hash32{}) leaves[i] = contract_leaf(c->contract, c->slot, c->value);
    } else if (const auto* e = std::get_if<PushEventHash>(&v)) {
      if (events.empty() && n_few < kFewEvents) {
        few[n_few++] = e->hash;
      } else {
        if (events.empty()) events.assign(few.begin(), few.begin() + long(n_few));
        events.push_back(e->hash);
      }
    } else if (!std::holds_alternative<SetPool>(v) && !std::holds_alternative<SwapDelta>(v) &&
               !std::holds_alternative<LpDelta>(v) && !std::holds_alternative<LpBurnDelta>(v) &&
               !std::holds_alternative<SetMasterWallet>(v) && !std::holds_alternative<RotateMasterWallet>(v)) {
      // Only the kinds named here are known to leave the pool alone; any other may change it.
      out.shielded_untouched = false;
    }
  }
  out.event_root = events.empty() ? event_log_merkle_root(std::span<const Hash32>(few.data(), n_few))
                                  : event_log_merkle_root(events);
  if (fill) out.leaves = leaves;
  return out;
}

PrecomputedLeaves precompute_leaves(const StateTransition& t) {
  PrecomputedLeaves out;
  out.leaves.resize(t.mutations.size());
  const PrecomputedView v = precompute_leaves_into(t, out.leaves);
  out.event_root = v.event_root;
  out.shielded_untouched = v.shielded_untouched;
  return out;
}

CommitResult commit_state_transition(OrmekState& state, const StateTransition& t, uint64_t height) {
  return commit_state_transition_with_master_schedule(state, t, height, MASTER_WALLET_ROTATIONS);
}

}  // namespace ormek_state
