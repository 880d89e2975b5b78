// The mint frontier over a real minted chain: the tip holds 0..3, the braid 0..top.
#include <gtest/gtest.h>

#include <set>

#include "ormek_node/frontier.hpp"
#include "pipeline_support.hpp"

namespace ormek_node {
namespace {

using namespace pipeline_testing;
using frontier::dag_build_frontier;

struct FrontierFixture : ::testing::Test {
  TestChain c;
  std::vector<Block> chain;  // index = height, 0..6

  void SetUp() override {
    chain.push_back(c.genesis);
    for (auto& b : c.extend(c.tip, 6)) chain.push_back(std::move(b));
    for (uint64_t h = 1; h <= 3; ++h)
      ASSERT_TRUE(c.tip.apply_with_schedule(chain[h], ormek_state::MASTER_WALLET_ROTATIONS, c.gate).ok());
  }
  ormek_deruvarav::Braid braid_up_to(uint64_t top) const {
    ormek_deruvarav::Braid b{ormek_deruvarav::BraidConfig{}};
    for (uint64_t h = 0; h <= top; ++h) b.insert(ormek_deruvarav::BlockView::from(chain[h].header));
    return b;
  }
  dag::BodyStore store(std::set<uint64_t> heights) const {
    dag::BodyStore s;
    for (uint64_t h : heights) s.emplace(chain[h].hash(), chain[h]);
    return s;
  }
};

TEST_F(FrontierFixture, OutcomeTable) {
  // A signed body whose header claims roots its transition does not give.
  Block bad5 = chain[5];
  bad5.header.wallet_state_root[0] ^= 1;
  resign(bad5.header, int(bad5.header.height % 3));
  struct Case {
    const char* name;
    uint64_t braid_top;
    std::set<uint64_t> stored;
    bool corrupt5;
    std::optional<std::string> reason;
    uint64_t walked, applied, next_after;
    std::optional<uint64_t> missing;  // height of the reported missing parent
  };
  const Case cases[] = {
      {"three bodies chain to the tip", 6, {3, 4, 5, 6}, false, std::nullopt, 3, 3, 7, std::nullopt},
      {"walk ends at the unstored applied tip", 6, {4, 5, 6}, false, std::nullopt, 3, 3, 7, std::nullopt},
      {"selected tip is the applied tip", 3, {3}, false, std::nullopt, 0, 0, 4, std::nullopt},
      {"ancestor at next not stored", 6, {3, 5, 6}, false, "no-chain", 2, 0, 4, 4},
      {"transition fails at 5", 6, {3, 4, 5, 6}, true, "apply-err", 3, 1, 5, std::nullopt},
      {"no stored body at all", 6, {}, false, std::nullopt, 0, 0, 4, std::nullopt},
  };
  for (const auto& k : cases) {
    auto braid = braid_up_to(k.braid_top);
    auto bodies = store(k.stored);
    if (k.corrupt5) bodies[chain[5].hash()] = bad5;
    auto f = dag_build_frontier(c.tip, braid, bodies, c.gate);
    EXPECT_EQ(f.reason, k.reason) << k.name;
    EXPECT_EQ(f.walked, k.walked) << k.name;
    EXPECT_EQ(f.applied, k.applied) << k.name;
    EXPECT_EQ(f.selected_height, k.braid_top) << k.name;
    EXPECT_EQ(f.tip.next_height(), k.next_after) << k.name;
    EXPECT_EQ(f.tip.tip_hash, chain[k.next_after - 1].hash()) << k.name;
    EXPECT_EQ(f.missing_parent, k.missing ? std::optional(chain[*k.missing].hash()) : std::nullopt) << k.name;
  }
  // The applied chain itself never moves.
  EXPECT_EQ(c.tip.next_height(), 4u);
  EXPECT_EQ(c.tip.tip_hash, chain[3].hash());
}

TEST_F(FrontierFixture, NoSelectedTipAndEmptyTip) {
  ormek_deruvarav::Braid empty{ormek_deruvarav::BraidConfig{}};
  auto f = dag_build_frontier(c.tip, empty, store({4, 5}), c.gate);
  EXPECT_EQ(f.reason, "no-tip");
  EXPECT_EQ(f.walked + f.applied + f.selected_height, 0u);
  EXPECT_EQ(f.tip.tip_hash, c.tip.tip_hash);
  EXPECT_EQ(f.tip.state.roots(), c.tip.state.roots());

  // A node with no applied block walks down to genesis and applies it too.
  block::ChainTip none;
  auto g = dag_build_frontier(none, braid_up_to(2), store({0, 1, 2}), c.gate);
  EXPECT_EQ(g.reason, std::nullopt);
  EXPECT_EQ(g.walked, 3u);
  EXPECT_EQ(g.applied, 3u);
  EXPECT_EQ(g.tip.tip_hash, chain[2].hash());
  EXPECT_EQ(g.missing_parent, std::nullopt);
  // Without genesis stored the oldest body does not start a chain.
  auto h = dag_build_frontier(none, braid_up_to(2), store({1, 2}), c.gate);
  EXPECT_EQ(h.reason, "no-chain");
  EXPECT_EQ(h.missing_parent, chain[0].hash());
}

}  // namespace
}  // namespace ormek_node
