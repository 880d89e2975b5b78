// A node under a junk flood: forged gossip signatures, a stream of fresh authors,
// oversized requests and a request storm. The node drops the forger, delivers every
// valid message once, never hands an oversized request to the application, keeps its
// event list within its cap, and an honest peer is served all along.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "raw_client.hpp"
#include "test_support.hpp"
#include "vesk_p2p/gossipsub.hpp"
#include "vesk_p2p/network/manager.hpp"
#include "vesk_p2p/network/swarm.hpp"

namespace vesk_p2p::network {
namespace {
using namespace std::chrono_literals;
namespace ed = vesk_sqisign::ed25519;
using vesk_p2p::testing::RawClient;

constexpr char kTopic[] = "/t/flood";

using testing::eventually;
using testing::free_port;

// A gossip message signed by `key` (or with its signature broken).
PubsubMessage message_from(const ed::KeyPair& key, Bytes data, uint64_t seq, bool forge) {
  PubsubMessage m;
  m.from = PeerId::from_ed25519(key.public_key).to_bytes();
  m.data = std::move(data);
  m.seqno = Bytes(8);
  for (int i = 0; i < 8; ++i) (*m.seqno)[i] = uint8_t(seq >> (56 - 8 * i));
  m.topic = kTopic;
  Bytes signed_part = vesk_core::to_bytes(kPubsubSignPrefix);
  vesk_core::append(signed_part, encode_message(m, false));
  auto sig = ed::sign(key, signed_part);
  m.signature = Bytes(sig.begin(), sig.end());
  if (forge) (*m.signature)[5] ^= 0x40;
  return m;
}

// Opens gossip stream 1 on an upgraded raw connection and sends the RPCs in frames
// that stay inside the stream's initial window.
bool send_gossip(RawClient& c, const std::vector<PubsubMessage>& messages) {
  Bytes wire = RawClient::ms("/multistream/1.0.0");
  vesk_core::append(wire, RawClient::ms(kMeshsub11));
  PubsubRpc rpc;
  for (const auto& m : messages) {
    rpc.messages = {m};
    vesk_core::append(wire, encode_rpc_frame(rpc));
  }
  if (wire.size() > yamux::kInitialWindow) return false;
  bool first = true;
  for (size_t off = 0; off < wire.size(); off += 16384) {
    size_t n = std::min<size_t>(16384, wire.size() - off);
    if (!c.send_frame(yamux::kData, first ? yamux::kSyn : 0, 1, uint32_t(n), ByteSpan(wire).subspan(off, n))) return false;
    first = false;
  }
  return true;
}

struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread th{[this] { io.run(); }};
  ~Runtime() {
    guard.reset();
    io.stop();
    th.join();
  }
};

TEST(JunkFlood, NodeStaysBoundedAndServesAnHonestPeer) {
  Runtime rt;
  uint16_t port = free_port();
  NetworkConfig cfg;
  cfg.node_id = "junk-flood-target";
  cfg.listen_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(port);
  cfg.bootstrap_peers.clear();
  cfg.topics = {kTopic};
  NetworkManager node(cfg);
  ASSERT_TRUE(node.start(rt.io));
  ASSERT_TRUE(eventually([&] { return node.summary().started; }));
  auto node_id = PeerId::parse(peer_id_string(vesk_core::as_bytes(cfg.node_id))).value();
  auto node_addr = *Multiaddr::parse(cfg.listen_addr + "/p2p/" + node_id.to_base58());

  // The application side: counts what arrives, answers every request it is handed.
  std::mutex mu;
  std::map<std::string, int> delivered;
  size_t largest_request = 0, peak_events = 0;
  std::atomic<bool> stop{false};
  std::thread app([&] {
    while (!stop) {
      node.notifier()->wait_for(20ms);
      peak_events = std::max(peak_events, node.app_events()->size());
      for (auto& e : node.drain_events()) {
        std::lock_guard lk(mu);
        if (auto* g = std::get_if<app::GossipMessage>(&e)) ++delivered[std::string(vesk_core::as_chars(g->data))];
        if (auto* r = std::get_if<app::BackfillRequest>(&e)) {
          largest_request = std::max(largest_request, r->request.size());
          node.respond(r->request_id, vesk_core::to_bytes("ok"));
        }
      }
    }
  });
  auto count = [&](const std::string& text) {
    std::lock_guard lk(mu);
    return delivered.contains(text) ? delivered[text] : 0;
  };

  // The honest peer: its gossip is delivered and its requests answered after each wave.
  HostConfig hc;
  hc.identity_seed = vesk_core::os_random_array<32>();
  hc.gossipsub = GossipsubConfig::from_env();
  hc.request_protocols = {kBackfillProtocol};
  auto honest = std::move(*Host::create(hc));
  ASSERT_TRUE(honest->subscribe(kTopic));
  honest->dial(node_addr);
  int wave = 0;
  auto honest_served = [&] {
    // Until subscriptions are known a publish may reach nobody: each try is its own
    // message, so that every text still counts once.
    std::string base = "honest " + std::to_string(wave++) + ".";
    int tries = 0;
    if (!eventually([&] {
          std::string text = base + std::to_string(tries++);
          (void)honest->publish(kTopic, vesk_core::to_bytes(text));
          return eventually([&] { return count(text) > 0; }, 200ms);
        }))
      return false;
    auto id = honest->send_request(node_id, kBackfillProtocol, vesk_core::to_bytes("range"));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = honest->next_event(200ms);
      if (!e) continue;
      if (auto* r = std::get_if<event::Response>(&*e); r && r->id == id) return r->response == vesk_core::to_bytes("ok");
      if (auto* f = std::get_if<event::OutboundFailure>(&*e); f && f->id == id) return false;
    }
    return false;
  };
  ASSERT_TRUE(honest_served());

