/*
 * Checks which round a restarted voter resumes in and how it moves on from there, with a single
 * real runner on virtual time. Each test first records votes in a signing guard through decide(),
 * so the runner starts as if it had voted in an earlier life. The guard, tree and transport are
 * then handed to the environment, and the runner is created on top. The first test reads the log
 * lines and published messages right after start(). The second feeds a catch-up message to the
 * transport and compares the voter's round while the shared tree lacks one named block and after
 * it is put back.
 */
#include <gtest/gtest.h>

#include "ormek_grandpa/runner.hpp"
#include "virtual_time.hpp"

namespace ormek_grandpa {
namespace {
namespace fs = std::filesystem;

SigningKey key(uint8_t i) {
  vesk_sqisign::ed25519::Seed s{};
  s.fill(uint8_t(0x40 + i));
  return vesk_sqisign::ed25519::keypair_from_seed(s);
}
// Keeps the low byte of n alone, so hashes are distinct for n below 256. The fixed second byte
// leaves room for a sibling hash that differs there.
Hash H(uint32_t n) {
  Hash h{};
  h[0] = uint8_t(n);
  h[1] = 0x3C;
  return h;
}

// One restart case: whether the guard holds a precommit for its newest round, and the round and
// first log line that must follow.
struct Resume {
  bool precommitted_newest;
  uint64_t want_round;
  std::string want_line;
};

TEST(Runner, ResumesAboveTheGuardsNewestRoundAndReannounces) {
  // With both votes of round 12 signed, the voter goes on to 13. With the prevote alone it enters
  // 12 again, where its precommit is still open. The log names the round below the one entered.
  for (const Resume& c : {Resume{true, 13, "🏁 grandpa: voter starting above round 12 (0 of its votes, guard newest 12) from finalized H=0 (n=2, gossip 250 ms)"},
                          Resume{false, 12, "🏁 grandpa: voter starting above round 11 (0 of its votes, guard newest 12) from finalized H=0 (n=2, gossip 250 ms)"}}) {
    char tmpl[] = "/tmp/grandpa-runner-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    test::VirtualScheduler sched;
    std::vector<std::pair<VoterId, uint64_t>> e{{key(1).public_key, 1}, {key(2).public_key, 1}};
    auto set = std::make_shared<vesk_grandpa::VoterSet>(*vesk_grandpa::VoterSet::make(e));
    // Declared before the transport, whose publish callback writes into it by reference.
    std::vector<std::string> published;
    auto transport = gossip::GossipTransport::create(
        1, [&](std::vector<uint8_t> b) { published.emplace_back(b.begin(), b.end()); }, {set, {}}, sched);
    // False here because the fresh directory holds no round file yet.
    EXPECT_FALSE(transport->use_round_file(dir / "grandpa-round.json"));
    auto guard = std::make_shared<GuardBox>();
    guard->guard = SignerGuard::load(dir / "grandpa-guard.json", 1, dir / "grandpa-round.json");
    for (uint64_t r : {10, 11, 12}) {
      (void)guard->guard.decide(r, {Kind::Prevote, H(1), 1});
      if (r < 12 || c.precommitted_newest) (void)guard->guard.decide(r, {Kind::Precommit, H(1), 1});
    }
    auto tree = std::make_shared<SharedTree>();
    tree->tree = SpineTree::with_root(H(0), 0);
    tree->tree.insert_or_park(H(1), H(0), 1);
    auto env = std::make_shared<OrmekEnv>(
        OrmekEnv::Params{key(1), {}, 1, {H(0), 0}, tree, transport, guard, std::chrono::milliseconds(250), &sched});
    std::vector<std::string> lines;
    auto runner = Runner::create(env, *set, sched, [&](const std::string& l) { lines.push_back(l); });
    runner->start();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.want_line);
    // Two votes from round 11 plus two or one from round 12 give 4 or 3; the votes of round 10 are
    // not announced again.
    const size_t announced = c.precommitted_newest ? 4 : 3;  // rounds 11 and 12
    EXPECT_EQ(lines[1], "🏁 grandpa: re-announced " + std::to_string(announced) +
                            " vote(s) this validator signed before the restart");
    EXPECT_EQ(runner->voter()->current_round(), c.want_round);
    // A lower bound, since the started voter may publish messages of its own besides the
    // re-announced votes.
    EXPECT_GE(published.size(), announced);
    runner->stop();
    fs::remove_all(dir);
  }
}

// A voter restarted rounds behind learns a higher final block from a commit first, which
// prunes a side block; the others' catch-up then names that block (an equivocator's second
// precommit). The catch-up waits until the node offers the block again from its store (as
// the needed-blocks hook asks), and then the voter jumps to the round after it.
TEST(Runner, CatchUpNamingAPrunedSideBlockWaitsForItThenMovesTheVoterOn) {
  char tmpl[] = "/tmp/grandpa-runner-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  test::VirtualScheduler sched;
  std::vector<std::pair<VoterId, uint64_t>> e;
  for (uint8_t i = 1; i <= 4; ++i) e.push_back({key(i).public_key, 1});
  auto set = std::make_shared<vesk_grandpa::VoterSet>(*vesk_grandpa::VoterSet::make(e));
  auto transport = gossip::GossipTransport::create(1, [](std::vector<uint8_t>) {}, {set, {}}, sched);
  auto guard = std::make_shared<GuardBox>();
  guard->guard = SignerGuard::load(dir / "grandpa-guard.json", 1, dir / "grandpa-round.json");
  (void)guard->guard.decide(4, {Kind::Prevote, H(16), 16});
  (void)guard->guard.decide(4, {Kind::Precommit, H(16), 16});
  (void)guard->guard.decide(5, {Kind::Prevote, H(18), 18});  // killed before its precommit
  // Same first byte as H(22) but another second byte, which makes it a distinct block at the same
  // height.
  Hash side = H(22);
  side[1] = 0x5D;
  auto tree = std::make_shared<SharedTree>();
  tree->tree = SpineTree::with_root(H(16), 16);
  for (uint32_t n = 17; n <= 30; ++n) tree->tree.insert_or_park(H(n), H(n - 1), n);
  tree->tree.insert_or_park(side, H(21), 22);
  auto env = std::make_shared<OrmekEnv>(
      OrmekEnv::Params{key(1), {}, 1, {H(16), 16}, tree, transport, guard, std::chrono::milliseconds(250), &sched});
  std::vector<Hash> asked;
  env->set_needed_blocks([&](std::vector<Hash> v) { asked.insert(asked.end(), v.begin(), v.end()); });
  auto runner = Runner::create(env, *set, sched);
  runner->start();
  // Round 5 has a prevote but no precommit in the guard, so the voter re-enters it instead of
  // starting at 6.
  ASSERT_EQ(runner->voter()->current_round(), 5u);

  env->block_finalized({H(24), 24}, 8);  // from a commit: the side branch at 22 goes
  {
    // The runner is live now, so the test takes the tree's mutex for each access.
    std::lock_guard lk(tree->mu);
    ASSERT_FALSE(tree->tree.contains(side));
  }
  std::vector<SignedMessage> votes;
  // Voters 2 to 4 carry weight 3 of 4, enough to complete round 7 without this node's own vote.
  for (uint8_t i = 2; i <= 4; ++i) {
    votes.push_back(sign(key(i), {}, 1, 7, Message{Kind::Prevote, H(24), 24}));
    votes.push_back(sign(key(i), {}, 1, 7, Message{Kind::Precommit, H(24), 24}));
  }
  // Voter 4 already precommitted to H(24) above, so this second precommit is the equivocation that
  // names the pruned block.
  votes.push_back(sign(key(4), {}, 1, 7, Message{Kind::Precommit, side, 22}));
  transport->on_wire(transport->catch_up_wire(7, H(20), 20, votes));
  sched.run_for(std::chrono::seconds(1));
  EXPECT_EQ(runner->voter()->current_round(), 5u) << "a catch-up naming an unknown block waits";
  EXPECT_NE(std::find(asked.begin(), asked.end(), side), asked.end());

  {
    std::lock_guard lk(tree->mu);  // the node offers the block from its store
    ASSERT_TRUE(tree->tree.insert_or_park(side, H(21), 22));
  }
  sched.run_for(std::chrono::seconds(1));
  // The catch-up was sent once, before the block came back, so the jump from 5 to 8 shows it was
  // kept and retried.
  EXPECT_EQ(runner->voter()->current_round(), 8u);
  runner->stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ormek_grandpa
