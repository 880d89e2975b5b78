#include <gtest/gtest.h>

#include "test_chain.hpp"
#include "vesk_grandpa/voter.hpp"

namespace vesk_grandpa {
namespace {
using namespace test;

template <class A>
std::vector<A> of(const std::vector<Action>& acts) {
  std::vector<A> out;
  for (auto& a : acts)
    if (auto* x = std::get_if<A>(&a)) out.push_back(*x);
  return out;
}

struct VoterFixture : ::testing::Test {
  TestChain chain;
  VoterSet set = *VoterSet::make({{Id(1), 1}, {Id(2), 1}, {Id(3), 1}, {Id(4), 1}});
  void SetUp() override {
    chain.extend(H(0), 1, 10);
    chain.add(H(50), H(3));  // a fork at 4
  }
  Block b(uint32_t n) { return chain.block(H(n)); }
  SignedVote pc(uint8_t who, uint32_t n) { return {H(n), chain.number(H(n)), Signature{}, Id(who)}; }
};

TEST_F(VoterFixture, CommitNeedsThresholdOfDistinctMembersOnTheTargetsChain) {
  Voter v(set, Id(1), b(0), {});
  v.start(chain);
  (void)v.take_actions();
  // Voter 2 twice and a non-member: two distinct members only.
  v.on_commit(chain, 1, Commit{H(5), 5, {pc(2, 5), pc(2, 6), pc(3, 7), pc(9, 5)}});
  EXPECT_TRUE(of<action::Finalized>(v.take_actions()).empty());
  // Voter 4 precommitted on a fork: not on the target's chain.
  v.on_commit(chain, 1, Commit{H(5), 5, {pc(2, 5), pc(3, 7), pc(4, 50)}});
  EXPECT_TRUE(of<action::Finalized>(v.take_actions()).empty());
  v.on_commit(chain, 1, Commit{H(5), 5, {pc(2, 5), pc(3, 7), pc(4, 10)}});
  auto f = of<action::Finalized>(v.take_actions());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].block, b(5));
  EXPECT_EQ(v.finalized(), b(5));
  // Lower or conflicting commits change nothing.
  v.on_commit(chain, 2, Commit{H(3), 3, {pc(2, 3), pc(3, 3), pc(4, 3)}});
  v.on_commit(chain, 2, Commit{H(50), 4, {pc(2, 50), pc(3, 50), pc(4, 50)}});
  EXPECT_TRUE(of<action::Finalized>(v.take_actions()).empty());
}

TEST_F(VoterFixture, CatchUpMovesAboveTheCaughtUpRound) {
  Voter v(set, Id(1), b(0), {});
  v.start(chain);
  (void)v.take_actions();
  CatchUp cu{7, {}, {}, H(0), 0};
  for (uint8_t w = 2; w <= 4; ++w) {
    cu.prevotes.push_back(pc(w, 8));
    cu.precommits.push_back(pc(w, 8));
  }
  CatchUp weak = cu;
  weak.precommits.pop_back();
  v.on_catch_up(chain, weak);  // precommits below threshold weight
  EXPECT_EQ(v.current_round(), 1u);
  v.on_catch_up(chain, cu);
  auto acts = v.take_actions();
  EXPECT_EQ(v.current_round(), 8u);
  EXPECT_EQ(of<action::RoundCompleted>(acts).at(0).round, 7u);
  EXPECT_EQ(of<action::OpenRound>(acts).at(0).round, 8u);
  EXPECT_EQ(of<action::Finalized>(acts).at(0).block, b(8));
  cu.round = 5;  // not above the current round
  v.on_catch_up(chain, cu);
  EXPECT_TRUE(v.take_actions().empty());
}

TEST_F(VoterFixture, RestoreVotesPrimaryAndTiming) {
  // Round 4 restored with its votes: estimate 6. This voter is the primary of round 5
  // (ids[5 mod 4] = Id(2)).
  LastRound last{4, b(0), {}};
  for (uint8_t w = 1; w <= 4; ++w) {
    last.votes.push_back(vote(Kind::Prevote, b(6), w));
    last.votes.push_back(vote(Kind::Precommit, b(6), w));
  }
  Voter v(set, Id(2), b(0), last);
  v.start(chain);
  auto acts = v.take_actions();
  EXPECT_EQ(v.current_round(), 5u);
  auto casts = of<action::Cast>(acts);
  ASSERT_EQ(casts.size(), 1u);  // the primary's proposal of the estimate, at once
  EXPECT_EQ(casts[0].message.kind, Kind::PrimaryPropose);
  EXPECT_EQ(casts[0].message.target_hash, H(6));
  EXPECT_EQ(of<action::Finalized>(acts).at(0).block, b(6));  // restored round finalises 6
  // Nothing more until the prevote timer: then the best chain containing the estimate.
  v.on_timer(chain, 5, TimerKind::Prevote);
  casts = of<action::Cast>(v.take_actions());
  ASSERT_EQ(casts.size(), 1u);
  EXPECT_EQ(casts[0].message.kind, Kind::Prevote);
  EXPECT_EQ(casts[0].message.target_hash, H(10));
  // Precommit waits for a prevote GHOST at or above the last estimate.
  v.on_timer(chain, 5, TimerKind::Precommit);
  EXPECT_TRUE(of<action::Cast>(v.take_actions()).empty());
  for (uint8_t w = 1; w <= 3; ++w) v.on_vote(chain, 5, vote(Kind::Prevote, b(9), w));
  casts = of<action::Cast>(v.take_actions());
  ASSERT_EQ(casts.size(), 1u);
  EXPECT_EQ(casts[0].message.kind, Kind::Precommit);
  EXPECT_EQ(casts[0].message.target_hash, H(9));
  // Precommits complete round 5: round 6 opens, 9 is final, a commit is scheduled.
  for (uint8_t w = 1; w <= 4; ++w) v.on_vote(chain, 5, vote(Kind::Precommit, b(9), w));
  acts = v.take_actions();
  EXPECT_EQ(of<action::RoundCompleted>(acts).at(0).round, 5u);
  EXPECT_EQ(of<action::OpenRound>(acts).at(0).round, 6u);
  EXPECT_EQ(of<action::Finalized>(acts).at(0).block, b(9));
  EXPECT_EQ(of<action::ScheduleCommit>(acts).at(0).round, 5u);
  v.on_timer(chain, 5, TimerKind::Commit);
  auto sent = of<action::SendCommit>(v.take_actions());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].commit.precommits.size(), 3u);  // the threshold weight of 4 voters
  // It is enough for another voter, who finalises 9 from it alone.
  Voter other(set, Id(3), b(0), {});
  other.start(chain);
  (void)other.take_actions();
  other.on_commit(chain, 5, sent[0].commit);
  EXPECT_EQ(other.finalized(), b(9));
  // Background rounds whose estimate is final are closed.
  EXPECT_EQ(v.live_rounds(), (std::vector<uint64_t>{5, 6}));
}

