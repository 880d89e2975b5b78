// The swarm manager over a scripted backend: batching, outbound operations, event
// handling (counters, teardowns, log lines) and the bootstrap re-dial on a fake clock.
#include <gtest/gtest.h>

#include "fake_backend.hpp"
#include "test_support.hpp"
#include "vesk_p2p/network/config.hpp"
#include "vesk_p2p/network/swarm.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"

namespace vesk_p2p::network {
namespace {
using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::FakeLog;
using testing::test_peer;

// Holds a manager wired to a scripted backend and two hand-driven clocks. The backend is handed
// over to the manager, so `log`, shared with it, is the test's way to see what was published,
// dialled or disconnected. The clock lambdas capture `this`, so a Rig must stay where it was
// built.
struct Rig {
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  uint64_t wall = 1'700'000'000'000;
  // Declared after `now` and `wall`, so it is destroyed before the two values its clocks read.
  std::unique_ptr<VeskSwarmManager> m;
  std::shared_ptr<EventList> events;

  explicit Rig(std::vector<std::string> bootstrap = {}, BatchSettings batch = {}, bool entangle = true) {
    SwarmSettings s;
    s.node_id = "t";
    for (auto& b : bootstrap) s.bootstrap.push_back(Multiaddr::parse(b).value());
    // Publishing to a topic outside this list is refused, as Refusals checks with "/zzz".
    s.topics = {"/a", "/b", kComboAffinityTopic};
    s.batch = batch;
    s.entanglement.enabled = entangle;
    s.listen = Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value();
    SwarmClock clock;
    clock.mono = [this] { return now; };
    clock.wall_ms = [this] { return wall; };
    auto c = VeskSwarmManager::with_backend(std::move(s), std::make_unique<FakeBackend>(log), test_peer(0xEE), clock);
    m = std::move(c.value().manager);
    events = c.value().app_events;
    // Without this, publish and entangled_publish answer "Swarm not started".
    m->set_started();
  }
  // Calls the handler directly, with no task or polling between, so counters, log lines and app
  // events can be checked as soon as it returns.
  void ev(Event e) { m->handle_swarm_event(std::move(e)); }
  void connect(const PeerId& p, const std::string& addr = "/ip4/10.0.0.9/tcp/9003", uint32_t n = 1) {
    ev(event::ConnectionEstablished{p, n, Multiaddr::parse(addr).value(), true, n});
  }
  // `remaining` decides the outcome: the peer's record stays while it is above 0 and goes at 0.
  void close(const PeerId& p, uint32_t remaining) { ev(event::ConnectionClosed{p, 1, remaining, "reset"}); }
};

TEST(SwarmPublish, SixtyFourBurstFlushesInOrder) {
  Rig r;
  // The payload is the message's index, so the loop at the end checks the order as well as the
  // count. 63 messages stay queued; the 64th flushes the batch from inside its own publish call.
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(r.m->publish("/a", {uint8_t(i)}));
  EXPECT_TRUE(r.log->published.empty());
  ASSERT_TRUE(r.m->publish("/a", {63}));
  ASSERT_EQ(r.log->published.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(r.log->published[i].second, Bytes{uint8_t(i)});
}

TEST(SwarmPublish, AgeFlushAndTimerFlush) {
  Rig r;
  ASSERT_TRUE(r.m->publish("/a", {1}));
  // At 4 ms the batch is still too young, so the second message only joins it.
  r.now += 4ms;
  ASSERT_TRUE(r.m->publish("/a", {2}));
  EXPECT_TRUE(r.log->published.empty());
  r.now += 1ms;  // 5 ms after the first: flushes including itself
  // The third message comes just 1 ms after the second, so this flush shows that age runs from the
  // oldest queued message, not the latest.
  ASSERT_TRUE(r.m->publish("/a", {3}));
  EXPECT_EQ(r.log->published.size(), 3u);
  // One fresh message meets neither the size nor the age limit; flush_all sends it regardless,
  // taking the total from 3 to 4.
  ASSERT_TRUE(r.m->publish("/b", {4}));
  r.m->flush_all();
  EXPECT_EQ(r.log->published.size(), 4u);
}

TEST(SwarmPublish, Refusals) {
  auto cap = testing::capture();
  Rig r;
  EXPECT_EQ(r.m->publish("/zzz", {1}).error(), "Not subscribed to topic '/zzz'");
  r.log->publish_error = "InsufficientPeers";
  ASSERT_TRUE(r.m->publish("/a", {1}));  // batched: succeeds, warns at flush
  cap->clear();
  r.m->flush_all();
  EXPECT_EQ(cap->count("Failed to publish batched message topic=/a e=InsufficientPeers"), 1u);
  // With batching off, publish reaches the backend within the call, so the backend's error can be
  // returned to the caller instead of being logged later.
  Rig off({}, BatchSettings{64, 5, false});
  off.log->publish_error = "InsufficientPeers";
  EXPECT_EQ(off.m->publish("/a", {1}).error(), "Publish failed: InsufficientPeers");
  SwarmSettings s;
  // Asking for QUIC makes construction itself fail, even though a working backend is supplied.
  s.quic = true;
  auto q = VeskSwarmManager::with_backend(std::move(s), std::make_unique<FakeBackend>(r.log), test_peer(1));
  EXPECT_EQ(q.error(), "Transport build failed: QUIC transport requires libp2p 'quic' feature");
}

TEST(SwarmPublish, NotStarted) {
  auto log = std::make_shared<FakeLog>();
  auto c = VeskSwarmManager::with_backend(SwarmSettings{}, std::make_unique<FakeBackend>(log), test_peer(1));
  EXPECT_EQ(c.value().manager->publish("/a", {1}).error(), "Swarm not started");
  EXPECT_EQ(c.value().manager->entangled_publish("/a", {1}, 8).error(), "Swarm not started");
}

TEST(SwarmPublish, EntangledPublish) {
  // With entanglement disabled the call returns 0 yet still queues the message, which is why a
  // flush is needed before it shows up in the log.
  Rig off({}, {}, false);
  EXPECT_EQ(off.m->entangled_publish(kComboAffinityTopic, {1}, 8).value(), 0u);  // falls back to publish
  off.m->flush_all();
  EXPECT_EQ(off.log->published.size(), 1u);

  Rig r;
  std::array<uint8_t, 32> d1{}, d2{};
  d1.fill(1);
  d2.fill(2);
  auto self = r.m->local_peer_id().to_base58();
  // The local node's own fingerprint has to be fed too, since peers are chosen by how much theirs
  // overlaps with it.
  r.m->entanglement().feed_block(self, {d1}, false, 0);
  r.m->entanglement().feed_block("other", {d2}, false, 0);
  // Jaccard of disjoint fingerprints is below 0.1: skipped, nothing sent or queued.
  EXPECT_EQ(r.m->entangled_publish(kComboAffinityTopic, {1}, 8).value(), 0u);
  // A result of 0 is also what the disabled fallback returns, so the flush is what proves that
  // nothing was left in a batch.
  r.m->flush_all();
  EXPECT_TRUE(r.log->published.empty());
  // "other" now has d1 in common with the local node. Counted as plain sets, {d1} and {d1, d2}
  // overlap by 1/2, well over 0.1, so the next publish reaches one peer.
  r.m->entanglement().feed_block("other", {d1}, false, 0);
  EXPECT_EQ(r.m->entangled_publish(kComboAffinityTopic, {2}, 8).value(), 1u);
  EXPECT_EQ(r.log->published.size(), 1u);  // at once, unbatched
}

TEST(SwarmEvents, ConnectionsAndPeerTable) {
  Rig r;
  auto p = test_peer(1);
  r.connect(p, "/ip4/10.0.0.1/tcp/1");
  // Moves the wall clock so that a second connection overwriting the record would show up as a
  // later connected_since_ms. The first address and time must survive.
  r.wall += 10;
  r.connect(p, "/ip4/10.0.0.1/tcp/2", 2);
  ASSERT_EQ(r.m->peers().size(), 1u);
  EXPECT_EQ(r.m->peers().at(p).multiaddr, "/ip4/10.0.0.1/tcp/1");
  EXPECT_EQ(r.m->peers().at(p).connected_since_ms, 1'700'000'000'000u);
  EXPECT_TRUE(r.m->connected_set()->contains(p));
  r.close(p, 1);
  EXPECT_EQ(r.m->peers().size(), 1u);
  r.close(p, 0);
  EXPECT_TRUE(r.m->peers().empty());
  EXPECT_FALSE(r.m->connected_set()->contains(p));
  auto evs = r.events->drain();
  // Four calls give three events: both connections are reported, but the close that leaves one
  // connection open is not.
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<app::PeerConnected>(evs[0]));
  EXPECT_TRUE(std::holds_alternative<app::PeerConnected>(evs[1]));
  EXPECT_TRUE(std::holds_alternative<app::PeerDisconnected>(evs[2]));
  // Identify of an unconnected peer adds nothing; of a connected one fills the record.
  IdentifyInfo info{"/vesk/1.0.0", "agent/1", {Multiaddr::parse("/ip4/1.1.1.1/tcp/5").value()}, {"/x", "/y"}, {}};
  r.ev(event::Identified{p, info});
  EXPECT_TRUE(r.m->peers().empty());
  r.connect(p);
  r.ev(event::Identified{p, info});
  EXPECT_EQ(r.m->peers().at(p).agent_version, "agent/1");
  EXPECT_EQ(r.m->peers().at(p).protocols, (std::vector<std::string>{"/x", "/y"}));
}

TEST(SwarmEvents, PingPolicy) {
  auto cap = testing::capture();
  Rig r;
  auto p = test_peer(2);
  r.connect(p);
  r.ev(event::Ping{p, std::nullopt, "timeout"});
  EXPECT_EQ(r.m->ping_failures(p), 1u);
  // A good ping clears the count, so the failure after it is a first one again and must not
  // disconnect the peer.
  r.ev(event::Ping{p, std::chrono::microseconds(1500), ""});
  EXPECT_EQ(r.m->ping_failures(p), 0u);
  cap->clear();
  r.ev(event::Ping{p, std::nullopt, "timeout"});
  EXPECT_TRUE(r.log->disconnected.empty());
  r.ev(event::Ping{p, std::nullopt, "timeout"});
  EXPECT_EQ(r.log->disconnected, std::vector<PeerId>{p});
  EXPECT_EQ(cap->count("consecutive_failures=2"), 1u);
  EXPECT_EQ(cap->count("Ping failed twice in a row"), 1u);
  // The count restarts with the teardown itself; no ConnectionClosed has been fed here.
  EXPECT_EQ(r.m->ping_failures(p), 0u);
}

TEST(SwarmEvents, OutboundFailurePolicy) {
  auto cap = testing::capture();
  Rig r;
  auto p = test_peer(3);
  r.connect(p);
  auto fail = [&](RequestId id) { r.ev(event::OutboundFailure{p, id, "timeout"}); };
  // Five failures stay one short of the teardown limit of six. Id 1 was not issued by
  // send_request, yet its failures count against the peer all the same.
  for (int i = 0; i < 5; ++i) fail(1);
  // The fake backend numbers requests from 100, so this makes 100 a known id and lets the response
  // below earn its reduction of 2.
  r.m->send_request(p, {1}, std::make_shared<ReplySlot>());
  r.ev(event::Response{p, 100, {9}});
  fail(1);
  EXPECT_EQ(r.m->net_failures(p), 4u);  // 5 - 2 + 1
  r.ev(event::Response{p, 555, {9}});   // unknown id: logged, no change
  EXPECT_EQ(r.m->net_failures(p), 4u);
  EXPECT_EQ(cap->count("Backfill response for unknown request_id request_id=555"), 1u);

  // Recent gossip spares a peer whose requests keep failing: at 14 s it is still recent, at 15 s
  // it no longer is, and a peer that sent none has no such protection.
  struct Case { std::optional<std::chrono::seconds> gossip_age; bool torn_down; };
  const Case cases[] = {{14s, false}, {15s, true}, {std::nullopt, true}};
  for (const auto& c : cases) {
    Rig q;
    auto peer = test_peer(4);
    q.connect(peer);
    if (c.gossip_age) {
      q.ev(event::GossipMessage{peer, peer, "/a", {1}, {}, "m"});
      q.now += *c.gossip_age;
    }
    // The sixth failure is the one that triggers the decision.
    for (int i = 0; i < 6; ++i) q.ev(event::OutboundFailure{peer, 7, "timeout"});
    EXPECT_EQ(q.log->disconnected.size(), c.torn_down ? 1u : 0u);
    EXPECT_EQ(q.m->net_failures(peer), 0u);  // restarts either way
  }
}

TEST(SwarmEvents, RequestsAndResponses) {
  auto cap = testing::capture();
  Rig r;
  auto p = test_peer(5);
  r.connect(p);
  // Discards the PeerConnected event so that the next drain holds the request alone.
  r.events->drain();
  r.ev(event::InboundRequest{p, 40, "/ormek/backfill/1", {1, 2, 3}});
  auto evs = r.events->drain();
  ASSERT_EQ(evs.size(), 1u);
  auto& req = std::get<app::BackfillRequest>(evs[0]);
  // The app sees the manager's own numbering, starting at 1, not the backend's id 40. respond(1)
  // must translate it back, as the check on `responded` confirms.
  EXPECT_EQ(req.request_id, 1u);
  EXPECT_EQ(req.request, (Bytes{1, 2, 3}));
  r.m->respond(1, {7});
  ASSERT_EQ(r.log->responded.size(), 1u);
  EXPECT_EQ(r.log->responded[0].first, 40u);
  cap->clear();
  // Answering used up the channel, so a second answer finds none: it is logged.
  r.m->respond(1, {7});
  EXPECT_EQ(cap->count("respond: no inbound channel for request_id (already answered or expired) request_id=1"), 1u);
  // A failed inbound request leaves the channel table.
  r.ev(event::InboundRequest{p, 41, "/ormek/backfill/1", {1}});
  EXPECT_EQ(r.m->inbound_channels(), 1u);
  // Failures name the backend's id, 41, and the manager finds the matching channel from that.
  r.ev(event::InboundFailure{p, 41, "timeout"});
  EXPECT_EQ(r.m->inbound_channels(), 0u);
  // Oversized requests are never delivered and count as inbound failures.
  r.events->drain();
  // One byte over the limit is enough to be refused.
  r.ev(event::InboundRequest{p, 42, "/ormek/backfill/1", Bytes(VeskSwarmManager::kMaxInboundRequest + 1)});
  EXPECT_TRUE(r.events->drain().empty());
  // One from the timeout of request 41 and one from the oversized request.
  EXPECT_EQ(r.m->inbound_failures(p), 2u);
  // Outbound: the answer completes the waiting future.
  std::promise<RequestResult> pr;
  auto fut = pr.get_future();
  r.m->send_request(p, {5}, std::make_shared<ReplySlot>(std::move(pr)));
  r.ev(event::Response{p, 100, {6}});
  // The response has already been handled, so get() does not wait. A slot left uncompleted would
  // hang the test here.
  EXPECT_EQ(fut.get().value(), Bytes{6});
  std::promise<RequestResult> pr2;
  auto fut2 = pr2.get_future();
  r.m->send_request(p, {5}, std::make_shared<ReplySlot>(std::move(pr2)));
  // 101 is the second id issued by the fake backend. The error text reaches the waiting caller
  // unchanged.
  r.ev(event::OutboundFailure{p, 101, "Timeout"});
  EXPECT_EQ(fut2.get().error(), "Timeout");
}

TEST(SwarmEvents, InboundFailurePolicyAndAbsentList) {
  Rig r;
  auto p = test_peer(6);
  r.connect(p);
  for (int i = 0; i < 63; ++i) r.ev(event::InboundFailure{p, 1, "x"});
  EXPECT_TRUE(r.log->disconnected.empty());
  // A sent response resets the count to zero. Without that, the first failure of the next loop
  // would be the 64th and would disconnect the peer.
  r.ev(event::ResponseSent{p, 2});
  for (int i = 0; i < 63; ++i) r.ev(event::InboundFailure{p, 1, "x"});
  EXPECT_TRUE(r.log->disconnected.empty());
  r.ev(event::InboundFailure{p, 1, "x"});
  EXPECT_EQ(r.log->disconnected.size(), 1u);

  Rig a;
  // With no event list attached, a request still takes an id and keeps its channel. This differs
  // from a full list, where the request is failed and no channel remains.
  a.m->detach_app_events();
  a.ev(event::InboundRequest{p, 9, "/ormek/backfill/1", {1}});
  EXPECT_EQ(a.m->next_inbound_id(), 2u);
  EXPECT_EQ(a.m->inbound_channels(), 1u);
}

TEST(SwarmEvents, GossipAndComboAffinity) {
  Rig r;
  auto src = test_peer(7), author = test_peer(8);
  auto j = [](std::string s) { return vesk_core::to_bytes(s); };
  // Unknown keys such as "x" are tolerated, and the integer 12 is read as 12.0.
  r.ev(event::GossipMessage{src, author, kComboAffinityTopic,
                            j(R"({"crate":"serde","predicted_ms":12,"confidence":0.5,"x":1})"), {}, "m1"});
  // A payload that does not fit the expected shape, here a numeric crate and then a byte that is
  // not JSON, is not dropped: it arrives as an ordinary gossip message.
  r.ev(event::GossipMessage{src, author, kComboAffinityTopic, j(R"({"crate":3,"predicted_ms":1,"confidence":1})"), {}, "m2"});
  r.ev(event::GossipMessage{src, author, kComboAffinityTopic, j("\xff"), {}, "m3"});
  r.ev(event::GossipMessage{src, std::nullopt, "/a", {1}, {}, "m4"});
  r.ev(event::GossipMessage{src, std::nullopt, "/a", {1}, {}, "m5"});
  auto evs = r.events->drain();
  ASSERT_EQ(evs.size(), 5u);
  auto& ca = std::get<app::ComboAffinity>(evs[0]);
  EXPECT_EQ(ca.crate, "serde");
  EXPECT_EQ(ca.predicted_ms, 12.0);
  // Credit goes to the author, not to the peer that forwarded the message.
  EXPECT_EQ(ca.from, author);
  EXPECT_TRUE(std::holds_alternative<app::GossipMessage>(evs[1]));
  EXPECT_TRUE(std::holds_alternative<app::GossipMessage>(evs[2]));
  // No author: a fresh random id each time, also in the router.
  EXPECT_NE(std::get<app::GossipMessage>(evs[3]).from, std::get<app::GossipMessage>(evs[4]).from);
  // One knot for `author`, shared by m1 to m3, plus one for each of the two random ids.
  EXPECT_EQ(r.m->entanglement().knots().size(), 3u);
}

// The router is fed BLAKE3 of the payload whatever its length: payloads of one chunk
// or less take a shorter road to the digest than longer ones, so both sides of the
// chunk boundary are checked against the incremental hasher.
TEST(SwarmEvents, GossipFeedsTheRouterTheBlake3OfThePayload) {
  Rig r;
  auto src = test_peer(7);
  // The sizes also straddle BLAKE3's 64-byte block, not just its 1024-byte chunk.
  const size_t sizes[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 5000};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    // A new author for each size keeps every knot at exactly one crossing.
    auto author = test_peer(uint8_t(20 + i));
    Bytes data(sizes[i]);
    // A period of 251 has no common factor with 64 or 1024, so blocks hashed in the wrong order
    // would change the digest.
    for (size_t k = 0; k < data.size(); ++k) data[k] = uint8_t(k % 251);
    r.ev(event::GossipMessage{src, author, "/a", data, {}, "m" + std::to_string(i)});
    const auto& knot = r.m->entanglement().knots().at(author.to_base58());
    ASSERT_EQ(knot.crossings.size(), 1u) << sizes[i];
    EXPECT_EQ(knot.crossings.back().digest, vesk_blake3::Hasher().update(data).finalize()) << sizes[i];
    auto evs = r.events->drain();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(std::get<app::GossipMessage>(evs[0]).from, author);
    EXPECT_EQ(std::get<app::GossipMessage>(evs[0]).data, data);
  }
  // An independent known answer: BLAKE3 of the empty input.
  EXPECT_EQ(vesk_core::hex_encode(r.m->entanglement().knots().at(test_peer(20).to_base58()).crossings.back().digest),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(SwarmEvents, LogLinesOfEveryEvent) {
  auto cap = testing::capture();
  cap->clear();
  Rig r;
  auto p = test_peer(9);
  auto ma = Multiaddr::parse("/ip4/10.0.0.5/tcp/9").value();
  r.ev(event::NewListenAddr{ma});
  r.ev(event::Dialing{p});
  r.connect(p);
  r.ev(event::IncomingConnectionFailed{ma, "refused"});
  r.ev(event::OutgoingConnectionFailed{std::nullopt, "unreachable"});
  r.ev(event::GossipSubscribed{p, "/a"});
  r.ev(event::GossipUnsubscribed{p, "/a"});
  r.ev(event::GossipNotSupported{p});
  r.ev(event::KadRoutingUpdated{p, {}});
  r.ev(event::Identified{p, {}});
  r.ev(event::Ping{p, std::chrono::microseconds(2500), ""});
  r.close(p, 0);
  const char* expected[] = {
      "info vesk_p2p::swarm: New listen address address=/ip4/10.0.0.5/tcp/9",
      "info vesk_p2p::swarm: P2P-DBG dialing peer peer_id=Some(",
      "info vesk_p2p::swarm: Peer connected peer_id=",
      "warning vesk_p2p::swarm: P2P-DBG INCOMING CONNECTION FAILED error=refused addr=/ip4/10.0.0.5/tcp/9",
      "warning vesk_p2p::swarm: P2P-DBG OUTGOING DIAL/HANDSHAKE FAILED peer_id=None error=unreachable",
      "info vesk_p2p::swarm: Gossipsub: peer subscribed peer_id=",
      "info vesk_p2p::swarm: Gossipsub: peer unsubscribed peer_id=",
      "warning vesk_p2p::swarm: Gossipsub: remote peer does NOT speak gossipsub",
      "debug vesk_p2p::swarm: Kademlia routing updated peer=",
      "info vesk_p2p::swarm: Identify: peer info received peer_id=",
      "trace vesk_p2p::swarm: Ping ok peer=",
      "warning vesk_p2p::swarm: P2P-DBG Peer DISCONNECTED — cause shown (why peers drop)",
  };
  // Each entry stops before the first value that varies, such as a peer id, and must occur exactly
  // once.
  for (const char* e : expected) EXPECT_EQ(cap->count(e), 1u) << e;
  auto evs = r.events->drain();
  // Index 0 is PeerConnected: the listen address and dialing events before it are logged but put
  // nothing in the app's list.
  EXPECT_TRUE(std::holds_alternative<app::IncomingConnectionFailed>(evs[1]));
  EXPECT_EQ(std::get<app::DialFailed>(evs[2]).error, "unreachable");
}

TEST(SwarmEvents, EventListIsBounded) {
  Rig r;
  auto p = test_peer(10);
  // Ten more than the list can hold, so the drop counter must read exactly 10.
  for (size_t i = 0; i < EventList::kMaxEvents + 10; ++i) r.ev(event::GossipMessage{p, p, "/a", {}, {}, "m"});
  EXPECT_EQ(r.events->size(), EventList::kMaxEvents);
  EXPECT_EQ(r.m->gossip_dropped(), 10u);
  r.ev(event::InboundRequest{p, 1, "/ormek/backfill/1", {1}});  // surplus request: failed
  EXPECT_EQ(r.m->inbound_failures(p), 1u);
  EXPECT_EQ(r.m->inbound_channels(), 0u);
}

TEST(PublishWarning, OncePerSecondPerProcess) {
  // The last value that was granted is remembered across calls, so repeats of it are refused
  // however often they come, and the next higher one is due again.
  EXPECT_TRUE(publish_warning_due(5'000'000'001));
  EXPECT_FALSE(publish_warning_due(5'000'000'001));
  EXPECT_FALSE(publish_warning_due(5'000'000'001));
  EXPECT_TRUE(publish_warning_due(5'000'000'002));
}

TEST(Redial, ScheduleOnAFakeClock) {
  using Clock = BootstrapDialer::Clock;
  Clock::time_point t0{std::chrono::seconds(50)};
  BootstrapDialer d;
  const std::vector<std::string> boot = {"/ip4/10.0.0.1/tcp/9003/p2p/A", "/ip4/10.0.0.1/tcp/9003/p2p/B",
                                         "/dns4/seed.example/tcp/9003"};
  // Empty pool: 1/2/4 s, one shared entry for the two ids on one endpoint.
  std::vector<int> dial_times;
  // One pass per second, more often than most delays, so passes that are not yet due must leave
  // the target alone.
  for (int s = 0; s <= 20; ++s) {
    auto pass = d.pass(t0 + std::chrono::seconds(s), boot, {});
    EXPECT_TRUE(pass.pool_empty);
    for (const auto& x : pass.dials)
      if (x.target == "/ip4/10.0.0.1/tcp/9003") dial_times.push_back(s);
  }
  // The gaps are 1, 2 and 4 s, then 4 s from there on: 0, 1, 3, 7, 11, 15, 19. Separate entries
  // for the two ids would list each second twice.
  EXPECT_EQ(dial_times, (std::vector<int>{0, 1, 3, 7, 11, 15, 19}));
  // Connected elsewhere: 3/6/12 s for a new target; the endpoint's host counts as connected.
  BootstrapDialer e;
  std::vector<std::string> connected = {"/ip4/10.0.0.7/tcp/1"};
  auto p1 = e.pass(t0, {"/ip4/10.0.0.2/tcp/9003", "/ip4/10.0.0.7/tcp/9003"}, connected);
  ASSERT_EQ(p1.dials.size(), 1u);
  EXPECT_EQ(p1.dials[0].delay_secs, 3u);
  EXPECT_FALSE(p1.pool_empty);
  EXPECT_EQ(e.table().size(), 1u);
  // A DNS address is dialled by full text even while connected to it.
  auto p2 = e.pass(t0, {"/dns4/x/tcp/1"}, {"/dns4/x/tcp/1"});
  EXPECT_EQ(p2.dials.size(), 1u);
  // The connected DNS address does not count towards the pool either, so the pool is still
  // reported as empty.
  EXPECT_TRUE(p2.pool_empty);
  // attempts saturate at 255 and the third delay stays.
  BootstrapDialer f;
  auto t = t0;
  for (int i = 0; i < 300; ++i) {
    auto pass = f.pass(t, {"/ip4/10.0.0.3/tcp/1"}, {});
    // Jumping ahead by the returned delay makes the target due on each pass, giving 300 attempts.
    // A byte that wrapped would end at 44 instead of 255.
    t += std::chrono::seconds(pass.dials.empty() ? 1 : pass.dials[0].delay_secs);
  }
  EXPECT_EQ(f.table().begin()->second.attempts, 255);
  EXPECT_TRUE(BootstrapDialer{}.pass(t0, {}, {}).dials.empty());
}

TEST(Redial, ManagerPassKeepsPeerIdAndResetsOnConnect) {
  auto cap = testing::capture();
  Rig r({"/ip4/10.0.0.1/tcp/9003/p2p/12D3KooWQ2RX4xiTJsZjVRn5Lp41CfJsKnq7KDjuVLCJkxYz4w9L"});
  r.m->eager_dials();
  cap->clear();
  r.m->redial_pass();
  // The eager dial does not start a backoff: the pass at the same instant dials again, making two.
  ASSERT_EQ(r.log->dialled.size(), 2u);
  // The backoff entry is keyed by the endpoint without its id, but the dial must carry the full
  // address with the peer id.
  EXPECT_EQ(r.log->dialled[1], "/ip4/10.0.0.1/tcp/9003/p2p/12D3KooWQ2RX4xiTJsZjVRn5Lp41CfJsKnq7KDjuVLCJkxYz4w9L");
  EXPECT_EQ(cap->count("no connected peers — retrying bootstrap set with 3/6/12s backoff bootstrap_count=1"), 1u);
  // Same host, different port: this is enough to count the bootstrap address as connected.
  r.connect(test_peer(1), "/ip4/10.0.0.1/tcp/4444");
  // Longer than any of the delays for an empty pool, so only the connection can explain why no
  // third dial follows.
  r.now += 10s;
  r.m->redial_pass();
  EXPECT_EQ(r.log->dialled.size(), 2u);
  // The entry is gone, so a later loss starts again from the first delay.
  EXPECT_TRUE(r.m->dialer().table().empty());
}

}  // namespace
}  // namespace vesk_p2p::network
