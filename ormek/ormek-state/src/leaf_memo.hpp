// Private: leaves remembered on this thread, and the ledger writes that use them.
#pragma once

#include "ormek_state/ledger.hpp"

namespace ormek_state {

// Each write's new leaf is kept under its entry and value (a small direct-mapped table, a
// hit comparing the whole entry and value), so the next write of the entry finds its old
// leaf without hashing it again. `find_*` fills `leaf` and returns true on a hit;
// `remember_*` keeps the leaf of exactly that entry and value.
bool find_wallet_leaf(const Hash32& wallet, const Hash32& token, u128 amount, Hash32& leaf) noexcept;
void remember_wallet_leaf(const Hash32& wallet, const Hash32& token, u128 amount, const Hash32& leaf) noexcept;
bool find_contract_leaf(const Hash32& contract, const Hash32& slot, const Hash32& value, Hash32& leaf) noexcept;
void remember_contract_leaf(const Hash32& contract, const Hash32& slot, const Hash32& value, const Hash32& leaf) noexcept;

// OrmekState::set_balance / set_contract_slot with the written value's leaf computed
// ahead when `new_leaf` is given (the same digest they would compute).
void set_balance_with_leaf(OrmekState& s, const Hash32& wallet, const Hash32& token, u128 amount,
                           const Hash32* new_leaf);
void set_contract_slot_with_leaf(OrmekState& s, const Hash32& contract, const Hash32& slot, const Hash32& value,
                                 const Hash32* new_leaf);
// Writes a slot that must not exist yet (an applied-registry key) with `value`, which is
// not zero: false, and nothing changed, when the slot is there. One search of the map
// finds it absent and places the insert.
bool add_contract_slot_with_leaf(OrmekState& s, const Hash32& contract, const Hash32& slot, const Hash32& value,
                                 const Hash32* new_leaf);

}  // namespace ormek_state
