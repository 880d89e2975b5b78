// Seam for the exchange deltas (SwapDelta, LpDelta, LpBurnDelta) of the commit. Their
// rules come with the exchange engine; until then the commit refuses them.
#pragma once

#include <optional>

#include "ormek_state/commit.hpp"

namespace ormek_state {

// Applies one exchange delta to `state` (the commit's working copy): nothing on success,
// else the refusal.
std::optional<CommitError> apply_exchange_delta(OrmekState& state, const StateMutation& delta);

}  // namespace ormek_state
