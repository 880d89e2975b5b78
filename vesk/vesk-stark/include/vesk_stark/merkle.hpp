// BLAKE3 Merkle trees over committed rows, with batch multi-proofs.
// A leaf is BLAKE3 of a row's elements (each 8 bytes, canonical, little-endian); an inner
// node is BLAKE3 of its two children (64 bytes). A batch proof for a sorted set of
// distinct leaves lists, level by level from the leaves up and by ascending index, every
// sibling node that the set does not determine by itself.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "vesk_core/bytes.hpp"
#include "vesk_stark/field.hpp"

namespace vesk_stark {

using Digest = vesk_core::Hash32;

// Hash of a row of `count` elements laid out as consecutive canonical 64-bit words.
Digest hash_row(const Felt* elements, size_t count);
template <class E>
Digest hash_row_of(std::span<const E> row) {
  return hash_row(reinterpret_cast<const Felt*>(row.data()), row.size() * E::kDegree);
}

// Immutable tree; not copyable (it can be large), movable.
class MerkleTree {
 public:
  // `leaves.size()` must be a power of two (at least 1).
  explicit MerkleTree(std::vector<Digest> leaves);
  MerkleTree(MerkleTree&&) = default;
  MerkleTree& operator=(MerkleTree&&) = default;
  MerkleTree(const MerkleTree&) = delete;
  MerkleTree& operator=(const MerkleTree&) = delete;

  const Digest& root() const { return nodes_[1]; }
  size_t num_leaves() const { return leaves_; }
  // `indices` sorted ascending, distinct, each < num_leaves().
  std::vector<Digest> prove_batch(std::span<const size_t> indices) const;

  // True when `leaf_hashes` (one per index, same order) under the batch proof `nodes`
  // give `root`, and the proof holds exactly the nodes needed (no more, no fewer).
  static bool verify_batch(const Digest& root, size_t num_leaves, std::span<const size_t> indices,
                           std::span<const Digest> leaf_hashes, std::span<const Digest> nodes);

 private:
  size_t leaves_;
  std::vector<Digest> nodes_;  // 1-based heap order: node i has children 2i and 2i+1
};

// Builds leaves from the rows of a row-major matrix (`width` elements of E per row) in
// parallel and returns the tree.
template <class E>
MerkleTree commit_rows(std::span<const E> matrix, size_t width);
extern template MerkleTree commit_rows<Felt>(std::span<const Felt>, size_t);
extern template MerkleTree commit_rows<Ext2>(std::span<const Ext2>, size_t);
extern template MerkleTree commit_rows<Ext3>(std::span<const Ext3>, size_t);

}  // namespace vesk_stark
