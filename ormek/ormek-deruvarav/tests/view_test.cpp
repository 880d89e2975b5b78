#include <gtest/gtest.h>

#include "ormek_deruvarav/view.hpp"
#include "ormek_header/header.hpp"

namespace ormek_deruvarav {
namespace {

TEST(BlockView, FromHeader) {
  for (size_t merges : {0u, 3u}) {
    ormek_header::OrmekBlockHeaderV0 h;
    h.height = 42;
    h.parent_hash.fill(7);
    for (size_t i = 0; i < merges; ++i) {
      Hash m{};
      m[0] = uint8_t(3 - i);  // deliberately not sorted
      h.merge_parents.push_back(m);
    }
    h.producer.fill(9);
    h.difficulty = 12345;
    BlockView v = BlockView::from(h);
    EXPECT_EQ(v.hash, h.hash());
    EXPECT_EQ(v.parent, h.parent_hash);
    EXPECT_EQ(v.merge_parents, h.merge_parents);
    EXPECT_EQ(v.height, 42u);
    EXPECT_EQ(v.producer, h.producer);
    EXPECT_EQ(v.difficulty, 12345u);
  }
}

}  // namespace
}  // namespace ormek_deruvarav
