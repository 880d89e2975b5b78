// Private: the balance and slot writes a CommitUndo logs, with the values they replace.
#pragma once

#include <utility>
#include <vector>

#include "ormek_state/commit.hpp"

namespace ormek_state {

struct CommitUndo::Log {
  const OrmekState* state = nullptr;
  Log* outer = nullptr;                            // the log active on this thread before this one
  std::vector<std::pair<PairKey, u128>> balances;  // the value replaced; 0: there was none
  std::vector<std::pair<PairKey, Hash32>> slots;   // the value replaced; zeros: there was none
};

namespace write_log {
// The innermost log open on this thread.
inline thread_local CommitUndo::Log* active = nullptr;

// The log that takes writes to `s` on this thread, if one is open.
inline CommitUndo::Log* for_state(const OrmekState& s) {
  for (CommitUndo::Log* l = active; l; l = l->outer)
    if (l->state == &s) return l;
  return nullptr;
}

inline void balance(const OrmekState& s, const PairKey& key, u128 old) {
  if (CommitUndo::Log* l = active ? for_state(s) : nullptr) l->balances.emplace_back(key, old);
}
inline void slot(const OrmekState& s, const PairKey& key, const Hash32& old) {
  if (CommitUndo::Log* l = active ? for_state(s) : nullptr) l->slots.emplace_back(key, old);
}
}  // namespace write_log

}  // namespace ormek_state
