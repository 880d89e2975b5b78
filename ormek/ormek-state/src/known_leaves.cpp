// Ledger writes whose leaves are hashed elsewhere. The ledger's plain writes (ledger.cpp)
// hash the leaf going out and the one coming in on the writing thread; a block builder
// hashes them on the pool instead, before or after its serial loop, and the write is left
// with the map walk, the supply and (when the leaf is given) the accumulator.
#include "ormek_state/known_leaves.hpp"

#include <cstring>
#include <vector>

#include "leaf_memo.hpp"
#include "hash_words.hpp"
#include "vesk_blake3/blake3.hpp"
#include "write_log.hpp"

namespace ormek_state {

u128 set_balance_leaf_later(OrmekState& s, const Hash32& wallet, const Hash32& token, u128 amount) {
  const PairKey key{wallet, token};
  u128 old = 0;
  // Logged as ledger.cpp's writes are, so an open CommitUndo can take this one back too.
  if (amount != 0) {
    // One walk for the common case, an existing balance changed in place.
    if (u128* cur = s.wallets.find_mut(key)) {
      old = *cur;
      if (old != amount) write_log::balance(s, key, old);
      *cur = amount;
    } else {
      write_log::balance(s, key, 0);
      s.wallets.insert_absent(key, amount);  // find_mut above missed it
    }
  } else if (const u128* b = s.wallets.find(key)) {
    old = *b;
    write_log::balance(s, key, old);
    s.wallets.erase(key);
  }
  if (hash_words::same(token, NATIVE)) s.native_supply = native_supply_after(s.native_supply, old, amount);
  return old;
}

void set_contract_slot_known_leaf(OrmekState& s, const Hash32& contract, const Hash32& slot, const Hash32& value,
                                  const Hash32& new_leaf, bool absent) {
  // A slot known to be absent takes the one-search insert; should it be there after all,
  // the plain write replaces it as set_contract_slot would.
  if (!absent || !add_contract_slot_with_leaf(s, contract, slot, value, &new_leaf))
    set_contract_slot_with_leaf(s, contract, slot, value, &new_leaf);
}

void push_event_hash_known_leaf(OrmekState& s, const Hash32& hash, const Hash32& leaf) {
  s.block_events.push_back(hash);
  s.events_acc.add(leaf);
}

namespace {

// event_log_merkle_root (roots.cpp): pairs hashed level by level, an odd level's last
// hash paired with itself.
Hash32 event_root_split(std::span<const Hash32> hashes, const RangeRunner& run) {
  if (hashes.empty()) return Hash32{};
  if (hashes.size() == 1) return hashes[0];
  // Below this many pairs a level is hashed here.
  constexpr size_t kSplitMin = 512;
  std::vector<Hash32> level(hashes.begin(), hashes.end());
  while (level.size() > 1) {
    if (level.size() % 2) level.push_back(level.back());
    std::vector<Hash32> up(level.size() / 2);
    auto pairs = [&](size_t b, size_t e) {
      for (size_t j = b; j < e; ++j) {
        uint8_t pair[64];
        std::memcpy(pair, level[2 * j].data(), 32);
        std::memcpy(pair + 32, level[2 * j + 1].data(), 32);
        up[j] = vesk_blake3::hash(vesk_core::ByteSpan(pair, 64));
      }
    };
    if (up.size() >= kSplitMin) run(up.size(), pairs);
    else pairs(0, up.size());
    level = std::move(up);
  }
  return level[0];
}

}  // namespace

StateRoots roots_split(const OrmekState& s, const RangeRunner& run) {
  StateRoots r;
  r.wallet_state_root = s.wallet_acc.root_bytes();
  r.dex_state_root = s.pool_acc.root_bytes();
  r.event_log_root = event_root_split(s.block_events, run);
  r.contract_state_root = s.contract_acc.root_bytes();
  return r;
}

}  // namespace ormek_state
