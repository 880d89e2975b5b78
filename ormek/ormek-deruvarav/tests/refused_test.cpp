// Refused blocks: fork choice passes over a refused block and everything built on it,
// while the DAG (merge tips, order, finality) keeps its header; a readmission restores it.
#include <gtest/gtest.h>

#include "ormek_deruvarav/braid.hpp"
#include "test_util.hpp"

namespace ormek_deruvarav {
namespace {
using test::H;
using test::V;

// 0 - 1 - 2 - {3, 4}: a fork at height 3. Block 3 has the smaller hash, so it wins the
// tie; 5 and 6 are built on 3.
Braid forked() {
  Braid b(BraidConfig{});
  for (auto v : {V(100, 0, 0), V(101, 100, 1), V(102, 101, 2), V(103, 102, 3), V(104, 102, 3)})
    EXPECT_EQ(b.insert(v).kind, InsertOutcome::Kind::Accepted);
  return b;
}

TEST(BraidRefused, ARefusedTipAndItsSpineDescendantsAreNeverSelected) {
  Braid b = forked();
  EXPECT_EQ(b.selected_tip(), H(103));
  EXPECT_FALSE(b.refuse(H(999)));  // not a record
  EXPECT_TRUE(b.refuse(H(103)));
  EXPECT_FALSE(b.refuse(H(103)));  // once
  EXPECT_EQ(b.selected_tip(), H(104));
  EXPECT_EQ(b.refused_count(), 1u);
  EXPECT_TRUE(b.refused_built_on().empty());

  // A block built on the refused one is barred as it arrives, however heavy; one that only
  // merges it is not (a merge parent is ordered, never applied).
  ASSERT_EQ(b.insert(V(105, 103, 4)).kind, InsertOutcome::Kind::Accepted);
  ASSERT_EQ(b.insert(V(106, 105, 5)).kind, InsertOutcome::Kind::Accepted);
  EXPECT_TRUE(b.is_barred(H(106)));
  EXPECT_EQ(b.selected_tip(), H(104));
  EXPECT_EQ(b.refused_built_on(), std::vector<Hash>{H(103)});
  ASSERT_EQ(b.insert(V(107, 104, 4, {103})).kind, InsertOutcome::Kind::Accepted);
  EXPECT_FALSE(b.is_barred(H(107)));
  EXPECT_EQ(b.selected_tip(), H(107));
  // Merge tips still offer what no block names yet, refused or not.
  EXPECT_EQ(b.merge_tips(H(107), 4), std::vector<Hash>{H(106)});

  // A different body for 103 applied: it and its chain compete again (106 is heaviest).
  EXPECT_TRUE(b.readmit(H(103)));
  EXPECT_FALSE(b.readmit(H(103)));
  EXPECT_FALSE(b.is_barred(H(105)));
  EXPECT_EQ(b.selected_tip(), H(106));
  // A refusal further down keeps the rest barred after the upper one is lifted.
  EXPECT_TRUE(b.refuse(H(105)));
  EXPECT_TRUE(b.refuse(H(103)));
  EXPECT_TRUE(b.readmit(H(103)));
  EXPECT_FALSE(b.is_barred(H(103)));
  EXPECT_TRUE(b.is_barred(H(106)));
  EXPECT_EQ(b.selected_tip(), H(107));
}

TEST(BraidRefused, FinalityFollowsTheUnbarredChainAndMarksLeaveWithTheirRecords) {
  BraidConfig cfg;
  cfg.final_depth = 2;
  Braid b(cfg);
  // A chain 0..4, a refused branch from height 4 that grows to 12, then the chain on to 8.
  for (uint64_t h = 0; h <= 4; ++h) ASSERT_EQ(b.insert(V(100 + h, h ? 99 + h : 0, h)).kind, InsertOutcome::Kind::Accepted);
  ASSERT_EQ(b.insert(V(204, 103, 4)).kind, InsertOutcome::Kind::Accepted);
  ASSERT_TRUE(b.refuse(H(204)));
  for (uint64_t h = 5; h <= 12; ++h)
    ASSERT_EQ(b.insert(V(200 + h, 199 + h, h)).kind, InsertOutcome::Kind::Accepted) << h;
  EXPECT_EQ(b.computed_final(), 2u);
  for (uint64_t h = 5; h <= 8; ++h) ASSERT_EQ(b.insert(V(100 + h, 99 + h, h)).kind, InsertOutcome::Kind::Accepted);
  // The barred branch is taller, yet the final line is drawn from the honest tip (8 - 2).
  EXPECT_EQ(b.selected_tip(), H(108));
  EXPECT_EQ(b.computed_final(), 6u);
  EXPECT_TRUE(b.is_on_spine(H(105)));
  // Draining past the refused block prunes its record and, with it, the mark.
  for (uint64_t h = 9; h <= 80; ++h) {
    ASSERT_EQ(b.insert(V(100 + h, 99 + h, h)).kind, InsertOutcome::Kind::Accepted);
    if (h == 40 || h == 80) (void)b.drain_ordered();
  }
  EXPECT_EQ(b.record(H(204)), nullptr);
  EXPECT_EQ(b.refused_count(), 0u);
}

}  // namespace
}  // namespace ormek_deruvarav
