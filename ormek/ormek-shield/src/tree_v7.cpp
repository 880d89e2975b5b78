/*
 * Provides the v7 pool tree, with four-element digests as nodes, as a full tree and as a sparse
 * root. Both hash through MergeHash, whose pad value is also the leaf from which the empty-subtree
 * table is built. Bad counts and indices come back as errors.
 */
#include "ormek_shield/tree_v7.hpp"

#include <bit>

namespace ormek_shield::note_v7 {

namespace {
using Table = detail::EmptyTable<Digest4, MergeHash>;

// A digest is four field elements, hence four words each; the volatile stores must run before
// clear drops the size.
void wipe(std::vector<Digest4>& v) {
  volatile uint64_t* p = reinterpret_cast<volatile uint64_t*>(v.data());
  for (size_t i = 0; i < v.size() * 4; ++i) p[i] = 0;
  v.clear();
  v.shrink_to_fit();
}
}  // namespace

Digest4 MergeHash::pad() {
  const Felt in[2] = {Felt(0xFFFFFFFDULL), DOMAIN_PAD};
  return hash_elements(std::span<const Felt>(in, 2));
}

const Digest4& padding_leaf() { return Table::get().e[0]; }
const Digest4& empty_subtree(size_t k) { return Table::get().e.at(k); }

vesk_core::Result<PoolTreeV7, NoteV7Error> PoolTreeV7::build(std::vector<Digest4> leaves) {
  if (leaves.size() < 2 || !std::has_single_bit(leaves.size())) {
    const size_t n = leaves.size();
    wipe(leaves);
    return vesk_core::Err(NoteV7Error::bad_leaf_count(n));
  }
  PoolTreeV7 t;
  t.tree_ = detail::FullTree<Digest4, MergeHash>::build(std::move(leaves));
  return t;
}

vesk_core::Result<MerklePathV7, NoteV7Error> PoolTreeV7::path(size_t index) const {
  if (index >= leaf_count()) return vesk_core::Err(NoteV7Error::leaf_index_out_of_range(index, leaf_count()));
  return tree_.path(index);
}

Digest4 sparse_root_v7(std::span<const Digest4> leaves, uint64_t capacity) {
  return detail::sparse_root<Digest4, MergeHash>(leaves, capacity);
}

}  // namespace ormek_shield::note_v7
