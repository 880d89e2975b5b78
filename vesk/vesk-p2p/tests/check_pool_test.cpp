// Signature checks on the pool threads: whatever order the verdicts arrive in, a stream's
// RPCs reach the router in the order they were sent, with the verdicts the router would
// have computed itself. The interleavings are fixed by the pool's pause points (test
// builds only), never by sleeping.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "gossip_checks.hpp"
#include "raw_client.hpp"
#include "test_hosts.hpp"

namespace vesk_p2p {
namespace {

using namespace std::chrono_literals;
using testing::make_host;
using testing::port_of;
using testing::RawClient;
namespace ed = vesk_sqisign::ed25519;

#ifdef VESK_P2P_TEST_HOOKS

const std::string kTopic = "/ormek/g3/blocks";

struct Signer {
  ed::KeyPair key = ed::keypair_from_seed(vesk_core::os_random_array<32>());
  PeerId id = PeerId::from_ed25519(key.public_key);
  uint64_t seq = 1;
  PubsubMessage make(const std::string& data) {
    PubsubMessage m;
    m.from = id.to_bytes();
    m.data = vesk_core::to_bytes(data);
    m.seqno = Bytes(8);
    vesk_core::store_be64(m.seqno->data(), seq++);
    m.topic = kTopic;
    Bytes to_sign;
    signed_part(m, to_sign);
    auto sig = ed::sign(key, to_sign);
    m.signature = Bytes(sig.begin(), sig.end());
    return m;
  }
};

// What the tests wait for, told by the pause points.
struct Points {
  std::mutex mu;
  std::condition_variable cv;
  std::string hold;          // the message data whose check is held
  bool held = false;         // its pool thread has reached the pause point
  bool release = false;      // it may go on
  bool settling = false;     // the network thread is settling a closing stream
  std::multiset<std::string> checked;  // verdicts computed on pool threads
  size_t release_after = 0;  // go on once this many other checks have verdicts

  void hook(CheckHook point, const PubsubMessage* m) {
    std::unique_lock lk(mu);
    std::string data = m ? std::string(vesk_core::as_chars(m->data)) : "";
    if (point == CheckHook::kSettle) settling = true;
    if (point == CheckHook::kAfterCheck) checked.insert(data);
    if (point == CheckHook::kAfterCheck && data != hold && checked.size() >= release_after) release = true;
    if (point == CheckHook::kSettle && release_after == 0) release = true;
    if (point == CheckHook::kBeforeCheck && data == hold) {
      held = true;
      cv.notify_all();
      // Bounded only so that a fault fails the test instead of hanging it.
      cv.wait_for(lk, 30s, [&] { return release; });
    }
    cv.notify_all();
  }
  bool wait_held() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return held; });
  }
};

struct PoolFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_GE(CheckPool::shared().threads(), 2u);  // one is held, another runs the rest
    server = make_host([](HostConfig& c) {
      c.gossipsub = GossipsubConfig{};
      c.budget.max_bad_messages = 2;
    });
    ASSERT_TRUE(server->subscribe(kTopic));
    auto addr = *server->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    peer = std::make_unique<RawClient>(port_of(addr));
    ASSERT_TRUE(peer->upgrade());
    Bytes neg = RawClient::ms("/multistream/1.0.0");
    vesk_core::append(neg, RawClient::ms("/meshsub/1.1.0"));
    ASSERT_TRUE(peer->send_frame(yamux::kData, yamux::kSyn, 1, uint32_t(neg.size()), neg));
    set_check_hook([this](CheckHook p, const PubsubMessage* m) { points.hook(p, m); });
  }
  void TearDown() override { set_check_hook(nullptr); }

  // RPCs in one Yamux frame: they reach the host's stream together, so each one read
  // has the rest behind it.
  bool send(const std::vector<PubsubRpc>& rpcs) {
    Bytes payload;
    for (auto& r : rpcs) vesk_core::append(payload, encode_rpc_frame(r));
    return peer->send_frame(yamux::kData, 0, 1, uint32_t(payload.size()), payload);
  }
  static PubsubRpc carrying(PubsubMessage m) {
    PubsubRpc r;
    r.messages.push_back(std::move(m));
    return r;
  }
  static PubsubRpc subscribing(const std::string& topic) {
    PubsubRpc r;
    r.subscriptions.push_back({true, topic});
    return r;
  }
  // The server's events up to the one `done` accepts, as short texts.
  std::vector<std::string> events_until(const std::function<bool(const Event&)>& done) {
    std::vector<std::string> out;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = server->next_event(100ms);
      if (!e) continue;
      if (auto* g = std::get_if<event::GossipMessage>(&*e)) out.push_back("message " + std::string(vesk_core::as_chars(g->data)));
      if (auto* s = std::get_if<event::GossipSubscribed>(&*e)) out.push_back("subscribed " + s->topic);
      if (auto* o = std::get_if<event::PeerOverBudget>(&*e)) out.push_back("over budget " + std::string(resource_name(o->resource)));
      if (std::holds_alternative<event::ConnectionClosed>(*e)) out.push_back("closed");
      if (done(*e)) break;
    }
    return out;
  }

  std::unique_ptr<Host> server;
  std::unique_ptr<RawClient> peer;
  Points points;
  Signer author, stranger;
};

