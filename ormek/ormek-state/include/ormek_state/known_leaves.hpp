// Ledger writes whose leaves are hashed elsewhere (src/known_leaves.cpp), for a block
// builder that hashes a block's leaves on other threads. Each leaves the ledger as the
// plain write of ledger.hpp does, once the caller has paid what it owes the accumulator.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "ormek_state/ledger.hpp"

namespace ormek_state {

// set_balance without the wallet accumulator: the entry and the native supply as
// set_balance leaves them; returns the value replaced. The caller owes wallet_acc
// wallet_leaf of the new value less that of the old (either left out when zero); over
// successive writes of one entry these telescope to the last value's and the first's.
u128 set_balance_leaf_later(OrmekState& s, const Hash32& wallet, const Hash32& token, u128 amount);
// set_contract_slot of a non-zero value with its leaf; `absent`: the caller has just
// found no such slot, so it is not searched for again.
void set_contract_slot_known_leaf(OrmekState& s, const Hash32& contract, const Hash32& slot, const Hash32& value,
                                  const Hash32& new_leaf, bool absent);
// push_event_hash with event_leaf(hash) given.
void push_event_hash_known_leaf(OrmekState& s, const Hash32& hash, const Hash32& leaf);

// Runs f(b, e) over pieces that cover [0, n) once each, on whatever threads it likes.
using RangeRunner = std::function<void(size_t n, const std::function<void(size_t, size_t)>& f)>;
// OrmekState::roots() with the event log's Merkle levels hashed through `run` (each
// level's pairs are independent): the same roots.
StateRoots roots_split(const OrmekState& s, const RangeRunner& run);

}  // namespace ormek_state
