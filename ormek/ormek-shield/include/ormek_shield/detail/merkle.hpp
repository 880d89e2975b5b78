// The tree shape both pool generations share, written once over the node type and the
// node hash: empty-subtree tables, full trees with paths, the incremental frontier and
// the sparse root. Generation headers (tree_v1.hpp, tree_v7.hpp) instantiate it.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ormek_shield/v7_params.hpp"

namespace ormek_shield::detail {

// Capacities up to 2^40 leaves are supported (E[0..40]).
inline constexpr size_t kEmptyLevels = 41;

// Hash must provide: static Node pad(); static Node merge(const Node&, const Node&).
template <class Node, class Hash>
struct EmptyTable {
  std::array<Node, kEmptyLevels> e{};
  EmptyTable() {
    e[0] = Hash::pad();
    for (size_t k = 1; k < kEmptyLevels; ++k) e[k] = Hash::merge(e[k - 1], e[k - 1]);
  }
  // Built once per process on first use (thread-safe static initialisation), then
  // read without locking.
  static const EmptyTable& get() {
    static const EmptyTable table;
    return table;
  }
};

inline bool capacity_ok(uint64_t capacity) { return capacity >= 2 && std::has_single_bit(capacity); }

inline void check_capacity(uint64_t capacity) {
  if (!capacity_ok(capacity) || std::countr_zero(capacity) >= int(kEmptyLevels))
    v7_params::internal_fault("assertion failed: capacity.is_power_of_two() && capacity >= 2");
}

template <class Node>
struct Path {
  std::vector<Node> siblings;
  std::vector<bool> directions;  // true: the node on the path is the right child
  Node leaf{};
  friend bool operator==(const Path&, const Path&) = default;
};

// Full tree: levels[0] the leaves, the last level the root alone.
template <class Node, class Hash>
struct FullTree {
  std::vector<std::vector<Node>> levels;

  // Precondition: leaves.size() is a power of two >= 2.
  static FullTree build(std::vector<Node> leaves) {
    FullTree t;
    t.levels.push_back(std::move(leaves));
    while (t.levels.back().size() >= 2) {
      const auto& below = t.levels.back();
      std::vector<Node> up(below.size() / 2);
      for (size_t j = 0; j < up.size(); ++j) up[j] = Hash::merge(below[2 * j], below[2 * j + 1]);
      t.levels.push_back(std::move(up));
    }
    return t;
  }
  const Node& root() const { return levels.back()[0]; }
  size_t leaf_count() const { return levels[0].size(); }
  // Precondition: index < leaf_count().
  Path<Node> path(size_t index) const {
    Path<Node> p;
    p.leaf = levels[0][index];
    size_t i = index;
    for (size_t lvl = 0; lvl + 1 < levels.size(); ++lvl) {
      p.siblings.push_back(levels[lvl][i ^ 1]);
      p.directions.push_back((i & 1) == 1);
      i >>= 1;
    }
    return p;
  }
};

// Root rebuilt from a leaf and its path (what a verifier does).
template <class Node, class Hash>
Node root_from_path(const Path<Node>& p) {
  Node cur = p.leaf;
  for (size_t i = 0; i < p.siblings.size(); ++i)
    cur = p.directions[i] ? Hash::merge(p.siblings[i], cur) : Hash::merge(cur, p.siblings[i]);
  return cur;
}

// Incremental tree: frontier entry k holds the root of a complete subtree of 2^k leaves
// waiting for its right sibling; entry k is present exactly when bit k of count is 1.
template <class Node, class Hash>
class Frontier {
 public:
  void append(const Node& leaf) {
    Node node = leaf;
    for (size_t k = 0;; ++k) {
      if (frontier_.size() <= k) frontier_.emplace_back();
      if (!frontier_[k]) {
        frontier_[k] = node;
        ++count_;
        return;
      }
      node = Hash::merge(*frontier_[k], node);
      frontier_[k].reset();
    }
  }

  // Root of the first count leaves padded to `capacity`; fatal on a bad capacity or
  // more leaves than it holds.
  Node root(uint64_t capacity) const {
    check_capacity(capacity);
    if (count_ > capacity)
      v7_params::internal_fault("pool overflow: " + std::to_string(count_) + " > " + std::to_string(capacity));
    const size_t d = size_t(std::countr_zero(capacity));
    if (count_ == capacity && frontier_.size() > d && frontier_[d]) return *frontier_[d];
    const auto& E = EmptyTable<Node, Hash>::get().e;
    Node acc = E[0];
    for (size_t k = 0; k < d; ++k) {
      if (k < frontier_.size() && frontier_[k]) acc = Hash::merge(*frontier_[k], acc);
      else acc = Hash::merge(acc, E[k]);
    }
    return acc;
  }

  uint64_t count() const { return count_; }
  const std::vector<std::optional<Node>>& frontier() const { return frontier_; }
  friend bool operator==(const Frontier&, const Frontier&) = default;

 private:
  std::vector<std::optional<Node>> frontier_;
  uint64_t count_ = 0;
};

// Root over `leaves` padded to `capacity`, touching only the given leaves' ancestors.
template <class Node, class Hash>
Node sparse_root(std::span<const Node> leaves, uint64_t capacity) {
  check_capacity(capacity);
  if (leaves.size() > capacity) v7_params::internal_fault("assertion failed: leaves.len() <= capacity");
  const auto& E = EmptyTable<Node, Hash>::get().e;
  if (leaves.empty()) return E[size_t(std::countr_zero(capacity))];
  std::vector<Node> level(leaves.begin(), leaves.end());
  for (size_t k = 0;; ++k) {
    const size_t n = (level.size() + 1) / 2;
    for (size_t j = 0; j < n; ++j)
      level[j] = 2 * j + 1 < level.size() ? Hash::merge(level[2 * j], level[2 * j + 1]) : Hash::merge(level[2 * j], E[k]);
    level.resize(n);
    if (capacity == 2) return level[0];
    capacity /= 2;
  }
}

}  // namespace ormek_shield::detail
