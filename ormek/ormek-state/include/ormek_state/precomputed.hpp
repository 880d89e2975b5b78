// Digests of a transition that depend on it alone, computed ahead of its commit on any
// thread (a run's pool tasks, while the committing thread works on earlier blocks), and
// the commit that takes them: the same roots and ledger with fewer hashes on the
// committing thread.
#pragma once

#include <vector>

#include "ormek_state/commit.hpp"

namespace ormek_state {

// Per mutation the leaf of the value a SetBalance or SetContractSlot writes (zeros for
// other mutations and for writes of zero), the event-log root of the PushEventHash list,
// and whether no mutation reads or writes the shielded pool.
struct PrecomputedLeaves {
  std::vector<Hash32> leaves;
  Hash32 event_root{};
  bool shielded_untouched = true;
};
PrecomputedLeaves precompute_leaves(const StateTransition& transition);

// commit_state_transition_in_place with the digests of `pre`, which must come from
// precompute_leaves(transition); digests of another size are ignored.
CommitResult commit_state_transition_in_place(OrmekState& state, const StateTransition& transition, uint64_t height,
                                              MasterSchedule schedule, const PrecomputedLeaves* pre);

}  // namespace ormek_state
