#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "ormek_grandpa/gossip/transport.hpp"
#include "vesk_core/hex.hpp"
#include "virtual_time.hpp"

namespace ormek_grandpa::gossip {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

SigningKey key(uint8_t i) {
  vesk_sqisign::ed25519::Seed s{};
  s.fill(uint8_t(0x40 + i));
  return vesk_sqisign::ed25519::keypair_from_seed(s);
}
Hash fill(uint8_t b) {
  Hash h{};
  h.fill(b);
  return h;
}

struct TransportFixture : ::testing::Test {
  test::VirtualScheduler clock;
  Hash ctx = fill(0xC7);
  std::shared_ptr<vesk_grandpa::VoterSet> set;
  std::vector<std::string> published;
  std::shared_ptr<GossipTransport> t;
  fs::path dir;

  void SetUp() override {
    std::vector<std::pair<VoterId, uint64_t>> e;
    for (uint8_t i = 0; i < 4; ++i) e.push_back({key(i).public_key, 1});
    set = std::make_shared<vesk_grandpa::VoterSet>(*vesk_grandpa::VoterSet::make(e));
    t = GossipTransport::create(1, [this](std::vector<uint8_t> b) { published.emplace_back(b.begin(), b.end()); },
                                {set, ctx}, clock);
    char tmpl[] = "/tmp/grandpa-transport-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  SignedMessage vote(uint8_t who, uint64_t round, Kind k = Kind::Prevote, uint8_t target = 1) {
    return sign(key(who), ctx, 1, round, Message{k, fill(target), target});
  }
  void wire(uint64_t round, const SignedMessage& m) { t->on_wire(encode_vote(1, round, m)); }
  void wire(const std::string& s) { t->on_wire(vesk_core::as_bytes(s)); }
  void neighbor(std::string_view peer, uint64_t round) {
    t->on_wire(write(Wire{NeighborMsg{1, round, 0}}), peer);
  }
  // The (round, voter) of the votes the last tick sent after its "neighbor".
  std::vector<std::pair<uint64_t, uint8_t>> tick_votes() {
    published.clear();
    t->tick();
    std::vector<std::pair<uint64_t, uint8_t>> out;
    for (size_t i = 1; i < published.size(); ++i) {
      auto w = read(vesk_core::as_bytes(published[i]));
      auto* v = w ? std::get_if<VoteMsg>(&*w) : nullptr;
      if (!v) continue;
      auto p = parts(v->v);
      for (uint8_t k = 0; k < 4; ++k)
        if (p && p->id == key(k).public_key) out.push_back({v->round, k});
    }
    return out;
  }
  static std::vector<SignedMessage> drain(Channel<SignedMessage>::Receiver& rx) {
    std::vector<SignedMessage> out;
    SignedMessage m;
    while (rx.try_take(m) == Channel<SignedMessage>::Receiver::Poll::Item) out.push_back(m);
    return out;
  }
  size_t globals(Channel<GlobalMsg>::Receiver& rx) {
    size_t n = 0;
    GlobalMsg g;
    while (rx.try_take(g) == Channel<GlobalMsg>::Receiver::Poll::Item) ++n;
    return n;
  }
};

TEST_F(TransportFixture, RoundWindowDuplicatesAndEvidence) {
  auto rx20 = t->subscribe_round(20);
  EXPECT_EQ(t->my_round(), 20u);
  wire(12, vote(1, 12));
  wire(11, vote(1, 11));
  wire(84, vote(1, 84));
  wire(85, vote(1, 85));
  EXPECT_EQ(t->round_summary(12).size(), 1u);
  EXPECT_TRUE(t->round_summary(11).empty());
  EXPECT_EQ(t->round_summary(84).size(), 1u);
  EXPECT_TRUE(t->round_summary(85).empty());
  // The same vote twice: once. A second target: kept as evidence. A third: dropped.
  wire(20, vote(2, 20));
  wire(20, vote(2, 20));
  wire(20, vote(2, 20, Kind::Prevote, 2));
  wire(20, vote(2, 20, Kind::Prevote, 3));
  EXPECT_EQ(drain(rx20).size(), 2u);
  // Not a member, a forged signature, another set, phase 3, a short hash: nothing kept.
  wire(20, sign(key(9), ctx, 1, 20, Message{Kind::Prevote, fill(1), 1}));
  auto forged = vote(3, 20);
  forged.signature[5] ^= 1;
  wire(20, forged);
  t->on_wire(encode_vote(2, 20, vote(3, 20)));
  auto v = encode_vote(1, 20, vote(3, 20));
  std::string s(v.begin(), v.end());
  s.replace(s.find("\"phase\":0"), 9, "\"phase\":3");
  wire(s);
  EXPECT_EQ(t->round_summary(20).size(), 2u);
  EXPECT_TRUE(drain(rx20).empty());
}

// Peers' ticks send the same bytes again and again; a repeat is answered without reading it,
// with the same outcome as reading it.
TEST_F(TransportFixture, RepeatedPayloadsActAsTheirFirstCopy) {
  auto rx = t->subscribe_round(39);
  const auto bytes = encode_vote(1, 39, vote(1, 39));
  t->note_completed(40, fill(7), 6, {vote(0, 40)});
  t->on_wire(bytes);
  EXPECT_EQ(published.size(), 1u);  // a catch-up answer for the peer at round 39
  clock.run_for(1200ms);
  t->on_wire(bytes);  // a repeat: not delivered again, but still answered
  EXPECT_EQ(drain(rx).size(), 1u);
  EXPECT_EQ(published.size(), 2u);

  // The same vote written differently is still one message.
  std::string spaced(bytes.begin(), bytes.end());
  spaced.insert(1, " ");
  ASSERT_TRUE(read(vesk_core::as_bytes(spaced)));
  wire(spaced);
  // This node's own vote, coming back from a peer's tick.
  t->broadcast_round(39, vote(0, 39));
  t->on_wire(vesk_core::as_bytes(published.back()));
  EXPECT_EQ(drain(rx).size(), 1u);
  EXPECT_EQ(t->round_summary(39).size(), 2u);

  // Bytes dropped above the window are taken once the window reaches them.
  const auto far = encode_vote(1, 39 + 65, vote(2, 39 + 65));
  t->on_wire(far);
  EXPECT_TRUE(t->round_summary(39 + 65).empty());
  t->subscribe_round(40);
  t->on_wire(far);
  EXPECT_EQ(t->round_summary(39 + 65).size(), 1u);

  // What is remembered goes with its round.
  EXPECT_EQ(t->remembered(), t->buffered());
  t->subscribe_round(39 + 65);
  EXPECT_EQ(t->remembered(), 1u);
  t->on_wire(bytes);  // round 39 is gone: dropped as old
  EXPECT_TRUE(t->round_summary(39).empty());
}

TEST_F(TransportFixture, SubscribeReplaysAndDropsOldRounds) {
  for (uint8_t i = 0; i < 3; ++i) wire(5, vote(i, 5));
  wire(64, vote(0, 64));  // my_round + 64 is still kept
  wire(65, vote(0, 65));  // beyond it: dropped
  auto rx = t->subscribe_round(5);
  auto got = drain(rx);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, key(0).public_key);
  EXPECT_EQ(got[2].id, key(2).public_key);
  t->subscribe_round(10);
  auto rx20 = t->subscribe_round(20);  // removes rounds below 12: round 5's stream ends
  SignedMessage m;
  EXPECT_EQ(rx.try_take(m), Channel<SignedMessage>::Receiver::Poll::Ended);
  EXPECT_EQ(t->round_summary(64).size(), 1u);
  EXPECT_TRUE(t->round_summary(65).empty());
}

