// The v1 full tree: every level of a padded leaf list, for the root and the
// authentication path of a leaf. Built once, then read; safe to share read-only.
#pragma once

#include <cstddef>
#include <vector>

#include "ormek_shield/detail/merkle.hpp"
#include "ormek_shield/field.hpp"
#include "ormek_shield/mimc.hpp"

namespace ormek_shield::membership {

struct Compress2Hash {
  // The v1 padding leaf: compress2(0xFFFFFFFD, "ORMEK_PA").
  static Felt pad();
  static Felt merge(const Felt& l, const Felt& r) { return mimc::compress2(l, r); }
};

// siblings from the leaf level up, directions true where the path node is a right child.
using MerklePath = detail::Path<Felt>;

class CompressTree {
 public:
  // Caller's precondition: leaves.size() is a power of two >= 2 (fatal otherwise:
  // "assertion failed: leaves.len().is_power_of_two() && leaves.len() >= 2").
  static CompressTree build(std::vector<Felt> leaves);
  const Felt& root() const { return tree_.root(); }
  size_t leaf_count() const { return tree_.leaf_count(); }
  // Caller's precondition: index < leaf_count() (fatal otherwise).
  MerklePath path(size_t index) const;
  const std::vector<std::vector<Felt>>& levels() const { return tree_.levels; }

 private:
  detail::FullTree<Felt, Compress2Hash> tree_;
};

}  // namespace ormek_shield::membership
