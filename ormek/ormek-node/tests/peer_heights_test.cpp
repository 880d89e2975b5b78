// Peer heights: the node's own announcement, the agreement flags of a peer's view, the
// height-only payloads, and the arms' range intake at position 10.
#include <gtest/gtest.h>

#include "ormek_node/arms/peer_heights.hpp"
#include "ormek_relays/range_tasks.hpp"
#include "swarm_support.hpp"

namespace ormek_node::runtime_testing {
namespace {

namespace ph = peer_heights;
using Clock = std::chrono::steady_clock;

vesk_core::Bytes text(const std::string& s) { return vesk_core::Bytes(s.begin(), s.end()); }
std::string as_text(const vesk_core::Bytes& b) { return std::string(b.begin(), b.end()); }

// A tip holding genesis and heights 1..4.
ormek_pipeline::block::ChainTip four_high() {
  ormek_pipeline::block::ChainTip t = SwarmHarness::chain().tip;
  for (const auto& b : SwarmHarness::blocks())
    if (!t.apply_with_schedule(b, ormek_state::MASTER_WALLET_ROTATIONS, SwarmHarness::chain().gate).ok()) std::abort();
  return t;
}

TEST(PeerHeights, OwnHeartbeat) {
  ormek_pipeline::block::ChainTip empty;
  auto hb = ph::own_heartbeat("n1", 3, true, empty, 77);
  EXPECT_EQ(hb.height, 0u);
  EXPECT_FALSE(hb.tip_hash || hb.wallet_state_root || hb.finalized);
  EXPECT_EQ(as_text(hb.encode()),
            R"({"height":0,"network":"ormek-g3","node":"n1","peers":3,"started":true,"ts":77})");
  const auto t = four_high();
  hb = ph::own_heartbeat("n1", 0, false, t, 5);
  EXPECT_EQ(hb.height, 5u);
  EXPECT_EQ(hb.tip_hash, t.tip_hash);
  EXPECT_EQ(hb.wallet_state_root, t.blocks.back().header.wallet_state_root);
}

TEST(PeerHeights, AgreementFlags) {
  const auto t = four_high();  // next height 5, window 0..4
  vesk_core::Hash32 other{};
  other.fill(0x42);
  enum Given { Ours, Other, None };
  struct Case {
    const char* name;
    uint64_t height;
    Given tip, root;
    std::optional<bool> want_tip, want_root;
  } cases[] = {
      {"height 0", 0, Ours, Ours, std::nullopt, std::nullopt},
      {"one ahead, same previous block", 5, Ours, Ours, true, true},
      {"same height, other tip", 4, Other, Ours, false, true},
      {"no tip hash announced", 4, None, Other, std::nullopt, false},
      {"far ahead, beyond our window", 9000, Ours, Ours, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ormek_chain_log::block::Block* prev = c.height ? t.at(c.height - 1) : nullptr;
    auto pick = [&](Given g, bool hash) -> std::optional<vesk_core::Hash32> {
      if (g == None) return std::nullopt;
      if (g == Other || !prev) return other;
      return hash ? prev->hash() : prev->header.wallet_state_root;
    };
    ormek_net::Heartbeat hb;
    hb.height = c.height;
    hb.tip_hash = pick(c.tip, true);
    hb.wallet_state_root = pick(c.root, false);
    const auto a = ph::agreement(hb, t);
    EXPECT_EQ(a.tip, c.want_tip);
    EXPECT_EQ(a.state_root, c.want_root);
  }
}

TEST(PeerHeights, PayloadForms) {
  // A whole record naming a node of `n` bytes.
  auto named = [](size_t n) {
    return R"({"node":")" + std::string(n, 'n') + R"(","network":"ormek-g3","peers":1,"started":true,"height":9,"ts":5})";
  };
  struct Case {
    std::string payload;
    bool full;
    uint64_t height;
  } cases[] = {
      {R"({"height":12})", false, 12},
      {R"({"node":"a","network":"ormek-g3","peers":1,"started":true,"height":9,"ts":5})", true, 9},
      {named(ph::kMaxNodeText), true, 9},
      {named(ph::kMaxNodeText + 1), false, 9},  // no view, the height still told
      {R"({"node":"a","network":"ormek-g3","peers":1,"started":"yes","height":9,"ts":5})", false, 9},
      {R"({"height":-1})", false, 0},
      {R"({"height":1.5})", false, 0},
      {R"([12])", false, 0},
      {"not json", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 80));
    EXPECT_EQ(ph::decode_full(text(c.payload)).has_value(), c.full);
    EXPECT_EQ(ph::announced_height(text(c.payload)), c.height);
  }
}

std::string full_hb(uint64_t height) {
  ormek_net::Heartbeat hb;
  hb.node = "peer";
  hb.network = "ormek-g3";
  hb.height = height;
  return as_text(hb.encode());
}

TEST(PeerHeights, ArmsRecordViewsAndTheNetworkHeight) {
  struct Case {
    const char* name;
    std::string payload;
    bool halted;
    bool view;
    uint64_t highest;  // once a second peer announces the same
  } cases[] = {
      {"full heartbeat", full_hb(40), false, true, 40},
      {"height only", R"({"height":12})", false, false, 12},
      {"halted: view kept, height not raised", full_hb(40), true, true, 0},
      {"height 0", full_hb(0), false, true, 0},
      {"garbage", "{", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwarmHarness h;
    h.st.halted = c.halted;
    h.gossip(arms::kPeerHeightsTopic, text(c.payload), 3);
    h.heartbeat();
    const auto views = h.swarm->summary().mesh.peer_views;
    EXPECT_EQ(views.count(test_peer(3).to_base58()), c.view ? 1u : 0u);
    EXPECT_EQ(h.arms->gossip().highest_seen, 0u);  // one peer's word alone
    h.gossip(arms::kPeerHeightsTopic, text(c.payload), 4);
    h.heartbeat();
    EXPECT_EQ(h.arms->gossip().highest_seen, c.highest);
    EXPECT_EQ(h.err.count("\u21ea"), 0u);  // no peers: no request, no request line
  }
}

// Unsigned heights raise the sync target only as far as two distinct peers announce: a
// peer announcing 2^64 - 1, however often, moves it nowhere; a peer's newer word
// replaces its older one, and a peer that leaves is forgotten.
TEST(PeerHeights, SyncTargetNeedsTwoPeersWord) {
  const uint64_t junk = UINT64_MAX;
  struct Step {
    uint8_t peer;
    uint64_t height;
    uint64_t want;
  };
  const std::vector<Step> steps = {
      {9, junk, 0}, {9, junk, 0}, {3, 40, 40}, {4, 50, 50}, {9, 10, 50}, {4, 30, 50},
  };
  SwarmHarness h;
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "peer " << int(s.peer) << " at " << s.height);
    h.gossip(arms::kPeerHeightsTopic, text(full_hb(s.height)), s.peer);
    h.heartbeat();
    EXPECT_EQ(h.arms->gossip().highest_seen, s.want);
  }
  ph::HeightClaims claims;
  claims.note("junk", junk);
  EXPECT_EQ(claims.corroborated(), 0u);
  claims.note("a", 7);
  EXPECT_EQ(claims.corroborated(), 7u);
  claims.note("b", junk);
  EXPECT_EQ(claims.corroborated(), junk);  // two peers' word
  claims.forget("b");
  claims.note("a", 5);
  EXPECT_EQ(claims.corroborated(), 5u);
  for (size_t i = 0; i < ph::HeightClaims::kMaxClaimants + 10; ++i) claims.note("p" + std::to_string(i), 1);
  EXPECT_EQ(claims.claimants(), ph::HeightClaims::kMaxClaimants);
}

// A height claim belongs to the connection its heartbeat came through: one connection
// relaying heartbeats of many freshly minted authors is one claimant, and cannot
// corroborate a height on its own; a second connection's word does.
TEST(PeerHeights, OneConnectionMintingAuthorsIsOneClaimant) {
  const uint64_t junk = UINT64_MAX;
  SwarmHarness h;
  for (size_t i = 0; i < 50; ++i)
    ASSERT_TRUE(h.push(net::app::GossipMessage{std::string(arms::kPeerHeightsTopic), text(full_hb(junk)), {},
                                               vesk_p2p::PeerId::random(), test_peer(9)}));
  h.heartbeat();
  EXPECT_EQ(h.arms->gossip().highest_seen, 0u);
  // An honest author's heartbeat relayed by the same connection is still that one's word.
  ASSERT_TRUE(h.push(net::app::GossipMessage{std::string(arms::kPeerHeightsTopic), text(full_hb(40)), {}, test_peer(3),
                                             test_peer(9)}));
  h.heartbeat();
  EXPECT_EQ(h.arms->gossip().highest_seen, 0u);
  // Another connection's word corroborates what both claim.
  ASSERT_TRUE(h.push(net::app::GossipMessage{std::string(arms::kPeerHeightsTopic), text(full_hb(40)), {}, test_peer(3),
                                             test_peer(4)}));
  h.heartbeat();
  EXPECT_EQ(h.arms->gossip().highest_seen, 40u);
}

// Views relayed for other authors are kept for a bounded set of them (an author key is
// free to mint); a full table refuses new authors' views but still takes a connected
// peer's own, and a view's node name is bounded.
TEST(PeerHeights, RelayedViewsAreKeptForABoundedSetOfAuthors) {
  SwarmHarness h;
  const size_t sent = arms::kMaxRelayedViewAuthors + 100;
  for (size_t i = 0; i < sent; i += arms::kHeartbeatEventCap) {
    for (size_t k = i; k < std::min(sent, i + arms::kHeartbeatEventCap); ++k)
      ASSERT_TRUE(h.push(net::app::GossipMessage{std::string(arms::kPeerHeightsTopic), text(full_hb(7)), {},
                                                 vesk_p2p::PeerId::random(), test_peer(9)}));
    h.heartbeat();
  }
  EXPECT_EQ(h.arms->router().counters().handled, sent);
  EXPECT_EQ(h.arms->catch_up().relayed_view_authors(), arms::kMaxRelayedViewAuthors);
  EXPECT_EQ(h.swarm->summary().mesh.peer_views.size(), arms::kMaxRelayedViewAuthors);
  // A connected peer speaking for itself is still heard; a node name past the bound is not kept.
  ormek_net::Heartbeat own;
  own.node = "peer four";
  own.network = "ormek-g3";
  own.height = 7;
  ASSERT_TRUE(h.push(net::app::GossipMessage{std::string(arms::kPeerHeightsTopic), own.encode(), {}, test_peer(4),
                                             test_peer(4)}));
  own.node.assign(ph::kMaxNodeText + 1, 'x');
  ASSERT_TRUE(h.push(net::app::GossipMessage{std::string(arms::kPeerHeightsTopic), own.encode(), {}, test_peer(5),
                                             test_peer(5)}));
  h.heartbeat();
  const auto views = h.swarm->summary().mesh.peer_views;
  EXPECT_EQ(views.size(), arms::kMaxRelayedViewAuthors + 1);
  ASSERT_EQ(views.count(test_peer(4).to_base58()), 1u);
  EXPECT_EQ(views.at(test_peer(4).to_base58()).node, "peer four");
  EXPECT_EQ(views.count(test_peer(5).to_base58()), 0u);
}

// The producer's sync gate reads the network's height by the same word: a lone
// connection's claim while it is the only one, then what two connections claim, so one
// peer announcing 2^64 - 1 beside honest ones holds nobody back.
TEST(PeerHeights, TheProducersNetworkHeightIsWhatTwoConnectionsClaim) {
  SwarmHarness h;
  EXPECT_EQ(h.arms->catch_up().claimed_height(), std::nullopt);
  const struct {
    uint8_t via;
    uint64_t height;
    uint64_t want;
  } steps[] = {{9, UINT64_MAX, UINT64_MAX}, {3, 40, 40}, {4, 42, 42}, {4, 38, 40}};
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "via " << int(s.via) << " at " << s.height);
    ASSERT_TRUE(h.push(net::app::GossipMessage{std::string(arms::kPeerHeightsTopic), text(full_hb(s.height)), {},
                                               vesk_p2p::PeerId::random(), test_peer(s.via)}));
    h.heartbeat();
    EXPECT_EQ(h.arms->catch_up().claimed_height(), s.want);
  }
}