TEST_F(TransportFixture, CommitsAndCatchUpsAreBoundedBeforeSignatures) {
  auto g = t->subscribe_global();
  auto commit = [&](std::vector<uint8_t> who, uint64_t round = 3) {
    CommitMsg c{1, round, vesk_core::hex_encode(fill(1)), 1, {}};
    for (uint8_t w : who) {
      auto s = vote(w, round, Kind::Precommit);
      c.pc.push_back(wv(s.message.target_hash, 1, s.id, s.signature));
    }
    return write(Wire{c});
  };
  t->on_wire(commit({0, 1, 2}));
  EXPECT_EQ(globals(g), 1u);
  t->on_wire(commit({}));         // below threshold weight
  t->on_wire(commit({0, 0, 1}));  // two voters only
  t->on_wire(commit({0, 0, 0, 1, 2}));
  t->on_wire(commit({0, 1, 9}));  // a non-member
  EXPECT_EQ(globals(g), 0u);

  t->subscribe_round(4);
  auto catch_up = [&](uint64_t round, bool spoil) {
    CatchUpMsg cu{1, round, vesk_core::hex_encode(fill(1)), 1, {}, {}};
    for (uint8_t w = 0; w < 3; ++w) {
      auto pv = vote(w, round), pc = vote(w, round, Kind::Precommit);
      cu.pv.push_back(wv(pv.message.target_hash, 1, pv.id, pv.signature));
      cu.pc.push_back(wv(pc.message.target_hash, 1, pc.id, pc.signature));
    }
    if (spoil) cu.pc[1].sig.pop_back();
    return write(Wire{cu});
  };
  t->on_wire(catch_up(4, false));  // not above my_round
  t->on_wire(catch_up(5, true));   // one undecodable vote
  EXPECT_EQ(globals(g), 0u);
  t->on_wire(catch_up(5, false));
  EXPECT_EQ(globals(g), 1u);
}

