/*
 * Commits a matrix to a binary BLAKE3 hash tree and opens many leaves with one shared set of
 * sibling digests. The tree lives in a flat array: node i has children 2i and 2i + 1, the root
 * sits at 1 and leaf i at i + leaves_. commit_rows hashes rows into leaves, and the constructor
 * fills the inner nodes bottom-up. prove_batch and verify_batch walk the levels in the same
 * left-to-right order, so siblings need no position tags.
 */
#include "vesk_stark/merkle.hpp"

#include <tbb/parallel_for.h>

#include <cstring>

#include "vesk_blake3/blake3.hpp"

namespace vesk_stark {

Digest hash_row(const Felt* elements, size_t count) {
  // The digest covers the elements' raw memory, so their size must match the 8-byte words that
  // append_elems copies into a proof.
  static_assert(sizeof(Felt) == 8);
  return vesk_blake3::hash(
      vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(elements), count * sizeof(Felt)));
}

namespace {
Digest hash_pair(const Digest& l, const Digest& r) {
  uint8_t buf[64];
  std::memcpy(buf, l.data(), 32);
  std::memcpy(buf + 32, r.data(), 32);
  return vesk_blake3::hash(vesk_core::ByteSpan(buf, 64));
}
}  // namespace

MerkleTree::MerkleTree(std::vector<Digest> leaves) : leaves_(leaves.size()), nodes_(2 * leaves.size()) {
  const size_t n = leaves_;
  std::copy(leaves.begin(), leaves.end(), nodes_.begin() + static_cast<std::ptrdiff_t>(n));
  if (n == 1) {
    return;
  }
  for (size_t level = n / 2; level >= 1; level /= 2) {
    auto body = [&](size_t i) { nodes_[i] = hash_pair(nodes_[2 * i], nodes_[2 * i + 1]); };
    // Nodes of one level read only the level below, so they can be hashed in parallel; small
    // levels stay serial.
    if (level >= 256) {
      tbb::parallel_for(tbb::blocked_range<size_t>(level, 2 * level), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i < r.end(); ++i) body(i);
      });
    } else {
      for (size_t i = level; i < 2 * level; ++i) body(i);
    }
  }
}

// Indices must be ascending and distinct, since pairs are found by looking at the next entry. With
// 8 leaves and indices 2, 3, 6, the nodes are 10, 11, 14: 10 and 11 need no sibling, and the
// output is nodes 15, 4, 6.
std::vector<Digest> MerkleTree::prove_batch(std::span<const size_t> indices) const {
  std::vector<Digest> out;
  std::vector<size_t> cur;
  cur.reserve(indices.size());
  for (size_t i : indices) cur.push_back(i + leaves_);
  while (!cur.empty() && cur[0] > 1) {
    std::vector<size_t> next;
    for (size_t k = 0; k < cur.size(); ++k) {
      const size_t i = cur[k];
      if ((i & 1) == 0 && k + 1 < cur.size() && cur[k + 1] == i + 1) {
        next.push_back(i / 2);
        ++k;
        continue;
      }
      out.push_back(nodes_[i ^ 1]);
      next.push_back(i / 2);
    }
    cur.swap(next);
  }
  return out;
}

bool MerkleTree::verify_batch(const Digest& root, size_t num_leaves, std::span<const size_t> indices,
                              std::span<const Digest> leaf_hashes, std::span<const Digest> nodes) {
  if (indices.empty() || indices.size() != leaf_hashes.size()) return false;
  if (num_leaves == 0 || (num_leaves & (num_leaves - 1)) != 0) return false;
  std::vector<std::pair<size_t, Digest>> cur;
  cur.reserve(indices.size());
  for (size_t k = 0; k < indices.size(); ++k) {
    if (indices[k] >= num_leaves) return false;
    // Strict order rules out duplicates and keeps sibling pairs adjacent, which the merge below
    // relies on.
    if (k > 0 && indices[k] <= indices[k - 1]) return false;
    cur.emplace_back(indices[k] + num_leaves, leaf_hashes[k]);
  }
  size_t used = 0;
  while (cur[0].first > 1) {
    std::vector<std::pair<size_t, Digest>> next;
    next.reserve(cur.size());
    for (size_t k = 0; k < cur.size(); ++k) {
      const size_t i = cur[k].first;
      if ((i & 1) == 0 && k + 1 < cur.size() && cur[k + 1].first == i + 1) {
        next.emplace_back(i / 2, hash_pair(cur[k].second, cur[k + 1].second));
        ++k;
        continue;
      }
      if (used >= nodes.size()) return false;
      const Digest& sib = nodes[used++];
      // An odd node is a right child, so its sibling is hashed on the left.
      next.emplace_back(i / 2, (i & 1) ? hash_pair(sib, cur[k].second) : hash_pair(cur[k].second, sib));
    }
    cur.swap(next);
  }
  // Unused siblings are refused too, so padding a valid proof with extra digests fails.
  return used == nodes.size() && vesk_core::ct_equal(cur[0].second, root);
}

template <class E>
MerkleTree commit_rows(std::span<const E> matrix, size_t width) {
  const size_t rows = width == 0 ? 0 : matrix.size() / width;
  std::vector<Digest> leaves(rows);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows, 64), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) leaves[i] = hash_row_of<E>(matrix.subspan(i * width, width));
  });
  return MerkleTree(std::move(leaves));
}
// The template body is in a .cpp, so other translation units can link only against these
// instantiations.
template MerkleTree commit_rows<Felt>(std::span<const Felt>, size_t);
template MerkleTree commit_rows<Ext2>(std::span<const Ext2>, size_t);
template MerkleTree commit_rows<Ext3>(std::span<const Ext3>, size_t);

}  // namespace vesk_stark