TEST(PeerHeights, AnnouncesEveryFiveSeconds) {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(2);
  SwarmHarness h(false, nullptr, [&](arms::NodeArmsInputs& in) { in.now = [&] { return now; }; });
  h.heartbeat();
  EXPECT_EQ(h.arms->router().counters().announced, 0u);
  now += std::chrono::milliseconds(4999);
  h.heartbeat();
  EXPECT_EQ(h.arms->router().counters().announced, 0u);
  now += std::chrono::milliseconds(1);
  // The line names the loop's longest turn since the line before, and takes it.
  h.st.turn_gap.note(std::chrono::microseconds(12'340), std::chrono::microseconds(1'000));
  h.st.turn_gap.note(std::chrono::microseconds(3'000), std::chrono::microseconds(2'960));
  h.heartbeat();
  EXPECT_EQ(h.arms->router().counters().announced, 1u);
  // The unstarted swarm refuses the publish; the heartbeat goes on.
  EXPECT_EQ(h.err.count("\u26a0 publish peer-heights failed: "), 1u);
  EXPECT_EQ(h.err.count("\u26a1 heartbeat \u2014 peers=0 started=false\n"), 1u) << h.err.text();
  EXPECT_EQ(h.err.count("\u23f1 main loop: longest turn 12.3 ms (3.0 ms on the CPU) since the last heartbeat\n"), 1u)
      << h.err.text();
  EXPECT_EQ(h.st.turn_gap.longest.count(), 0);
  EXPECT_EQ(h.st.turn_gap.longest_cpu.count(), 0);
  const auto local = h.swarm->summary().mesh.local_view;
  ASSERT_TRUE(local);
  EXPECT_EQ(local->height, h.tip.next_height());
  now += std::chrono::seconds(4);
  h.heartbeat();
  EXPECT_EQ(h.arms->router().counters().announced, 1u);
}