// The first message's check is held on one pool thread while every later one gets its
// verdict on another; bad signatures are counted in the order sent, so the third drops
// the peer before the message after it.
TEST_F(PoolFixture, VerdictsOutOfOrderKeepDeliveryOrderAndScores) {
  PubsubMessage first = author.make("m1");
  PubsubMessage forged = author.make("m2");
  (*forged.signature)[5] ^= 1;
  PubsubMessage good = author.make("m3");
  PubsubMessage altered = author.make("m5");
  altered.data = vesk_core::to_bytes("m5 altered");
  PubsubMessage sixth = author.make("m6");
  PubsubMessage foreign = author.make("m7");
  {
    PubsubMessage by_other = stranger.make("m7");
    foreign.signature = by_other.signature;  // signed, but by another key
  }
  PubsubMessage last = author.make("m8");
  // The verdicts the router would compute itself.
  for (auto* m : {&first, &good, &sixth, &last}) EXPECT_TRUE(verify_signed_message(*m));
  for (auto* m : {&forged, &altered, &foreign}) EXPECT_FALSE(verify_signed_message(*m));

  points.hold = "m1";
  points.release_after = 6;  // m2, m3, m5 altered, m6, m7, m8; the copy of m1 waits for m1's own
  ASSERT_TRUE(send({carrying(first), subscribing("/after/m1")}));
  ASSERT_TRUE(points.wait_held());
  ASSERT_TRUE(send({carrying(forged), carrying(good), carrying(first), carrying(altered), carrying(sixth),
                    carrying(foreign), carrying(last)}));
  auto seen = events_until([](const Event& e) { return std::holds_alternative<event::PeerOverBudget>(e); });
  EXPECT_EQ(seen, (std::vector<std::string>{"message m1", "subscribed /after/m1", "message m3", "message m6",
                                            "over budget bad messages"}));
  std::lock_guard lk(points.mu);
  EXPECT_EQ(points.checked, (std::multiset<std::string>{"m1", "m2", "m3", "m5 altered", "m6", "m7", "m8"}));
}

// The connection closes while a message's check is still on a pool thread: what was read
// before the close is delivered before the close is reported, as if checked when read.
TEST_F(PoolFixture, CloseWaitsForTheChecksOfWhatWasRead) {
  points.hold = "m1";
  points.release_after = 0;  // released when the close reaches the settling
  ASSERT_TRUE(send({carrying(author.make("m1")), subscribing("/after/m1")}));
  ASSERT_TRUE(points.wait_held());
  peer.reset();
  auto seen = events_until([](const Event& e) { return std::holds_alternative<event::ConnectionClosed>(e); });
  EXPECT_EQ(seen, (std::vector<std::string>{"message m1", "subscribed /after/m1", "closed"}));
  std::lock_guard lk(points.mu);
  EXPECT_TRUE(points.settling);
}

#else
TEST(CheckPool, NeedsTestHooks) { GTEST_SKIP() << "pause points are compiled into Sanitize and Debug builds only"; }
#endif

}  // namespace
}  // namespace vesk_p2p
