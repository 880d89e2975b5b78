/*
 * Checks the vertex index map and the bitfield DAG: how indexes are handed out and reused, how
 * past, future and anticone sets follow from the parents, and how the sets widen and are cleared
 * by pruning. In the expected words bit i stands for the vertex with index i, which matches the
 * block number as long as blocks are added in order from 0.
 */
#include <gtest/gtest.h>

#include "ormek_deruvarav/bitset.hpp"
#include "test_util.hpp"

namespace ormek_deruvarav {
namespace {
using test::H;

TEST(VertexIndexMap, AssignsInOrderAndReusesOldestFreedFirst) {
  VertexIndexMap m;
  for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(m.get_or_insert(H(i)), i);
  EXPECT_EQ(m.get_or_insert(H(2)), 2u);  // already registered
  m.remove(H(3));
  m.remove(H(1));
  m.remove(H(99));  // unknown: ignored
  // 3 was freed before 1, so it goes out first; next() stays at 5 until both freed indexes are
  // taken.
  EXPECT_EQ(m.get_or_insert(H(10)), 3u);
  EXPECT_EQ(m.get_or_insert(H(11)), 1u);
  EXPECT_EQ(m.next(), 5u);
  EXPECT_EQ(m.get_or_insert(H(12)), 5u);
  VertexBitfield a = m.active_bitfield();
  EXPECT_EQ(a.words.size(), 1u);
  EXPECT_EQ(a.words[0], 0b111111u);
}

TEST(BitfieldDag, PastFutureAndUnregisteredParents) {
  BitfieldDag d;
  //  0 <- 1 <- 3
  //  0 <- 2 <- 3 ; 4 names an unknown parent and 2
  d.add_vertex(H(0), {}, 0);
  Hash p1[] = {H(0)};
  d.add_vertex(H(1), p1, 1);
  d.add_vertex(H(2), p1, 1);
  Hash p3[] = {H(1), H(2)};
  d.add_vertex(H(3), p3, 2);
  Hash p4[] = {H(77), H(2)};
  uint32_t i4 = d.add_vertex(H(4), p4, 2);
  EXPECT_EQ(i4, 4u);
  EXPECT_EQ(d.past()[3].words[0], 0b0111u);
  EXPECT_EQ(d.past()[4].words[0], 0b0101u);  // unknown parent ignored
  EXPECT_EQ(d.parents()[4].words[0], 0b0100u);
  EXPECT_EQ(d.future(0)->words[0], 0b11110u);
  EXPECT_EQ(d.future(2)->words[0], 0b11000u);

  auto ac = d.anticone(H(1));
  ASSERT_TRUE(ac);
  EXPECT_EQ(ac->words[0], 0b10100u);  // 2 and 4
  EXPECT_FALSE(d.anticone(H(55)));

  auto diff = d.past_diff_hashes(H(3), H(1));
  ASSERT_TRUE(diff);
  // The past of 3 is {0, 1, 2}; taking away 1 and its past {0} leaves 2.
  EXPECT_EQ(*diff, std::vector<Hash>{H(2)});
  EXPECT_FALSE(d.past_diff_hashes(H(3), H(55)));
  EXPECT_FALSE(BitfieldDag().past_diff_hashes(H(3), H(1)));
}

TEST(BitfieldDag, WideningAndPruning) {
  BitfieldDag d;
  d.add_vertex(H(0), {}, 0);
  for (uint64_t i = 1; i < 64; ++i) {
    Hash p[] = {H(i - 1)};
    d.add_vertex(H(i), p, i);
  }
  EXPECT_EQ(d.past()[0].words.size(), 1u);
  Hash p[] = {H(63)};
  d.add_vertex(H(64), p, 64);  // the 65th vertex widens everything to two words
  for (const auto& b : d.past()) EXPECT_EQ(b.words.size(), 2u);
  for (uint32_t i = 0; i < 65; ++i) EXPECT_EQ(d.future(i)->words.size(), 2u);
  EXPECT_EQ(d.past()[64].count(), 64u);
  // 65 vertices, three sets each (past, future, parents), 2 words of 8 bytes: 3120 bytes.
  EXPECT_EQ(d.bitset_bytes(), 65u * 3 * 2 * 8);

  EXPECT_EQ(d.cleanup_below_height(0), 0u);
  std::vector<uint32_t> freed;
  // The bound is exclusive: heights 0 to 9 go, height 10 stays.
  EXPECT_EQ(d.cleanup_below_height(10, &freed), 10u);
  EXPECT_EQ(freed.size(), 10u);
  for (uint32_t i = 10; i <= 64; ++i) {
    for (uint32_t g = 0; g < 10; ++g) {
      EXPECT_FALSE(d.past()[i].get(g));
      EXPECT_FALSE(d.future(i)->get(g));
      EXPECT_FALSE(d.parents()[i].get(g));
    }
  }
  for (uint32_t g = 0; g < 10; ++g) EXPECT_EQ(d.past()[g].count() + d.future(g)->count(), 0u);
  // Freed indexes are reused oldest first and never show up in an anticone.
  Hash q[] = {H(64)};
  EXPECT_EQ(d.add_vertex(H(100), q, 65), 0u);
  auto ac = d.anticone(H(30));
  ASSERT_TRUE(ac);
  EXPECT_EQ(ac->count(), 0u);
  // 65 vertices less 10 pruned, plus the one added since, makes 56.
  EXPECT_EQ(d.cleanup_below_height(1000), 56u);
  EXPECT_EQ(d.index().live(), 0u);
}

}  // namespace
}  // namespace ormek_deruvarav
