// The heartbeat's event cap shared among the peers that caused the events: each peer
// gets an equal share of the room left (a peer asking less leaves its rest to the
// others), so one peer flooding the swarm's list cannot push another's blocks and
// votes out of the heartbeat. Within a peer, and overall, queue order is kept. With a
// single sender this is the plain cap: the first events, in order.
//
// Owner: the main loop task.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "vesk_p2p/identity.hpp"

namespace ormek_node::arms {

class EventShare {
 public:
  explicit EventShare(size_t cap) : cap_(cap) {}

  // Which of these events (their senders in queue order; an empty id for events no
  // peer caused) the shares admit, counted against this heartbeat's window.
  std::vector<bool> admit(const std::vector<vesk_p2p::PeerId>& senders);
  // Whether `sender`, with `waiting` events already held, has no room left even if
  // every other sender stays silent (its further events can be dropped at once).
  bool exhausted(const vesk_p2p::PeerId& sender, size_t waiting) const;
  size_t used() const { return used_total_; }
  // A new heartbeat's window.
  void reset() {
    used_.clear();
    used_total_ = 0;
  }

 private:
  size_t cap_;
  size_t used_total_ = 0;
  std::unordered_map<vesk_p2p::PeerId, size_t> used_;
};

}  // namespace ormek_node::arms