  // Forged signatures: nothing delivered, the forger is cut off.
  {
    RawClient forger(port);
    ASSERT_TRUE(forger.upgrade(true));
    auto key = ed::keypair_from_seed(vesk_core::os_random_array<32>());
    std::vector<PubsubMessage> forged;
    for (int i = 0; i < 64; ++i) forged.push_back(message_from(key, vesk_core::to_bytes("forged " + std::to_string(i)), i, true));
    ASSERT_TRUE(send_gossip(forger, forged));
    EXPECT_TRUE(forger.closed_by_peer(10s));
  }
  EXPECT_TRUE(honest_served());

  // Fresh authors: 8 peers, 4,000 valid messages, each from a new key; each once.
  constexpr int kPeers = 8, kPerPeer = 500;
  for (int p = 0; p < kPeers; ++p) {
    RawClient c(port);
    ASSERT_TRUE(c.upgrade(true));
    std::vector<PubsubMessage> msgs;
    for (int i = 0; i < kPerPeer; ++i)
      msgs.push_back(message_from(ed::keypair_from_seed(vesk_core::os_random_array<32>()),
                                  vesk_core::to_bytes("fresh " + std::to_string(p * kPerPeer + i)), 1, false));
    ASSERT_TRUE(send_gossip(c, msgs));
    ASSERT_TRUE(eventually([&] { return count("fresh " + std::to_string(p * kPerPeer + kPerPeer - 1)) > 0; }));
  }
  EXPECT_TRUE(honest_served());

  // Oversized requests and a storm of small ones from one peer.
  {
    HostConfig ac;
    ac.identity_seed = vesk_core::os_random_array<32>();
    ac.request_protocols = {kBackfillProtocol};
    auto attacker = std::move(*Host::create(ac));
    attacker->add_address(node_id, node_addr);
    for (int i = 0; i < 3; ++i)
      attacker->send_request(node_id, kBackfillProtocol, Bytes(VeskSwarmManager::kMaxInboundRequest + 1, 0x41));
    for (int i = 0; i < 300; ++i) attacker->send_request(node_id, kBackfillProtocol, Bytes(512, 0x42));
    EXPECT_TRUE(honest_served());
  }
  EXPECT_TRUE(honest_served());

  stop = true;
  app.join();
  std::lock_guard lk(mu);
  for (auto& [text, n] : delivered) EXPECT_EQ(n, 1) << text;
  for (int i = 0; i < kPeers * kPerPeer; ++i) EXPECT_EQ(delivered.count("fresh " + std::to_string(i)), 1u) << i;
  for (int i = 0; i < 64; ++i) EXPECT_EQ(delivered.count("forged " + std::to_string(i)), 0u) << i;
  EXPECT_LE(largest_request, VeskSwarmManager::kMaxInboundRequest);
  EXPECT_LE(peak_events, EventList::kMaxEvents);
  EXPECT_TRUE(node.stop());
}

}  // namespace
}  // namespace vesk_p2p::network
