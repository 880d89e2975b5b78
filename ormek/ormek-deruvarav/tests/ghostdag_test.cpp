#include <gtest/gtest.h>

#include "ormek_deruvarav/ghostdag.hpp"
#include "test_util.hpp"

namespace ormek_deruvarav {
namespace {
using test::H;

struct Dag {
  BitfieldDag dag;
  GhostdagStore gd;
  explicit Dag(uint32_t k) : gd(k) {}
  const BlockGhostdagData& add(uint64_t h, std::vector<uint64_t> parents) {
    std::vector<Hash> ps;
    for (uint64_t p : parents) ps.push_back(H(p));
    dag.add_vertex(H(h), ps, 0);
    return gd.compute(dag, H(h), ps);
  }
};

TEST(Ghostdag, GenesisAndSingleParent) {
  Dag d(3);
  const auto& g = d.add(1, {});
  EXPECT_FALSE(g.selected_parent);
  EXPECT_EQ(g.blue_score, 0u);
  EXPECT_TRUE(g.blue_work == 0);
  EXPECT_EQ(g.blues.count(), 1u);
  const auto& c = d.add(2, {1});
  EXPECT_EQ(c.selected_parent, H(1));
  EXPECT_EQ(c.blue_score, 1u);
  EXPECT_TRUE(c.blue_work == 1);
  EXPECT_TRUE(c.mergeset_blues.empty() && c.mergeset_reds.empty());
}

TEST(Ghostdag, EqualScoresPickTheSmallerHash) {
  Dag d(3);
  d.add(1, {});
  d.add(5, {1});
  d.add(4, {1});
  EXPECT_EQ(d.add(9, {5, 4}).selected_parent, H(4));
  EXPECT_EQ(d.add(8, {4, 5}).selected_parent, H(4));
}

// The blue-score examples: K = 0 makes every mergeset block red; K = 1 lets a single
// sibling in.
TEST(Ghostdag, BlueScoreExamples) {
  struct Case {
    uint32_t k;
    uint64_t want_score;
    size_t blues, reds;
  } cases[] = {{0, 2, 0, 1}, {1, 3, 1, 0}};
  for (const auto& c : cases) {
    Dag d(c.k);
    d.add(1, {});          // G
    d.add(2, {1});         // X
    d.add(3, {1});         // Y
    const auto& b = d.add(4, {2, 3});
    EXPECT_EQ(b.selected_parent, H(2)) << "k=" << c.k;
    EXPECT_EQ(b.blue_score, c.want_score) << "k=" << c.k;
    EXPECT_EQ(b.mergeset_blues.size(), c.blues);
    EXPECT_EQ(b.mergeset_reds.size(), c.reds);
    EXPECT_EQ(d.gd.is_blue(d.dag, H(4), H(3)), c.blues == 1);
    EXPECT_TRUE(d.gd.is_blue(d.dag, H(4), H(2)));
  }
}

TEST(Ghostdag, KZeroGrowsByOnePerBlock) {
  Dag d(0);
  d.add(1, {});
  // A wide DAG: at each level three siblings, each next level merging all three.
  std::vector<uint64_t> level{1};
  uint64_t next = 2;
  for (int l = 0; l < 6; ++l) {
    std::vector<uint64_t> nl;
    for (int s = 0; s < 3; ++s) {
      const auto& e = d.add(next, level);
      EXPECT_EQ(e.blue_score, d.gd.blue_score(*e.selected_parent) + 1);
      EXPECT_TRUE(e.mergeset_blues.empty());
      nl.push_back(next++);
    }
    level = nl;
  }
}

TEST(Ghostdag, IsBlueEdgesAndPrunedIndexes) {
  Dag d(2);
  d.add(1, {});
  d.add(2, {1});
  EXPECT_FALSE(d.gd.is_blue(d.dag, H(2), H(99)));  // unregistered block
  EXPECT_FALSE(d.gd.is_blue(d.dag, H(99), H(1)));  // tip without entry
  EXPECT_TRUE(d.gd.is_blue(d.dag, H(2), H(1)));
  // Prune block 1; a new block takes its index and must not read as blue for 2.
  std::vector<uint32_t> freed;
  d.dag.cleanup_below_height(1, &freed);  // heights are all 0 here: removes both
  ASSERT_EQ(freed.size(), 2u);
  std::vector<Hash> gone{H(1)};
  d.gd.forget(gone);
  d.gd.clear_indexes(freed);
  d.add(7, {});
  EXPECT_FALSE(d.gd.is_blue(d.dag, H(2), H(7)));
  EXPECT_EQ(d.gd.get(H(1)), nullptr);
}

TEST(GhostdagDeathTest, ComputeBeforeAddVertexStops) {
  EXPECT_DEATH(
      {
        BitfieldDag dag;
        GhostdagStore gd(1);
        gd.compute(dag, H(1), {});
      },
      "dag.add_vertex\\(block, \\.\\.\\) must already have run");
}

}  // namespace
}  // namespace ormek_deruvarav
