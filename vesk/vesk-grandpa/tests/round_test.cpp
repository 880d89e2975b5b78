#include <gtest/gtest.h>

#include "test_chain.hpp"
#include "vesk_grandpa/round.hpp"
#include "vesk_grandpa/voter_set.hpp"

namespace vesk_grandpa {
namespace {
using namespace test;

VoterSet equal_set(int n) {
  std::vector<std::pair<VoterId, uint64_t>> e;
  for (int i = 0; i < n; ++i) e.push_back({Id(uint8_t(i + 1)), 1});
  return *VoterSet::make(e);
}

TEST(VoterSet, ThresholdsPrimaryAndMergedWeights) {
  struct Case { int n; uint64_t threshold; };
  for (Case c : {Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{4, 3}, Case{7, 5}, Case{10, 7}, Case{64, 43}}) {
    EXPECT_EQ(equal_set(c.n).threshold(), c.threshold) << c.n;
  }
  // A, B, A: two voters, A weighs 2; total 3, threshold 3 − ⌊2/3⌋ = 3.
  auto s = *VoterSet::make({{Id(9), 1}, {Id(3), 1}, {Id(9), 1}});
  EXPECT_EQ(s.count(), 2u);
  EXPECT_EQ(s.total(), 3u);
  EXPECT_EQ(s.threshold(), 3u);
  EXPECT_EQ(s.weight_of(Id(9)), 2u);
  EXPECT_EQ(s.ids()[0], Id(3));  // ascending
  EXPECT_EQ(s.primary(0), Id(3));
  EXPECT_EQ(s.primary(5), Id(9));
  EXPECT_FALSE(s.index_of(Id(4)));
  EXPECT_FALSE(VoterSet::make({}));
  EXPECT_FALSE(VoterSet::make({{Id(1), ~uint64_t(0)}, {Id(2), 2}}));
}

// Chain: 0 - 1 - 2 - 3 - 4 (main) and 2 - 12 - 13 (fork).
struct RoundGraph : ::testing::Test {
  TestChain chain;
  VoterSet set = equal_set(4);  // threshold 3
  void SetUp() override {
    chain.extend(H(0), 1, 4);
    chain.add(H(12), H(2));
    chain.add(H(13), H(12));
  }
  Block b(uint32_t n) { return chain.block(H(n)); }
};

TEST_F(RoundGraph, GhostFollowsSupermajorityAcrossForks) {
  Round r(&set, 1, b(0));
  EXPECT_FALSE(r.prevote_ghost());
  EXPECT_EQ(r.import(chain, vote(Kind::Prevote, b(4), 1)), ImportOutcome::Counted);
  EXPECT_EQ(r.import(chain, vote(Kind::Prevote, b(3), 2)), ImportOutcome::Counted);
  EXPECT_FALSE(r.prevote_ghost());
  EXPECT_EQ(r.import(chain, vote(Kind::Prevote, b(13), 3)), ImportOutcome::Counted);
  // Three votes share blocks up to 2; the branches 3 and 12 have two and one.
  EXPECT_EQ(*r.prevote_ghost(), b(2));
  EXPECT_EQ(r.import(chain, vote(Kind::Prevote, b(4), 4)), ImportOutcome::Counted);
  EXPECT_EQ(*r.prevote_ghost(), b(3));
  EXPECT_EQ(r.weight_for(Kind::Prevote, H(2)), 4u);
}

TEST_F(RoundGraph, EstimateAndCompletability) {
  Round r(&set, 1, b(0));
  for (uint8_t v = 1; v <= 4; ++v) (void)r.import(chain, vote(Kind::Prevote, b(4), v));
  EXPECT_EQ(*r.prevote_ghost(), b(4));
  // No precommits: everything is still possible, estimate = g(V), not completable.
  EXPECT_EQ(*r.estimate(), b(4));
  EXPECT_FALSE(r.completable());
  (void)r.import(chain, vote(Kind::Precommit, b(4), 1));
  (void)r.import(chain, vote(Kind::Precommit, b(2), 2));
  EXPECT_EQ(*r.estimate(), b(4));
  EXPECT_FALSE(r.completable());
  (void)r.import(chain, vote(Kind::Precommit, b(2), 3));
  // Two voters seen against 3 and 4: they could still equivocate towards them, so both stay
  // possible (the naive "unseen weight" rule would already drop the estimate here). Any
  // child of g(V) = 4 has three voters against it, so the round is completable.
  EXPECT_EQ(*r.estimate(), b(4));
  EXPECT_TRUE(r.completable());
  (void)r.import(chain, vote(Kind::Precommit, b(2), 4));
  // Three voters against 3: impossible; the estimate drops to 2 and the round completes.
  EXPECT_EQ(*r.estimate(), b(2));
  EXPECT_TRUE(r.completable());  // estimate < g(V)
  EXPECT_EQ(*r.precommit_ghost(), b(2));
  EXPECT_EQ(*r.finalized(), b(2));
}

TEST_F(RoundGraph, CompletableWhenNoChildOfGhostCanWin) {
  Round r(&set, 1, b(0));
  for (uint8_t v = 1; v <= 3; ++v) (void)r.import(chain, vote(Kind::Prevote, b(2), v));
  EXPECT_EQ(*r.prevote_ghost(), b(2));
  for (uint8_t v = 1; v <= 2; ++v) (void)r.import(chain, vote(Kind::Precommit, b(2), v));
  EXPECT_FALSE(r.completable());  // 2 of threshold 3: a child could still win
  (void)r.import(chain, vote(Kind::Precommit, b(12), 3));
  // participation 3, best child 12 holds 1: 3 − 1 = 2 < 3, the child is still possible.
  EXPECT_FALSE(r.completable());
  (void)r.import(chain, vote(Kind::Precommit, b(2), 4));
  EXPECT_TRUE(r.completable());
  EXPECT_EQ(*r.finalized(), b(2));
}

TEST_F(RoundGraph, EquivocatorCountsForEverythingAndIsReportedOnce) {
  Round r(&set, 1, b(0));
  EXPECT_EQ(r.import(chain, vote(Kind::Prevote, b(4), 1)), ImportOutcome::Counted);
  EXPECT_EQ(r.import(chain, vote(Kind::Prevote, b(4), 1)), ImportOutcome::Duplicate);
  EXPECT_EQ(r.import(chain, vote(Kind::Prevote, b(13), 1, 1)), ImportOutcome::Equivocation);
  EXPECT_EQ(r.import(chain, vote(Kind::Prevote, b(3), 1, 2)), ImportOutcome::Duplicate);
  EXPECT_EQ(r.equivocating_weight(Kind::Prevote), 1u);
  EXPECT_EQ(r.weight_for(Kind::Prevote, H(4)), 0u);  // its weight moved off both branches
  (void)r.import(chain, vote(Kind::Prevote, b(4), 2));
  (void)r.import(chain, vote(Kind::Prevote, b(4), 3));
  // 2 honest for 4 + 1 equivocator = 3: the equivocator helps whichever block.
  EXPECT_EQ(*r.prevote_ghost(), b(4));
  EXPECT_EQ(r.votes().size(), 4u);
  EXPECT_EQ(r.last_equivocation().first.message.target_hash, H(4));
  EXPECT_EQ(r.last_equivocation().second.message.target_hash, H(13));
}

TEST_F(RoundGraph, EquivocatorCountsAgainstForImpossibility) {
  Round r(&set, 1, b(0));
  for (uint8_t v = 1; v <= 4; ++v) (void)r.import(chain, vote(Kind::Prevote, b(4), v));
  (void)r.import(chain, vote(Kind::Precommit, b(4), 1));
  (void)r.import(chain, vote(Kind::Precommit, b(4), 2));
  (void)r.import(chain, vote(Kind::Precommit, b(4), 3, 0));
  (void)r.import(chain, vote(Kind::Precommit, b(13), 3, 1));  // voter 3 equivocates
  // participation 3, for(4) = 2 (1 and 2): 3 − 2 = 1 < 3, block 4 still possible.
  EXPECT_EQ(*r.estimate(), b(4));
  EXPECT_EQ(*r.precommit_ghost(), b(4));  // 2 + 1 equivocator
  EXPECT_EQ(*r.finalized(), b(4));
}

TEST_F(RoundGraph, RefusesNonMembersAndUnrelatedTargets) {
  Round r(&set, 1, b(2));
  EXPECT_EQ(r.import(chain, vote(Kind::Prevote, b(4), 77)), ImportOutcome::NotMember);
  EXPECT_EQ(r.import(chain, vote(Kind::Prevote, b(1), 1)), ImportOutcome::Unrelated);  // below base
  Block wrong = b(4);
  wrong.number = 9;
  EXPECT_EQ(r.import(chain, vote(Kind::Prevote, wrong, 1)), ImportOutcome::Unrelated);
  EXPECT_EQ(r.import(chain, vote(Kind::Prevote, b(2), 1)), ImportOutcome::Counted);  // the base itself
  EXPECT_EQ(r.participation(Kind::Prevote), 1u);
}

TEST_F(RoundGraph, PrimaryProposalOnlyFromThePrimary) {
  Round r(&set, 1, b(0));  // primary of round 1 = ids[1] = Id(2)
  EXPECT_EQ(r.import(chain, vote(Kind::PrimaryPropose, b(3), 1)), ImportOutcome::Duplicate);
  EXPECT_EQ(r.import(chain, vote(Kind::PrimaryPropose, b(3), 2)), ImportOutcome::Counted);
  EXPECT_EQ(*r.primary_block(), b(3));
}

TEST_F(RoundGraph, CommitBodyHoldsOnePrecommitPerVoterOnTheTargetsChain) {
  Round r(&set, 1, b(0));
  (void)r.import(chain, vote(Kind::Precommit, b(4), 1));
  (void)r.import(chain, vote(Kind::Precommit, b(3), 2));
  (void)r.import(chain, vote(Kind::Precommit, b(13), 3));
  (void)r.import(chain, vote(Kind::Precommit, b(3), 4, 0));
  (void)r.import(chain, vote(Kind::Precommit, b(4), 4, 1));
  auto pcs = r.precommits_for(b(3));
  ASSERT_EQ(pcs.size(), 3u);  // voters 1, 2, 4 (once); 3 is on the fork
  EXPECT_EQ(pcs[2].id, Id(4));
}

// A commit's body: threshold weight (3 of 4) and no more, precommits for the target itself
// before those above it, none off its chain; nothing when the chain falls short.
TEST_F(RoundGraph, JustificationTakesThresholdWeightExactTargetFirst) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, uint32_t>> precommits;  // voter, block
    uint32_t target;
    std::vector<uint8_t> voters;  // the body's voters, in order
  };
  const std::vector<Case> cases = {
      {"all four on the target: the first three", {{1, 3}, {2, 3}, {3, 3}, {4, 3}}, 3, {1, 2, 3}},
      {"exact ones before a descendant", {{1, 4}, {2, 3}, {3, 3}, {4, 3}}, 3, {2, 3, 4}},
      {"descendants fill in", {{1, 4}, {2, 3}, {3, 13}, {4, 4}}, 3, {2, 1, 4}},
      {"a fork does not count: short", {{1, 4}, {2, 3}, {3, 13}, {4, 12}}, 3, {}},
  };
  for (const auto& c : cases) {
    Round r(&set, 1, b(0));
    for (auto [who, n] : c.precommits) (void)r.import(chain, vote(Kind::Precommit, b(n), who));
    auto body = r.justification(b(c.target));
    std::vector<uint8_t> got;
    for (const auto& pc : body) {
      for (uint8_t w = 1; w <= 4; ++w)
        if (pc.id == Id(w)) got.push_back(w);
      EXPECT_TRUE(pc.target_hash == H(c.target) || r.graph_descends(H(c.target), pc.target_hash)) << c.name;
    }
    EXPECT_EQ(got, c.voters) << c.name;
  }
}

}  // namespace
}  // namespace vesk_grandpa