TEST_F(TransportFixture, CatchUpAnswersAtMostOncePerSecond) {
  wire("{\"grandpa\":\"neighbor\",\"set\":1,\"round\":39,\"at\":0}");
  EXPECT_TRUE(published.empty());  // nothing completed yet
  std::vector<SignedMessage> votes{vote(0, 40), vote(1, 40, Kind::Precommit), vote(2, 40, Kind::PrimaryPropose)};
  t->note_completed(40, fill(7), 6, votes);
  const std::string nb39 = "{\"grandpa\":\"neighbor\",\"set\":1,\"round\":39,\"at\":0}";
  wire(nb39);
  ASSERT_EQ(published.size(), 1u);
  auto w = read(vesk_core::as_bytes(published[0]));
  auto& cu = std::get<CatchUpMsg>(*w);
  EXPECT_EQ(cu.round, 40u);
  EXPECT_EQ(cu.pv.size(), 1u);
  EXPECT_EQ(cu.pc.size(), 1u);  // the primary proposal is left out
  clock.run_for(500ms);
  wire(nb39);
  EXPECT_EQ(published.size(), 1u);
  clock.run_for(700ms);
  wire(nb39);
  EXPECT_EQ(published.size(), 2u);
  clock.run_for(2s);
  wire("{\"grandpa\":\"neighbor\",\"set\":1,\"round\":40,\"at\":0}");
  wire("{\"grandpa\":\"neighbor\",\"set\":2,\"round\":1,\"at\":0}");
  EXPECT_EQ(published.size(), 2u);
}

TEST_F(TransportFixture, TickSendsNeighborThenVotesFromThePreviousRound) {
  for (uint64_t r : {5, 6, 7, 9}) wire(r, vote(0, r));
  t->subscribe_round(7);
  neighbor("behind", 5);
  published.clear();
  t->tick();
  ASSERT_EQ(published.size(), 4u);
  EXPECT_EQ(published[0], "{\"grandpa\":\"neighbor\",\"set\":1,\"round\":7,\"at\":" + std::to_string(clock.wall_ms()) + "}");
  EXPECT_EQ(read(vesk_core::as_bytes(published[1]))->round(), 6u);
  EXPECT_EQ(read(vesk_core::as_bytes(published[3]))->round(), 9u);
}