// Range answers reach the chain at position 10, in any order, and the channel wakes the
// loop driver when a batch goes in.
TEST(PeerHeights, RangeBatchesApplyAtPositionTen) {
  int wakes = 0;
  SwarmHarness h(true, nullptr, [&](arms::NodeArmsInputs& in) { in.wake = [&] { ++wakes; }; });
  const auto& bs = SwarmHarness::blocks();
  ormek_relays::range_tasks::RangeBatch late{"p", {bs[2], bs[3]}}, early{"p", {bs[0], bs[1]}};
  EXPECT_FALSE(h.arms->try_source(runtime::kRangeBackfill, *h.loop));
  ASSERT_TRUE(h.arms->catch_up().offer_batch(std::move(late)));
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(h.arms->try_source(runtime::kGrandpaNeeded, *h.loop));
  EXPECT_TRUE(h.arms->try_source(runtime::kRangeBackfill, *h.loop));
  EXPECT_EQ(h.tip.next_height(), 1u);  // buffered above the gap
  ASSERT_TRUE(h.arms->catch_up().offer_batch(std::move(early)));
  EXPECT_TRUE(h.arms->try_source(runtime::kRangeBackfill, *h.loop));
  EXPECT_EQ(h.tip.next_height(), 5u);
  EXPECT_EQ(h.arms->gossip().backfilled, 4u);
}

}  // namespace
}  // namespace ormek_node::runtime_testing

