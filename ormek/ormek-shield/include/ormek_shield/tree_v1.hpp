// v1 note commitment trees (MiMC compress2 nodes): the pool tree built from a padded
// leaf list, the incremental frontier tree the ledger appends to, and the sparse root of
// a stored leaf list. All three agree on the root for the same leaves and capacity.
// Pure functions and caller-owned values; the empty-subtree table is built once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ormek_shield/membership.hpp"
#include "ormek_shield/note_v1.hpp"
#include "vesk_core/result.hpp"

namespace ormek_shield::note_v1 {

inline constexpr uint64_t kPoolCapacity = 32768;

Felt padding_leaf();
// The wire element of the padding leaf; the index never changes it.
Wire padding_leaf_wire(uint64_t index);
// Root of 2^k padding leaves (k <= 40).
const Felt& empty_subtree(size_t k);

class ShieldedPoolTree {
 public:
  // BadLeafCount with the count unless it is a power of two >= 2 (the refused list is
  // wiped before it is released).
  static vesk_core::Result<ShieldedPoolTree, NoteError> build(std::vector<Felt> leaves);
  const Felt& root() const { return tree_.root(); }
  const std::vector<Felt>& leaves() const { return leaves_; }
  membership::MerklePath path(size_t index) const { return tree_.path(index); }

 private:
  membership::CompressTree tree_;
  std::vector<Felt> leaves_;
};

class IncrementalTree {
 public:
  void append(Felt leaf) { f_.append(leaf); }
  // Fatal unless capacity is a power of two >= 2 and not below count().
  Felt root(uint64_t capacity) const { return f_.root(capacity); }
  uint64_t count() const { return f_.count(); }
  friend bool operator==(const IncrementalTree&, const IncrementalTree&) = default;

 private:
  detail::Frontier<Felt, membership::Compress2Hash> f_;
};

Felt sparse_pool_root(std::span<const Felt> leaves, uint64_t capacity);
// Leaves that are not valid v1 wire elements count as the padding leaf.
Wire sparse_pool_root_wire(std::span<const Wire> leaves, uint64_t capacity);

}  // namespace ormek_shield::note_v1