// The tick sends a held vote only to peers that may lack it: in its round or behind, and
// neither the vote's sender nor sent it lately.
TEST_F(TransportFixture, TickResendsOnlyWhatATrackedPeerLacks) {
  using V = std::vector<std::pair<uint64_t, uint8_t>>;
  t->subscribe_round(7);
  for (uint64_t r : {6, 7, 9}) wire(r, vote(0, r));
  EXPECT_EQ(tick_votes(), V{});  // nobody is known to need anything
  neighbor("A", 6);
  EXPECT_EQ(tick_votes(), (V{{6, 0}, {7, 0}, {9, 0}}));
  EXPECT_EQ(tick_votes(), V{});  // sent once: held since
  // A vote that came from A, and one of this node's own: nothing to send again.
  t->on_wire(encode_vote(1, 7, vote(1, 7)), "A");
  t->broadcast_round(7, vote(2, 7));
  EXPECT_EQ(tick_votes(), V{});
  // A peer ahead of a round does not need it; one behind gets all it lacks.
  neighbor("B", 8);
  neighbor("C", 2);
  EXPECT_EQ(tick_votes(), (V{{6, 0}, {7, 0}, {7, 1}, {7, 2}, {9, 0}}));
  neighbor("B", 8);
  EXPECT_EQ(tick_votes(), V{});
  // A restarted peer (its round went back) holds nothing it was sent before.
  neighbor("A", 0);
  EXPECT_EQ(tick_votes(), (V{{6, 0}, {7, 0}, {7, 1}, {7, 2}, {9, 0}}));
  // A peer silent for a while is forgotten; heard again, it gets what it lacks.
  for (uint64_t i = 0; i <= GossipTransport::kPeerTicks; ++i) (void)tick_votes();
  EXPECT_EQ(t->peers(), 0u);
  neighbor("B", 9);
  EXPECT_EQ(tick_votes(), (V{{9, 0}}));
  // Still in that round kResendTicks ticks later (it lost them, or restarted without its
  // round going back): sent again.
  for (uint64_t i = 1; i < GossipTransport::kResendTicks; ++i) EXPECT_EQ(tick_votes(), V{});
  EXPECT_EQ(tick_votes(), (V{{9, 0}}));
}

// Gossip carries a vote to every peer on the topic alike: one that came in while peers
// were in its round goes out again only to a peer still there kResendTicks ticks on (one
// that missed it), not to every peer on the next tick.
TEST_F(TransportFixture, TickLeavesVotesGossipBroughtUntilAPeerStaysBehind) {
  using V = std::vector<std::pair<uint64_t, uint8_t>>;
  t->subscribe_round(7);
  for (const char* p : {"A", "B", "C"}) neighbor(p, 7);
  t->on_wire(encode_vote(1, 7, vote(1, 7)), "A");
  t->on_wire(encode_vote(1, 7, vote(2, 7, Kind::Precommit)), "B");
  wire(7, vote(3, 7));  // no sender known
  for (uint64_t i = 1; i < GossipTransport::kResendTicks; ++i) EXPECT_EQ(tick_votes(), V{});
  neighbor("A", 8);
  neighbor("B", 8);
  EXPECT_EQ(tick_votes(), (V{{7, 1}, {7, 2}, {7, 3}}));  // C stayed in round 7
  EXPECT_EQ(tick_votes(), V{});
  // Every peer moved on in time: nothing is sent again.
  t->subscribe_round(8);
  t->on_wire(encode_vote(1, 8, vote(1, 8)), "A");
  neighbor("C", 8);
  for (uint64_t i = 0; i < 2; ++i) EXPECT_EQ(tick_votes(), V{});
  for (const char* p : {"A", "B", "C"}) neighbor(p, 9);
  for (uint64_t i = 0; i < GossipTransport::kResendTicks; ++i) EXPECT_EQ(tick_votes(), V{});
}

