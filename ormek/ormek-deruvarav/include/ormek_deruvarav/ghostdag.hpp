// GHOSTDAG colouring with the k-cluster rule over the bitset DAG. Every block weighs 1,
// so blue work equals blue score in value; it is kept in its own saturating 128-bit
// field because fork choice compares work. Not thread-safe; owned by one braid.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "ormek_deruvarav/bitset.hpp"

namespace ormek_deruvarav {

using u128 = unsigned __int128;

struct BlockGhostdagData {
  std::optional<Hash> selected_parent;  // absent for a block coloured without parents
  uint64_t blue_score = 0;
  u128 blue_work = 0;
  std::vector<Hash> mergeset_blues;     // in colouring order
  std::vector<Hash> mergeset_reds;      // in colouring order
  VertexBitfield blues;                 // blue set seen from this block, itself included
};

class GhostdagStore {
 public:
  explicit GhostdagStore(uint32_t k) : k_(k) {}

  // Colours `hash` with the parents the braid registered for it (same order as given
  // to add_vertex), stores the result (replacing any earlier one) and returns it.
  // Precondition: dag.add_vertex(hash, ...) already ran; otherwise the process stops.
  const BlockGhostdagData& compute(const BitfieldDag& dag, const Hash& hash, std::span<const Hash> parents);
  // Whether `block` is registered and set in the blue set of `tip`'s entry.
  bool is_blue(const BitfieldDag& dag, const Hash& tip, const Hash& block) const;
  // Removes the entries of the given hashes; unknown hashes are ignored.
  void forget(std::span<const Hash> hashes);
  // Clears the given (freed) vertex indexes from every entry's blue set.
  void clear_indexes(std::span<const uint32_t> indexes);

  const BlockGhostdagData* get(const Hash& h) const {
    auto it = entries_.find(h);
    return it == entries_.end() ? nullptr : &it->second;
  }
  // Absent entries read as 0.
  uint64_t blue_score(const Hash& h) const { auto* e = get(h); return e ? e->blue_score : 0; }
  u128 blue_work(const Hash& h) const { auto* e = get(h); return e ? e->blue_work : 0; }
  bool empty() const noexcept { return entries_.empty(); }
  size_t size() const noexcept { return entries_.size(); }
  uint32_t k() const noexcept { return k_; }

 private:
  HashMap<BlockGhostdagData> entries_;
  uint32_t k_;
};

}  // namespace ormek_deruvarav
