#include "ormek_node/arms/event_share.hpp"

#include <algorithm>
#include <unordered_set>

namespace ormek_node::arms {

std::vector<bool> EventShare::admit(const std::vector<vesk_p2p::PeerId>& senders) {
  std::vector<bool> out(senders.size(), false);
  const size_t room = cap_ - std::min(used_total_, cap_);
  if (room == 0) return out;
  struct Demand {
    size_t used = 0, asked = 0, allowed = 0, taken = 0;
    bool extra = false;
  };
  std::unordered_map<vesk_p2p::PeerId, Demand> d;
  for (const auto& s : senders) {
    auto [it, fresh] = d.try_emplace(s);
    if (fresh) {
      auto u = used_.find(s);
      it->second.used = u == used_.end() ? 0 : u->second;
    }
    ++it->second.asked;
  }
  // Water-filling: the highest level q (events per sender over the whole window) whose
  // admissions fit the room; what is left below q + 1 goes one each, in queue order.
  auto admitted_at = [&](size_t q) {
    size_t n = 0;
    for (const auto& [_, x] : d) n += std::min(x.used + x.asked, q) - std::min(x.used, q);
    return n;
  };
  size_t lo = 0, hi = cap_ + senders.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo + 1) / 2;
    if (admitted_at(mid) <= room) lo = mid;
    else hi = mid - 1;
  }
  size_t extra = room - admitted_at(lo);
  for (auto& [_, x] : d) x.allowed = std::min(x.used + x.asked, lo) - std::min(x.used, lo);
  for (size_t i = 0; i < senders.size(); ++i) {
    auto& x = d[senders[i]];
    bool take = x.taken < x.allowed;
    if (!take && extra > 0 && !x.extra && x.used + x.taken == lo) {
      x.extra = true;
      --extra;
      take = true;
    }
    if (!take) continue;
    ++x.taken;
    out[i] = true;
  }
  for (const auto& [s, x] : d)
    if (x.taken) used_[s] += x.taken, used_total_ += x.taken;
  return out;
}

bool EventShare::exhausted(const vesk_p2p::PeerId& sender, size_t waiting) const {
  // Its room is at most the cap less what the others already used.
  (void)sender;
  return used_total_ + waiting >= cap_;
}

}  // namespace ormek_node::arms
