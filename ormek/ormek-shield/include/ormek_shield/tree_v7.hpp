// v7 note commitment trees (Rescue-Prime merge nodes over Digest4): the full pool tree
// with paths and the incremental frontier tree. Same shape and padding rule as v1.
// Pure functions and caller-owned values; the empty-subtree table is built once.
#pragma once

#include <cstdint>
#include <vector>

#include "ormek_shield/detail/merkle.hpp"
#include "ormek_shield/note_v7.hpp"
#include "vesk_core/result.hpp"

namespace ormek_shield::note_v7 {

inline constexpr uint64_t kPoolCapacity = 32768;

struct MergeHash {
  static Digest4 pad();
  static Digest4 merge(const Digest4& l, const Digest4& r) { return note_v7::merge(l, r); }
};

// The fixed leaf standing for an absent or undecodable leaf: the hash of (0xFFFFFFFD, ORM7_PAD).
const Digest4& padding_leaf();
// Root of 2^k padding leaves (k <= 40).
const Digest4& empty_subtree(size_t k);

using MerklePathV7 = detail::Path<Digest4>;

class PoolTreeV7 {
 public:
  // BadLeafCount with the count unless it is a power of two >= 2 (refused list wiped).
  static vesk_core::Result<PoolTreeV7, NoteV7Error> build(std::vector<Digest4> leaves);
  const Digest4& root() const { return tree_.root(); }
  size_t leaf_count() const { return tree_.leaf_count(); }
  // LeafIndexOutOfRange unless index < leaf_count().
  vesk_core::Result<MerklePathV7, NoteV7Error> path(size_t index) const;

 private:
  detail::FullTree<Digest4, MergeHash> tree_;
};

class IncrementalTreeV7 {
 public:
  void append(const Digest4& leaf) { f_.append(leaf); }
  // Fatal unless capacity is a power of two >= 2 and not below count().
  Digest4 root(uint64_t capacity) const { return f_.root(capacity); }
  uint64_t count() const { return f_.count(); }
  friend bool operator==(const IncrementalTreeV7&, const IncrementalTreeV7&) = default;

 private:
  detail::Frontier<Digest4, MergeHash> f_;
};

// Root of v7 leaves padded to capacity, computed like the v1 sparse root.
Digest4 sparse_root_v7(std::span<const Digest4> leaves, uint64_t capacity);

}  // namespace ormek_shield::note_v7
