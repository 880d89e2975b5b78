/*
 * Reads and writes the ledger's maps while keeping an additive accumulator in step with each one,
 * so roots() can read most roots without walking the entries. Every write to a balance, pool or
 * contract slot subtracts the entry's old leaf, if it had one, and adds the new leaf, if it has
 * one. Balance and slot writes first ask a per-thread memo for the old leaf, since hashing is the
 * costly part. Event hashes go both into an ordered list and into an accumulator of their own.
 */
#include "ormek_state/ledger.hpp"

#include "leaf_memo.hpp"
#include "ormek_state/known_leaves.hpp"
#include "write_log.hpp"

#include <algorithm>

namespace ormek_state {

u128 OrmekState::balance_of(const Hash32& wallet, const Hash32& token) const {
  const u128* b = wallets.find({wallet, token});
  return b ? *b : 0;
}

// An absent slot reads as all zeros, the same value that set_contract_slot_with_leaf takes as a
// deletion.
Hash32 OrmekState::contract_slot(const Hash32& contract, const Hash32& slot) const {
  const Hash32* v = contracts.find({contract, slot});
  return v ? *v : Hash32{};
}

const PoolState* OrmekState::pool(const Hash32& id) const { return pools.find(id); }

u128 OrmekState::cap_supply() const {
  const u128 s = native_supply + shielded.value_locked();
  // An unsigned sum that wrapped is smaller than either operand, so the result saturates: a
  // native_supply of 2^128 - 1 with 2 locked wraps to 1 and returns the maximum.
  return s < native_supply ? ~u128(0) : s;
}

StateRoots OrmekState::roots() const {
  StateRoots r;
  r.wallet_state_root = wallet_acc.root_bytes();
  r.dex_state_root = pool_acc.root_bytes();
  // The one root computed here from a list: its cost grows with the block's events, and it depends
  // on their order, unlike the sums.
  r.event_log_root = event_log_merkle_root(block_events);
  r.contract_state_root = contract_acc.root_bytes();
  return r;
}

// Walks both maps in step, which relies on their iterating in key order. With {A:5, B:7} here and
// {B:9, C:1} in after, it yields A 0, B 9, C 1; an entry gone from after is reported as zero.
std::vector<BalanceChange> OrmekState::changed_balances(const OrmekState& after) const {
  std::vector<BalanceChange> out;
  auto a = wallets.iter(), b = after.wallets.iter();
  auto emit = [&](const PairKey& k, u128 v) {
    // Entries under NONCE_TOKEN share the map with balances but are not reported.
    if (k.second != NONCE_TOKEN) out.push_back({k.first, k.second, v});
  };
  while (!a.done() || !b.done()) {
    if (b.done() || (!a.done() && a.key() < b.key())) {
      emit(a.key(), 0);
      a.next();
    } else if (a.done() || b.key() < a.key()) {
      emit(b.key(), b.value());
      b.next();
    } else {
      if (a.value() != b.value()) emit(b.key(), b.value());
      a.next();
      b.next();
    }
  }
  return out;
}

void OrmekState::set_balance(const Hash32& wallet, const Hash32& token, u128 amount) {
  set_balance_with_leaf(*this, wallet, token, amount, nullptr);
}

// A zero balance has no leaf, so the cases are change, removal and creation; zero to zero leaves
// the accumulator alone. new_leaf, when given, must be the leaf of exactly this wallet, token and
// amount: it is added unchecked, and a wrong one would stay in the root.
void set_balance_with_leaf(OrmekState& s, const Hash32& wallet, const Hash32& token, u128 amount,
                           const Hash32* new_leaf) {
  // The entry, the undo log and the native supply as every balance write leaves them; what
  // is left here is the accumulator's part.
  const u128 old = set_balance_leaf_later(s, wallet, token, amount);
  auto& wallet_acc = s.wallet_acc;
  if (old != 0 && amount != 0) {
    Hash32 out, in;
    // The memo matches on the value too, so a leaf left from an earlier amount is never taken for
    // the current one.
    if (find_wallet_leaf(wallet, token, old, out)) {
      in = new_leaf ? *new_leaf : wallet_leaf(wallet, token, amount);
    } else if (new_leaf) {
      out = wallet_leaf(wallet, token, old);
      in = *new_leaf;
    } else {
      // Neither leaf is known: hashing them together shares the blocks before the last.
      wallet_leaf_pair(wallet, token, old, amount, out, in);
    }
    wallet_acc.sub(out);
    wallet_acc.add(in);
    remember_wallet_leaf(wallet, token, amount, in);
  } else if (old != 0) {
    Hash32 out;
    if (!find_wallet_leaf(wallet, token, old, out)) out = wallet_leaf(wallet, token, old);
    wallet_acc.sub(out);
  } else if (amount != 0) {
    const Hash32 in = new_leaf ? *new_leaf : wallet_leaf(wallet, token, amount);
    wallet_acc.add(in);
    remember_wallet_leaf(wallet, token, amount, in);
  }
}

void OrmekState::set_pool(const Hash32& id, const PoolState& p) {
  // The old leaf has to be taken out before the insert, which overwrites the state it is computed
  // from.
  if (const PoolState* old = pools.find(id)) pool_acc.sub(pool_leaf(id, *old));
  pools.insert_or_assign(id, p);
  pool_acc.add(pool_leaf(id, p));
}

void OrmekState::set_contract_slot(const Hash32& contract, const Hash32& slot, const Hash32& value) {
  set_contract_slot_with_leaf(*this, contract, slot, value, nullptr);
}

bool add_contract_slot_with_leaf(OrmekState& s, const Hash32& contract, const Hash32& slot, const Hash32& value,
                                 const Hash32* new_leaf) {
  const PairKey key{contract, slot};
  // Logged before the insert, as every write is, so that an insert the log could not
  // take (out of memory) never happens; taken off again when the slot was there.
  CommitUndo::Log* log = write_log::active ? write_log::for_state(s) : nullptr;
  if (log) log->slots.emplace_back(key, Hash32{});
  if (!s.contracts.try_insert(key, value)) {
    if (log) log->slots.pop_back();
    return false;
  }
  // Not remembered: such a slot is never written again, and its leaf would only take a
  // place in the memo from a leaf that is read again.
  s.contract_acc.add(new_leaf ? *new_leaf : contract_leaf(contract, slot, value));
  return true;
}

void set_contract_slot_with_leaf(OrmekState& s, const Hash32& contract, const Hash32& slot, const Hash32& value,
                                 const Hash32* new_leaf) {
  auto& contracts = s.contracts;
  auto& contract_acc = s.contract_acc;
  const PairKey key{contract, slot};
  const bool keep = value != Hash32{};
  Hash32* cur = keep ? contracts.find_mut(key) : nullptr;
  // When overwriting, old points at the same storage as cur, so everything that needs the old
  // value must run before the store below.
  const Hash32* old = cur ? cur : keep ? nullptr : contracts.find(key);
  if (old && keep) {
    Hash32 out, in;
    if (find_contract_leaf(contract, slot, *old, out)) {
      in = new_leaf ? *new_leaf : contract_leaf(contract, slot, value);
    } else if (new_leaf) {
      out = contract_leaf(contract, slot, *old);
      in = *new_leaf;
    } else {
      contract_leaf_pair(contract, slot, *old, value, out, in);
    }
    contract_acc.sub(out);
    contract_acc.add(in);
    remember_contract_leaf(contract, slot, value, in);
  } else if (old) {
    Hash32 out;
    if (!find_contract_leaf(contract, slot, *old, out)) out = contract_leaf(contract, slot, *old);
    contract_acc.sub(out);
  } else if (keep) {
    const Hash32 in = new_leaf ? *new_leaf : contract_leaf(contract, slot, value);
    contract_acc.add(in);
    remember_contract_leaf(contract, slot, value, in);
  }
  // Skipped only when a slot that is already absent is set to zero. An absent old value is logged
  // as zeros.
  if (old || keep) write_log::slot(s, key, old ? *old : Hash32{});
  if (keep) {
    if (cur) *cur = value;
    else contracts.insert_absent(key, value);  // find_mut above missed it
  } else if (old) {
    contracts.erase(key);
  }
}

void OrmekState::push_event_hash(const Hash32& hash) {
  block_events.push_back(hash);
  events_acc.add(event_leaf(hash));
}

void OrmekState::restore_block_event_log(std::span<const Hash32> hashes) {
  std::vector<Hash32> copy(hashes.begin(), hashes.end());  // hashes may alias block_events
  block_events.clear();
  // Replaying the hashes adds every leaf again, so the sum has to restart from empty or the
  // previous events would still count.
  events_acc = StateAccumulator{};
  for (const Hash32& h : copy) push_event_hash(h);
}

}  // namespace ormek_state
