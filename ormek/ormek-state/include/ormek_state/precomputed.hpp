// Digests of a transition that depend on it alone, computed ahead of its commit on any
// thread (a run's pool tasks, while the committing thread works on earlier blocks), and
// the commit that takes them: the same roots and ledger with fewer hashes on the
// committing thread.
#pragma once

#include <span>
#include <vector>

#include "ormek_state/commit.hpp"

namespace ormek_state {

// The digests as the commit reads them, the leaves held wherever the caller keeps them.
struct PrecomputedView {
  std::span<const Hash32> leaves;
  Hash32 event_root{};
  bool shielded_untouched = true;
};

// Per mutation the leaf of the value a SetBalance or SetContractSlot writes (zeros for
// other mutations and for writes of zero), the event-log root of the PushEventHash list,
// and whether no mutation reads or writes the shielded pool.
struct PrecomputedLeaves {
  std::vector<Hash32> leaves;
  Hash32 event_root{};
  bool shielded_untouched = true;
  PrecomputedView view() const { return {leaves, event_root, shielded_untouched}; }
};
PrecomputedLeaves precompute_leaves(const StateTransition& transition);
// The same digests with the leaves written into `leaves`, one slot per mutation (every
// slot is written): a caller holding many transitions' leaves keeps them in one buffer
// instead of a vector each. A buffer of another size is left alone and the view has no
// leaves (its root and pool flag are still the transition's), which the commit ignores.
PrecomputedView precompute_leaves_into(const StateTransition& transition, std::span<Hash32> leaves);

// commit_state_transition_in_place with the digests of `pre`, which must come from
// precompute_leaves(transition); digests of another size are ignored.
CommitResult commit_state_transition_in_place(OrmekState& state, const StateTransition& transition, uint64_t height,
                                              MasterSchedule schedule, const PrecomputedLeaves* pre);
CommitResult commit_state_transition_in_place(OrmekState& state, const StateTransition& transition, uint64_t height,
                                              MasterSchedule schedule, const PrecomputedView* pre);

}  // namespace ormek_state