namespace ormek_node::runtime_testing {
namespace {

// Backfill requests are answered between heartbeats once the swarm signals; the other
// events drained with them wait for the heartbeat, in order.
TEST(PeerHeights, RequestsServedBeforeTheHeartbeat) {
  int wakes = 0;
  SwarmHarness h(true, nullptr, [&](arms::NodeArmsInputs& in) { in.wake = [&] { ++wakes; }; });
  h.gossip("/other/a", text("first"));
  h.push(net::app::BackfillRequest{text("not a request"), test_peer(4), 9});
  h.gossip("/other/b", text("second"));
  h.serve_pending();  // nothing signalled yet: nothing taken
  EXPECT_EQ(h.queued(), 3u);
  h.swarm->notifier()->notify();
  h.swarm->notifier()->notify();  // one wake until the loop has looked
  EXPECT_EQ(wakes, 1);
  h.serve_pending();
  EXPECT_EQ(h.queued(), 0u);
  EXPECT_EQ(h.arms->router().counters().served_early, 1u);
  EXPECT_EQ(h.err.count("\U0001f4e8"), 0u);
  h.heartbeat();
  const auto out = h.err.text();
  const auto a = out.find("\U0001f4e8 /other/a"), b = out.find("\U0001f4e8 /other/b");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_EQ(h.arms->router().counters().handled, 2u);
}

}  // namespace
}  // namespace ormek_node::runtime_testing