// Every payload taken in and every one published is counted under its kind; votes the
// tick sends again under "resent" only.
TEST_F(TransportFixture, TrafficIsCountedByKind) {
  t->subscribe_round(7);
  const auto pv = encode_vote(1, 7, vote(1, 7)), pc = encode_vote(1, 7, vote(1, 7, Kind::Precommit));
  t->on_wire(pv, "A");
  t->on_wire(pv, "B");  // the same bytes again: counted, not read again
  t->on_wire(pc, "A");
  t->broadcast_round(7, vote(0, 7, Kind::Precommit));
  neighbor("C", 6);  // heard after all three: it holds none
  published.clear();
  t->tick();  // its neighbor, and the three votes C lacks sent again
  ASSERT_EQ(published.size(), 4u);
  const Traffic tr = t->traffic();
  auto n = [](const std::array<TrafficCount, Traffic::kKinds>& a, Traffic::Kind k) { return a[k].messages; };
  EXPECT_EQ(n(tr.in, Traffic::Prevote), 2u);
  EXPECT_EQ(tr.in[Traffic::Prevote].bytes, 2 * pv.size());
  EXPECT_EQ(n(tr.in, Traffic::Precommit), 1u);
  EXPECT_EQ(tr.in[Traffic::Precommit].bytes, pc.size());
  EXPECT_EQ(n(tr.in, Traffic::Neighbor), 1u);
  EXPECT_EQ(n(tr.out, Traffic::Precommit), 1u);
  EXPECT_EQ(n(tr.out, Traffic::Neighbor), 1u);
  EXPECT_EQ(tr.out[Traffic::Neighbor].bytes, published[0].size());
  EXPECT_EQ(n(tr.out, Traffic::Resent), 3u);
  EXPECT_EQ(n(tr.out, Traffic::Prevote), 0u);
  EXPECT_EQ(n(tr.in, Traffic::Commit) + n(tr.out, Traffic::Commit) + n(tr.in, Traffic::CatchUp), 0u);
}

// What is kept per peer is bounded by the peers table and each round's buffer, whatever
// is flooded at it.
TEST_F(TransportFixture, PeerMarksStayBounded) {
  t->subscribe_round(1);
  for (int i = 0; i < 1000; ++i) neighbor("peer" + std::to_string(i), 0);
  EXPECT_EQ(t->peers(), GossipTransport::kMaxPeers);
  for (uint8_t target = 0; target < 200; ++target) t->on_wire(encode_vote(1, 1, vote(1, 1, Kind::Prevote, target)), "peer999");
  for (uint64_t r = 0; r < 2000; ++r) t->on_wire(encode_vote(1, r, vote(0, r)), "peer998");
  (void)tick_votes();
  EXPECT_LE(t->buffered(), size_t(65 + 2 + 2));
  EXPECT_LE(t->known_marks(), t->peers() * t->buffered());
  EXPECT_EQ(t->peers(), GossipTransport::kMaxPeers);
}