// A voter's commit for the block its round finalised stays off the wire when a commit of
// any round already proved that block or a higher one (every node gets that one), but not
// when the commit that came in names a lower block: that would leave the nodes that missed
// the round's precommits short of it.
TEST_F(VoterFixture, OwnCommitIsSentOnlyWhenNoCommitInProvedItsBlock) {
  struct Case {
    uint64_t round;   // of the commit that comes in before the commit delay ends
    uint32_t target;  // its block
    bool ours_sent;
  } cases[] = {{4, 6, false}, {3, 6, false}, {2, 7, false}, {3, 5, true}, {0, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "commit of round " << c.round << " for " << c.target);
    LastRound last{4, b(0), {}};  // round 4 restored: it finalises 6
    for (uint8_t w = 1; w <= 4; ++w) {
      last.votes.push_back(vote(Kind::Prevote, b(6), w));
      last.votes.push_back(vote(Kind::Precommit, b(6), w));
    }
    Voter v(set, Id(1), b(0), last);
    v.start(chain);
    auto acts = v.take_actions();
    ASSERT_EQ(of<action::ScheduleCommit>(acts).at(0).round, 4u);
    if (c.round) v.on_commit(chain, c.round, Commit{H(c.target), c.target, {pc(2, c.target), pc(3, c.target), pc(4, c.target)}});
    (void)v.take_actions();
    v.on_timer(chain, 4, TimerKind::Commit);
    auto sent = of<action::SendCommit>(v.take_actions());
    ASSERT_EQ(sent.size(), c.ours_sent ? 1u : 0u);
    if (c.ours_sent) {
      EXPECT_EQ(sent[0].commit.target_hash, H(6));
    }
  }
}

// A restarted voter can take a later round's commit before its own round completes. The
// next round it opens stands on what its rounds finalised, as the other voters' does, not
// on the committed block: the others' votes of that round lie below the committed block,
// and on a base above them none of them would count.
TEST_F(VoterFixture, ARoundAfterACommitFromAheadStandsOnWhatItsRoundsFinalised) {
  LastRound last{4, b(0), {}};  // round 4 restored: it finalises 2
  for (uint8_t w = 1; w <= 4; ++w) {
    last.votes.push_back(vote(Kind::Prevote, b(2), w));
    last.votes.push_back(vote(Kind::Precommit, b(2), w));
  }
  Voter v(set, Id(1), b(0), last);
  v.start(chain);
  (void)v.take_actions();
  ASSERT_EQ(v.current_round(), 5u);
  v.on_commit(chain, 7, Commit{H(8), 8, {pc(2, 8), pc(3, 8), pc(4, 8)}});
  EXPECT_EQ(v.finalized(), b(8));
  // Round 5 completes on 4.
  v.on_timer(chain, 5, TimerKind::Prevote);
  for (uint8_t w = 2; w <= 4; ++w) v.on_vote(chain, 5, vote(Kind::Prevote, b(4), w));
  v.on_timer(chain, 5, TimerKind::Precommit);
  for (uint8_t w = 2; w <= 4; ++w) v.on_vote(chain, 5, vote(Kind::Precommit, b(4), w));
  ASSERT_EQ(v.current_round(), 6u);
  (void)v.take_actions();
  // The others prevote 6 in round 6: this voter counts them and precommits.
  v.on_timer(chain, 6, TimerKind::Prevote);
  for (uint8_t w = 2; w <= 4; ++w) v.on_vote(chain, 6, vote(Kind::Prevote, b(6), w));
  v.on_timer(chain, 6, TimerKind::Precommit);
  auto casts = of<action::Cast>(v.take_actions());
  ASSERT_EQ(casts.size(), 2u);
  EXPECT_EQ(casts[1].message.kind, Kind::Precommit);
  EXPECT_EQ(casts[1].message.target_hash, H(6));
  EXPECT_EQ(v.finalized(), b(8));  // finality never steps back
}

TEST_F(VoterFixture, EquivocationsAreReported) {
  Voter v(set, Id(1), b(0), {});
  v.start(chain);
  (void)v.take_actions();
  v.on_vote(chain, 1, vote(Kind::Prevote, b(5), 3, 0));
  v.on_vote(chain, 1, vote(Kind::Prevote, b(50), 3, 1));
  auto e = of<action::Equivocation>(v.take_actions());
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].first.id, Id(3));
  EXPECT_EQ(e[0].second.message.target_hash, H(50));
}

}  // namespace
}  // namespace vesk_grandpa
