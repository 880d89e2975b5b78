/*
 * Builds Merkle trees and sparse pool roots over leaves of one field element each, all hashed with
 * the same two-to-one compression. CompressTree aborts on a bad leaf count or index, while
 * ShieldedPoolTree checks the count first, returns an error, and otherwise delegates to
 * CompressTree. The wire variant of the sparse root decodes its leaves and then calls the plain
 * one.
 */
#include "ormek_shield/tree_v1.hpp"

#include <bit>

#include "ormek_shield/membership.hpp"

namespace ormek_shield {
namespace membership {

Felt Compress2Hash::pad() { return mimc::compress2(Felt(0xFFFFFFFDULL), domain_constant("ORMEK_PA")); }

CompressTree CompressTree::build(std::vector<Felt> leaves) {
  if (leaves.size() < 2 || !std::has_single_bit(leaves.size()))
    v7_params::internal_fault("assertion failed: leaves.len().is_power_of_two() && leaves.len() >= 2");
  CompressTree t;
  t.tree_ = detail::FullTree<Felt, Compress2Hash>::build(std::move(leaves));
  return t;
}

MerklePath CompressTree::path(size_t index) const {
  if (index >= leaf_count())
    v7_params::internal_fault("leaf index " + std::to_string(index) + " is outside a tree of " +
                              std::to_string(leaf_count()) + " leaves");
  return tree_.path(index);
}

}  // namespace membership

namespace note_v1 {

namespace {
using Table = detail::EmptyTable<Felt, membership::Compress2Hash>;

// Writes through a volatile pointer so the stores are not optimised away; one 64-bit word per
// element relies on Felt being exactly one word.
void wipe(std::vector<Felt>& v) {
  volatile uint64_t* p = reinterpret_cast<volatile uint64_t*>(v.data());
  for (size_t i = 0; i < v.size(); ++i) p[i] = 0;
  v.clear();
  v.shrink_to_fit();
}
}  // namespace

Felt padding_leaf() { return Table::get().e[0]; }
Wire padding_leaf_wire(uint64_t) { return to_wire(padding_leaf()); }
const Felt& empty_subtree(size_t k) { return Table::get().e.at(k); }

vesk_core::Result<ShieldedPoolTree, NoteError> ShieldedPoolTree::build(std::vector<Felt> leaves) {
  if (leaves.size() < 2 || !std::has_single_bit(leaves.size())) {
    // The count is saved first because wipe empties the vector.
    const size_t n = leaves.size();
    wipe(leaves);
    return vesk_core::Err(NoteError::bad_leaf_count(n));
  }
  ShieldedPoolTree t;
  // Must be copied before the next line moves the argument away.
  t.leaves_ = leaves;
  t.tree_ = membership::CompressTree::build(std::move(leaves));
  return t;
}

Felt sparse_pool_root(std::span<const Felt> leaves, uint64_t capacity) {
  return detail::sparse_root<Felt, membership::Compress2Hash>(leaves, capacity);
}

Wire sparse_pool_root_wire(std::span<const Wire> leaves, uint64_t capacity) {
  std::vector<Felt> elems;
  elems.reserve(leaves.size());
  const Felt pad = padding_leaf();
  for (const Wire& w : leaves) {
    auto e = from_wire(std::span<const uint8_t, 32>(w));
    // An undecodable entry becomes padding instead of being dropped, so later leaves keep their
    // index.
    elems.push_back(e.ok() ? *e : pad);
  }
  return to_wire(sparse_pool_root(elems, capacity));
}

}  // namespace note_v1
}  // namespace ormek_shield
