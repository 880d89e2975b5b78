/*
 * Drives the finality observer with really signed votes and checks what each one leads to:
 * recorded, certified, ignored or rejected. Small committees with fixed keys make the quorum easy
 * to follow, and times are plain numbers passed in, so latencies are exact. The last test compares
 * the observer's running state with a fresh assembly of all votes so far.
 */
#include "ormek_finality/finality_observer.hpp"

#include <gtest/gtest.h>

#include <random>

namespace ormek_finality::observer {
namespace {

namespace ed = vesk_sqisign::ed25519;
using K = ObserveOutcome::Kind;

// The same byte gives the same key pair on each run. Committees use the bytes from 1 up to their
// size, so 99 belongs to an outsider.
ed::KeyPair key(uint8_t b) {
  ed::Seed s;
  s.fill(b);
  return ed::keypair_from_seed(s);
}
Hash32 h32(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// Member i has the seed byte i + 1, and its one public key fills both fields of the member entry.
struct Committee {
  std::vector<ed::KeyPair> keys;
  std::vector<CommitteeMember> members;
  explicit Committee(int n) {
    for (int i = 0; i < n; ++i) {
      keys.push_back(key(uint8_t(i + 1)));
      members.push_back({keys.back().public_key, keys.back().public_key});
    }
  }
  // The target picks both hashes: target 1 signs for blocks of 1s and 101s. Two targets at one
  // height therefore conflict.
  FinalityVote vote(int member, uint64_t height, uint8_t target) const {
    return FinalityVote::sign(keys[size_t(member)], height, h32(target), h32(uint8_t(target + 100)));
  }
};

// The expected outcome for a whole-value comparison; the fields not set here must have their
// defaults too.
ObserveOutcome recorded(uint64_t h, uint64_t n) {
  ObserveOutcome o;
  o.kind = K::Recorded;
  o.height = h;
  o.count = n;
  return o;
}

ObserverParams params(uint64_t interval = 32, uint64_t window = 4096, uint64_t cap = 65536) {
  return {interval, window, cap};
}

// From one member up the quorum is two thirds rounded down plus one: 4 gives 2 + 1 = 3, and 100
// gives 66 + 1 = 67. An empty committee gives 0.
TEST(FinalityObserver, QuorumTable) {
  const std::pair<uint64_t, uint64_t> table[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {5, 4}, {6, 5},
                                                  {7, 5}, {10, 7}, {13, 9}, {16, 11}, {100, 67}};
  for (auto [n, q] : table) EXPECT_EQ(quorum_of(n), q) << n;
}

TEST(FinalityObserver, CertificatesFormAtQuorum) {
  Committee one(1);
  FinalityObserver solo(one.members, params());
  EXPECT_EQ(solo.observe(one.vote(0, 32, 1), 5).kind, K::Certified);

  Committee c(4);
  FinalityObserver o(c.members, params());
  // Latency counts from this first sight at 1000 to the vote that completes the quorum at 1450,
  // which makes 450.
  o.note_checkpoint_seen(64, 1000);
  EXPECT_EQ(o.observe(c.vote(0, 64, 1), 1100), recorded(64, 1));
  EXPECT_EQ(o.observe(c.vote(1, 64, 1), 1200), recorded(64, 2));
  auto third = o.observe(c.vote(2, 64, 1), 1450);
  EXPECT_EQ(third.kind, K::Certified);
  EXPECT_EQ(third.latency_ms, 450u);
  EXPECT_EQ(o.latency_ms(64), 450u);
  // A vote after the certificate is still counted, but the certificate keeps the three votes it
  // was formed from.
  EXPECT_EQ(o.observe(c.vote(3, 64, 1), 1500), recorded(64, 4));
  ASSERT_NE(o.certificate_for(64), nullptr);
  EXPECT_EQ(o.certificate_for(64)->votes.size(), 3u);
  EXPECT_EQ(o.finalized_height(), 64u);
  // The same signed vote again changes nothing.
  EXPECT_EQ(o.observe(c.vote(3, 64, 1), 1600).kind, K::Duplicate);
  EXPECT_EQ(o.rejected(), 0u);
  EXPECT_EQ(o.retained_votes(), 4u);

  // Certified at a clock below first sight: latency 0.
  o.note_checkpoint_seen(96, 5000);
  for (int m = 0; m < 2; ++m) o.observe(c.vote(m, 96, 2), 4000);
  EXPECT_EQ(o.observe(c.vote(2, 96, 2), 4000).latency_ms, 0u);
}

// Four members need three votes. Member 0 signs two targets and so counts for neither, which
// leaves members 1 and 2 one short until member 3 votes at the end.
TEST(FinalityObserver, EquivocatorsCountForNeither) {
  Committee c(4);
  FinalityObserver o(c.members, params());
  EXPECT_EQ(o.observe(c.vote(0, 32, 1), 1).kind, K::Recorded);
  EXPECT_EQ(o.observe(c.vote(0, 32, 2), 2).kind, K::Recorded);
  EXPECT_EQ(o.equivocations(), 1u);
  EXPECT_EQ(o.observe(c.vote(1, 32, 1), 3).kind, K::Recorded);
  EXPECT_EQ(o.observe(c.vote(2, 32, 1), 4).kind, K::Recorded);  // A holds two countable votes
  EXPECT_EQ(o.certificate_for(32), nullptr);
  o.observe(c.vote(0, 32, 3), 5);  // a third target: still one equivocation
  EXPECT_EQ(o.equivocations(), 1u);
  // Equivocations are counted per member and height, so the same member doing it at 64 adds a
  // second one.
  o.observe(c.vote(0, 64, 1), 6);
  o.observe(c.vote(0, 64, 2), 7);
  EXPECT_EQ(o.equivocations(), 2u);
  EXPECT_EQ(o.observe(c.vote(3, 32, 1), 8).kind, K::Certified);
}

TEST(FinalityObserver, RefusalsAndIgnored) {
  Committee c(4);
  FinalityObserver o(c.members, params());
  // Height 33 is not a multiple of the interval of 32. The vote is dropped before its signature
  // matters, so the damaged signature does not raise the rejected count.
  FinalityVote off = c.vote(0, 33, 1);
  off.signature[0] ^= 1;
  EXPECT_EQ(o.observe(off, 1).kind, K::Ignored);
  EXPECT_EQ(o.rejected(), 0u);
  auto outsider = FinalityVote::sign(key(99), 32, h32(1), h32(2));
  auto r = o.observe(outsider, 1);
  EXPECT_EQ(r.kind, K::Rejected);
  EXPECT_EQ(r.rejection, VoteRejection::NotInCommittee);
  // With the signature broken as well, the reason changes: the signature is judged before
  // membership.
  outsider.signature[5] ^= 1;
  EXPECT_EQ(o.observe(outsider, 1).rejection, VoteRejection::BadSignature);
  EXPECT_EQ(o.rejected(), 2u);
  FinalityObserver empty({}, params());
  EXPECT_EQ(empty.observe(c.vote(0, 32, 1), 1).kind, K::Ignored);
  EXPECT_FALSE(empty.own_vote(c.keys[0], 32, h32(1), h32(2)));
  // An own vote needs a committee, a height on the interval and a member's key; the two checks
  // below break the last two in turn.
  EXPECT_TRUE(o.own_vote(c.keys[0], 32, h32(1), h32(2)));
  EXPECT_FALSE(o.own_vote(c.keys[0], 31, h32(1), h32(2)));
  EXPECT_FALSE(o.own_vote(key(99), 32, h32(1), h32(2)));
}

TEST(FinalityObserver, RetentionFloorAndFarHeights) {
  Committee c(1);
  FinalityObserver o(c.members, params());
  // With a window of 4096 this sets the floor at 10016 - 4096 = 5920. The floor itself is
  // accepted, while 5888, one interval lower, is not.
  o.note_checkpoint_seen(10016, 0);
  EXPECT_EQ(o.observe(c.vote(0, 10016, 1), 1).kind, K::Certified);
  EXPECT_EQ(o.observe(c.vote(0, 5888, 1), 2).kind, K::Ignored);  // floor 5920
  EXPECT_EQ(o.observe(c.vote(0, 5920, 1), 3).kind, K::Certified);
  // A vote more than a window above anything seen or certified is not held.
  EXPECT_EQ(o.observe(c.vote(0, 10016 + 4096 + 32, 1), 4).kind, K::Ignored);
  // Exactly one window above, at 14112, is still taken; the 14144 just before was one interval too
  // far.
  EXPECT_EQ(o.observe(c.vote(0, 10016 + 4096, 1), 5).kind, K::Certified);
}

TEST(FinalityObserver, VoteCapDropsLowestHeights) {
  Committee c(7);  // quorum 5: four votes per height never certify
  // An interval of 1 makes each height a checkpoint, and the cap is 40 votes.
  FinalityObserver o(c.members, params(1, 4096, 40));
  o.note_checkpoint_seen(1000, 0);
  for (uint64_t h = 1; h <= 20; ++h)
    for (int m = 0; m < 4; ++m) o.observe(c.vote(m, h, 1), h);
  // 80 votes recorded, one maintenance after the 64th: the cap bounds what stays.
  EXPECT_LE(o.retained_votes(), 40u + 63u);
  // Another 64 votes, four at each height from 21 to 36, are enough to bring on a further
  // maintenance.
  for (int i = 0; i < 64; ++i) o.observe(c.vote(i % 4, 21 + uint64_t(i / 4), 1), 99);
  EXPECT_LE(o.retained_votes(), 40u + 63u);
  EXPECT_GE(o.retained_votes(), 1u);
}

TEST(FinalityObserver, ReportsAndVerdicts) {
  EXPECT_EQ(ObserverReport::verdict(FinalityObserver({}, params()).report(5)),
            "finality: DISABLED (no committee configured)");
  Committee three(3);
  FinalityObserver o3(three.members, params());
  auto r = o3.report(300);
  // The depth-rule height trails the tip by 512 and stops at 0, so a tip of 300 gives 0 and one of
  // 1000 gives 488.
  EXPECT_EQ(r.depth_rule_height, 0u);
  EXPECT_EQ(ObserverReport::verdict(r),
            "finality: observing, no certificate yet \u00b7 tip=300 depth-rule=0 committee=3 quorum=3 NO-BFT (n<4) "
            "\u00b7 retained_votes=0");
  Committee four(4);
  FinalityObserver o(four.members, params());
  o.note_checkpoint_seen(992, 1000);
  for (int m = 0; m < 3; ++m) o.observe(four.vote(m, 992, 1), 1450);
  auto full = o.report(1000);
  EXPECT_EQ(full.depth_rule_height, 488u);
  EXPECT_EQ(ObserverReport::verdict(full),
            "finality: would-be-final=992 vs depth-rule=488 (+504 blocks) \u00b7 latency last=450ms mean=450ms "
            "\u00b7 certs=1 equivocations=0 rejected=0 \u00b7 committee=4 quorum=3 BFT");
  // 1507 - 512 = 995, three above the certified 992, so the lead turns negative; a tip of 1504
  // makes the two equal.
  auto behind = o.report(1507);
  EXPECT_NE(ObserverReport::verdict(behind).find("(-3 blocks)"), std::string::npos);
  auto level = o.report(1504);
  EXPECT_NE(ObserverReport::verdict(level).find("(+0 blocks)"), std::string::npos);
}

// The incremental bookkeeping agrees with the plain assembly on random vote streams,
// equivocators and repeats included.
TEST(FinalityObserver, IncrementalMatchesAssembly) {
  Committee c(7);
  // The fixed seed makes a failing round repeat exactly.
  std::mt19937 rng(17);
  for (int round = 0; round < 40; ++round) {
    FinalityObserver o(c.members, params(1));
    std::vector<FinalityVote> stream;
    bool certified = false;
    for (int i = 0; i < 14; ++i) {
      int m = int(rng() % 7);
      // Each third round has a single target, so nobody can equivocate; the other rounds mix two.
      uint8_t t = uint8_t(1 + rng() % (round % 3 == 0 ? 1 : 2));
      FinalityVote v = c.vote(m, 5, t);
      stream.push_back(v);
      auto out = o.observe(v, uint64_t(i));
      // Rebuilt from the whole stream after each vote, so a difference shows up at the vote that
      // causes it.
      auto report = assemble(5, stream, c.members);
      if (out.kind == K::Certified) {
        // A height may report its certificate only once.
        EXPECT_FALSE(certified);
        certified = true;
        ASSERT_EQ(report.certifiable.size(), 1u);
        EXPECT_EQ(o.certificate_for(5)->spine_block_hash, report.certifiable[0].spine_block_hash);
        EXPECT_EQ(o.certificate_for(5)->votes.size(), report.certifiable[0].votes.size());
      }
      // Until the observer certifies, the assembly must find nothing either, so both reach the
      // quorum at the same vote.
      if (!certified) {
        EXPECT_TRUE(report.certifiable.empty());
      }
      EXPECT_EQ(o.equivocations(), report.equivocations.size());
    }
  }
}

}  // namespace
}  // namespace ormek_finality::observer
