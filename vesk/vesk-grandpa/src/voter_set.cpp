/*
 * Builds a sorted, merged member list once and answers index and weight lookups from it by binary
 * search.
 */
#include "vesk_grandpa/voter_set.hpp"

#include <algorithm>

namespace vesk_grandpa {

std::optional<VoterSet> VoterSet::make(const std::vector<std::pair<VoterId, uint64_t>>& entries) {
  std::vector<std::pair<VoterId, uint64_t>> sorted = entries;
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first < b.first; });
  VoterSet s;
  for (auto& [id, w] : sorted) {
    if (w == 0) continue;
    // Unsigned addition wraps, so a smaller sum means overflow.
    if (s.total_ + w < s.total_) return std::nullopt;
    s.total_ += w;
    // Sorting put equal ids side by side, so comparing with the last one finds repeats.
    if (!s.ids_.empty() && s.ids_.back() == id) {
      s.weights_.back() += w;
    } else {
      s.ids_.push_back(id);
      s.weights_.push_back(w);
    }
  }
  if (s.total_ == 0) return std::nullopt;
  // A total of 10 gives 10 − 3 = 7; zero is gone by here, as 0 − 1 would wrap.
  s.threshold_ = s.total_ - (s.total_ - 1) / 3;
  return s;
}

std::optional<size_t> VoterSet::index_of(const VoterId& id) const noexcept {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) return std::nullopt;
  return size_t(it - ids_.begin());
}

uint64_t VoterSet::weight_of(const VoterId& id) const noexcept {
  auto i = index_of(id);
  return i ? weights_[*i] : 0;
}

}  // namespace vesk_grandpa
