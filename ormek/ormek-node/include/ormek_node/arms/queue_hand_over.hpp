// The wallet-signed operation queues as the producer sees them: each hands over its
// live entries on a minting tick (copies; an entry stays until a block that carries it
// is applied), hears which request keys an applied own block carried, and may count
// towards the rate governor's backlog.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ormek_api/pending_queue.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_state {
class OrmekState;
}

namespace ormek_node::arms {

struct HandOverQueue {
  std::string name;
  // The frontier being minted on, then the applied chain's ledger.
  std::function<std::vector<ormek_api::pending::Handed>(const ormek_state::OrmekState&, const ormek_state::OrmekState&)>
      hand_over;
  std::function<void(std::span<const vesk_core::Hash32>)> confirm;
  std::function<uint64_t()> pending_len;  // empty: not part of the governor's backlog
};

// Any queue with snapshot_for_mint(frontier, applied) and confirm_applied(keys); its
// pending_len(), where it has one, counts in the governor's backlog when asked.
template <class Q>
HandOverQueue hand_over_queue(std::string name, std::shared_ptr<Q> q, bool governor_backlog) {
  HandOverQueue h;
  h.name = std::move(name);
  h.hand_over = [q](const ormek_state::OrmekState& frontier, const ormek_state::OrmekState& applied) {
    return q->snapshot_for_mint(frontier, applied);
  };
  h.confirm = [q](std::span<const vesk_core::Hash32> keys) { q->confirm_applied(keys); };
  if constexpr (requires { q->pending_len(); })
    if (governor_backlog) h.pending_len = [q] { return uint64_t(q->pending_len()); };
  return h;
}

}  // namespace ormek_node::arms