TEST_F(TransportFixture, RoundFile) {
  const fs::path file = dir / "grandpa-round.json";
  EXPECT_FALSE(t->use_round_file(file));
  std::vector<SignedMessage> votes{vote(0, 12), vote(1, 12, Kind::Precommit), vote(2, 12, Kind::PrimaryPropose)};
  t->note_completed(12, fill(7), 6, votes);
  std::ifstream f(file);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  auto expect = t->catch_up_wire(12, fill(7), 6, votes);
  EXPECT_EQ(text, std::string(expect.begin(), expect.end()));
  t->note_completed(10, fill(8), 6, votes);  // older: nothing changes
  EXPECT_EQ(t->completed_round(), 12u);

  // A fresh transport adopts it: prevotes, then precommits.
  auto t2 = GossipTransport::create(1, [](std::vector<uint8_t>) {}, {set, ctx}, clock);
  EXPECT_EQ(t2->use_round_file(file), 12u);
  EXPECT_EQ(t2->completed()->votes.size(), 2u);
  // Another set's transport ignores it, yet writes its next round there.
  auto t3 = GossipTransport::create(2, [](std::vector<uint8_t>) {}, {set, ctx}, clock);
  EXPECT_FALSE(t3->use_round_file(file));
  // One vote with a bad signature voids the whole file.
  std::string spoiled = text;
  spoiled[spoiled.find("\"sig\":\"") + 8] ^= 1;
  std::ofstream(dir / "bad.json") << spoiled;
  auto t4 = GossipTransport::create(1, [](std::vector<uint8_t>) {}, {set, ctx}, clock);
  EXPECT_FALSE(t4->use_round_file(dir / "bad.json"));
  // A round file older than what is known: kept, and its round returned.
  auto t5 = GossipTransport::create(1, [](std::vector<uint8_t>) {}, {set, ctx}, clock);
  t5->note_completed(31, fill(7), 6, {});
  EXPECT_EQ(t5->use_round_file(file), 12u);
  EXPECT_EQ(t5->completed_round(), 31u);
}

TEST_F(TransportFixture, FloodStaysBounded) {
  t->subscribe_round(1);
  // A member floods far rounds and many targets; junk and non-members too.
  for (uint64_t r = 0; r < 2000; ++r) wire(r, vote(0, r));
  for (uint8_t target = 0; target < 200; ++target) wire(1, vote(1, 1, Kind::Prevote, target));
  for (int i = 0; i < 1000; ++i) wire("{\"grandpa\":\"vote\",\"junk\":" + std::to_string(i) + "}");
  EXPECT_LE(t->buffered(), size_t(65 + 2 + 2));
  EXPECT_LE(t->remembered(), t->buffered());
  // A commit of 100,000 precommits is dropped before any signature is looked at.
  auto g = t->subscribe_global();
  CommitMsg big{1, 3, vesk_core::hex_encode(fill(1)), 1, {}};
  auto s = vote(0, 3, Kind::Precommit);
  big.pc.assign(100000, wv(s.message.target_hash, 1, s.id, s.signature));
  t->on_wire(write(Wire{big}));
  EXPECT_EQ(globals(g), 0u);
}

// Commits pass on before their signatures are checked, on the voter's thread, which a
// flood of forged ones outruns: while it is behind, the newest wait and no more.
TEST_F(TransportFixture, CommitsWaitingForTheVoterStayBounded) {
  auto g = t->subscribe_global();
  CommitMsg c{1, 0, vesk_core::hex_encode(fill(1)), 1, {}};
  for (uint8_t w = 0; w < 3; ++w) {
    auto s = vote(w, 3, Kind::Precommit);
    c.pc.push_back(wv(s.message.target_hash, 1, s.id, s.signature));
  }
  const size_t n = GossipTransport::kMaxGlobalQueued + 50;
  for (size_t r = 0; r < n; ++r) {
    c.round = r;
    t->on_wire(write(Wire{c}));
  }
  EXPECT_EQ(g.dropped(), 50u);
  std::vector<uint64_t> rounds;
  GlobalMsg m;
  while (g.try_take(m) == Channel<GlobalMsg>::Receiver::Poll::Item) rounds.push_back(std::get<GlobalCommit>(m).round);
  ASSERT_EQ(rounds.size(), GossipTransport::kMaxGlobalQueued);
  EXPECT_EQ(rounds.front(), 50u);
  EXPECT_EQ(rounds.back(), n - 1);
}

// The node leaves its voter and tick threads running until the process ends, so the clock
// they read must still answer while static objects are torn down at exit (a destroyed one
// made a clean SIGINT stop end in a failed virtual call).
TEST(SystemTime, StillAnswersWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> reading{false};
        std::thread([&reading] {
          (void)system_time().wall_ms();
          reading = true;
          for (;;) (void)system_time().now();
        }).detach();
        while (!reading) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ormek_grandpa::gossip
