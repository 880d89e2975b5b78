// VoterSet: who votes and how much each vote weighs. Ids are kept distinct and ascending;
// the threshold is total − ⌊(total − 1)/3⌋, the least weight that any two quorums share
// more than the faulty third of; the primary of round r is ids[r mod count].
// Immutable after construction; safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vesk_grandpa/types.hpp"

namespace vesk_grandpa {

class VoterSet {
 public:
  // One entry per (id, weight); an id listed again adds its weight. Returns nullopt for an
  // empty list, a zero total or a total that does not fit in 64 bits.
  static std::optional<VoterSet> make(const std::vector<std::pair<VoterId, uint64_t>>& entries);

  size_t count() const noexcept { return ids_.size(); }
  uint64_t total() const noexcept { return total_; }
  uint64_t threshold() const noexcept { return threshold_; }
  const std::vector<VoterId>& ids() const noexcept { return ids_; }
  uint64_t weight_at(size_t index) const noexcept { return weights_[index]; }
  // Index of a member, or nullopt for a non-member.
  std::optional<size_t> index_of(const VoterId& id) const noexcept;
  uint64_t weight_of(const VoterId& id) const noexcept;
  const VoterId& primary(uint64_t round) const noexcept { return ids_[round % ids_.size()]; }

 private:
  std::vector<VoterId> ids_;
  std::vector<uint64_t> weights_;
  uint64_t total_ = 0;
  uint64_t threshold_ = 0;
};

}  // namespace vesk_grandpa
