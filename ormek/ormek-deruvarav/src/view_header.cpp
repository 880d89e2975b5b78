/*
 * Builds the block view that a braid accepts from a block header, taking the hash from
 * header.hash() and the rest from its fields.
 */
#include "ormek_deruvarav/view.hpp"
#include "ormek_header/header.hpp"

namespace ormek_deruvarav {

BlockView BlockView::from(const ormek_header::OrmekBlockHeaderV0& header) {
  BlockView v;
  v.hash = header.hash();
  v.parent = header.parent_hash;
  v.merge_parents = header.merge_parents;
  v.height = header.height;
  v.producer = header.producer;
  v.difficulty = header.difficulty;
  return v;
}

}  // namespace ormek_deruvarav
