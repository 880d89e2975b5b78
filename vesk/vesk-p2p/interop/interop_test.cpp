// Interoperability with js-libp2p (npm, pinned in interop/package-lock.json): both
// directions of dialling, Noise + Yamux, identify, ping, request-response with a
// 16 MiB answer, gossipsub (including forged and oversized messages from a
// misbehaving publisher of ours and from js) and Kademlia.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "js_peer.hpp"
#include "kad.hpp"
#include "raw_client.hpp"
#include "vesk_core/random.hpp"
#include "vesk_p2p/gossipsub.hpp"
#include "vesk_p2p/host.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace vesk_p2p {
namespace {

using namespace std::chrono_literals;
using testing::JsPeer;
using testing::json_field;

constexpr char kBackfill[] = "/ormek/backfill/1";

class Interop : public ::testing::Test {
 protected:
  // Checked again in SetUp: a failed assertion here would have gtest skip every test, which
  // CTest shows as a skip.
  static void SetUpTestSuite() { installed_ = testing::install_js_peer(); }
  void SetUp() override { ASSERT_TRUE(installed_) << "npm ci of the js peer failed"; }
  static inline bool installed_ = false;

  static std::unique_ptr<Host> make_host(bool gossip = false, bool kad = false) {
    HostConfig cfg;
    cfg.identity_seed = vesk_core::os_random_array<32>();
    cfg.request_protocols = {kBackfill};
    if (gossip) {
      GossipsubConfig g;
      g.heartbeat_initial_delay = 200ms;
      cfg.gossipsub = g;
    }
    cfg.kademlia = kad;
    auto h = Host::create(cfg);
    EXPECT_TRUE(h.ok());
    auto l = (*h)->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    EXPECT_TRUE(l.ok());
    return std::move(*h);
  }

  template <class T>
  static std::optional<T> wait_for(Host& h, std::chrono::milliseconds wait,
                                   std::function<bool(const T&)> pred = [](const T&) { return true; }) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = h.next_event(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!e) break;
      if (auto* t = std::get_if<T>(&*e); t && pred(*t)) return *t;
    }
    return std::nullopt;
  }
};

// The TCP port of a "/ip4/.../tcp/<port>/..." address.
uint16_t port_of(const std::string& addr) {
  auto at = addr.find("/tcp/") + 5;
  return uint16_t(std::stoul(addr.substr(at, addr.find('/', at) - at)));
}

// How many of the js peer's delivery lines carry this data text.
int delivered(JsPeer& js, const std::string& data) {
  int n = 0;
  for (auto& l : js.all_lines())
    if (l.find("\"event\":\"message\"") != std::string::npos && l.find("\"data\":\"" + data + "\"") != std::string::npos) ++n;
  return n;
}

// A peer that cannot start says why, at once, instead of a long wait and a crash.
TEST_F(Interop, JsPeerThatFailsToStartIsReportedWithItsError) {
  auto t0 = std::chrono::steady_clock::now();
  JsPeer broken(std::map<std::string, std::string>{{"NODE_OPTIONS", "--require /nonexistent/preload.cjs"}});
  EXPECT_FALSE(broken.ok());
  EXPECT_NE(broken.error().find("Cannot find module"), std::string::npos) << broken.error();
  JsPeer missing(std::map<std::string, std::string>{{"PATH", "/nonexistent"}});
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("cannot run node"), std::string::npos) << missing.error();
  // Commands to the dead peer do not raise SIGPIPE.
  missing.command("{\"cmd\":\"exit\"}");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
}

// js publishes messages larger than the stream window (300 KB, and the largest that
// fits the 1 MiB transmit limit): all arrive, and a small one after them.
TEST_F(Interop, JsPublishesLargeGossipMessagesToUs) {
  JsPeer js(std::map<std::string, std::string>{{"PEER_GOSSIP", "1"}});
  ASSERT_TRUE(js.ok()) << js.error();
  auto host = make_host(true);
  const std::string topic = "/ormek/g3/blocks";
  ASSERT_TRUE(host->subscribe(topic));
  ASSERT_TRUE(js.call("\"cmd\":\"subscribe\",\"topic\":\"" + topic + "\""));
  host->dial(*Multiaddr::parse(js.addr));
  ASSERT_TRUE(wait_for<event::GossipSubscribed>(*host, 15s));
  ASSERT_TRUE(js.wait_line([&](const std::string& l) {
    return l.find("subscription-change") != std::string::npos && l.find(host->local_peer_id().to_base58()) != std::string::npos;
  }, 15s));
  std::this_thread::sleep_for(1500ms);  // the mesh forms on the heartbeats
  for (size_t size : {size_t(300000), size_t((1u << 20) - 1024)}) {
    auto r = js.call("\"cmd\":\"publish\",\"topic\":\"" + topic + "\",\"size\":" + std::to_string(size));
    ASSERT_TRUE(r);
    ASSERT_EQ(json_field(*r, "ok").value_or(""), "true") << *r;
    auto m = wait_for<event::GossipMessage>(*host, 10s);
    ASSERT_TRUE(m) << "a " << size << "-byte message from js never arrived";
    ASSERT_EQ(m->data.size(), size);
    for (size_t i = 0; i < size; i += 4093) ASSERT_EQ(m->data[i], uint8_t((i * 31 + 7) & 0xff)) << i;
  }
  ASSERT_TRUE(js.call("\"cmd\":\"publish\",\"topic\":\"" + topic + "\",\"data\":\"small-after\""));
  auto m = wait_for<event::GossipMessage>(*host, 10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, vesk_core::to_bytes("small-after"));
}

TEST_F(Interop, WeDialJsNoiseYamuxIdentifyPing) {
  JsPeer js;
  ASSERT_TRUE(js.ok()) << js.error();
  auto host = make_host();
  host->dial(*Multiaddr::parse(js.addr));
  auto est = wait_for<event::ConnectionEstablished>(*host, 10s);
  ASSERT_TRUE(est);
  EXPECT_EQ(est->peer.to_base58(), js.peer_id);
  EXPECT_TRUE(est->outbound);
  auto id = wait_for<event::Identified>(*host, 10s);
  ASSERT_TRUE(id);
  EXPECT_NE(std::find(id->info.protocols.begin(), id->info.protocols.end(), kBackfill), id->info.protocols.end());
  EXPECT_NE(std::find(id->info.protocols.begin(), id->info.protocols.end(), "/ipfs/ping/1.0.0"), id->info.protocols.end());
  auto ping = wait_for<event::Ping>(*host, 10s);
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->rtt) << ping->error;
  // js identified us with our protocol list and protocol version.
  auto line = js.wait_line([](const std::string& l) { return l.find("\"event\":\"identify\"") != std::string::npos; }, 10s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(kBackfill), std::string::npos);
  EXPECT_NE(line->find("/ipfs/id/1.0.0"), std::string::npos);
  EXPECT_EQ(json_field(*line, "protocolVersion").value_or(""), "/vesk/1.0.0");
}

TEST_F(Interop, JsDialsUsAndPings) {
  JsPeer js;
  ASSERT_TRUE(js.ok()) << js.error();
  auto host = make_host();
  auto addr = host->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(addr);
  auto full = addr->with_peer_id(host->local_peer_id()).to_string();
  auto r = js.call("\"cmd\":\"ping\",\"addr\":\"" + full + "\"");
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("\"ok\":true"), std::string::npos) << *r;
  auto est = wait_for<event::ConnectionEstablished>(*host, 10s);
  ASSERT_TRUE(est);
  EXPECT_FALSE(est->outbound);
  EXPECT_EQ(est->peer.to_base58(), js.peer_id);
  auto id = wait_for<event::Identified>(*host, 10s);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->peer.to_base58(), js.peer_id);
}

TEST_F(Interop, RequestResponseCarries16MiBBothWays) {
  JsPeer js;
  ASSERT_TRUE(js.ok()) << js.error();
  auto host = make_host();
  auto js_addr = *Multiaddr::parse(js.addr);
  auto js_id = *js_addr.peer_id();
  host->add_address(js_id, js_addr);
  constexpr size_t kBig = 16u << 20;
  // Our request, js answers 16 MiB; the request dials on its own.
  std::string req = "{\"respond\":" + std::to_string(kBig) + "}";
  auto t0 = std::chrono::steady_clock::now();
  auto id = host->send_request(js_id, kBackfill, Bytes(req.begin(), req.end()));
  std::optional<event::Response> resp;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!resp && std::chrono::steady_clock::now() < deadline) {
    auto e = host->next_event(1s);
    if (!e) continue;
    if (auto* f = std::get_if<event::OutboundFailure>(&*e)) FAIL() << f->error;
    if (auto* r = std::get_if<event::Response>(&*e); r && r->id == id) resp = *r;
  }
  ASSERT_TRUE(resp);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  ASSERT_EQ(resp->response.size(), kBig);
  for (size_t i = 0; i < kBig; i += 4093) ASSERT_EQ(resp->response[i], uint8_t((i * 31 + 7) & 0xff)) << i;

  // js's request, we answer 16 MiB.
  Bytes big(kBig);
  for (size_t i = 0; i < kBig; ++i) big[i] = uint8_t((i * 31 + 7) & 0xff);
  std::thread answer([&] {
    auto in = wait_for<event::InboundRequest>(*host, 10s);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->protocol, kBackfill);
    EXPECT_TRUE(host->respond(in->id, big));
    EXPECT_FALSE(host->respond(in->id, big)) << "a second answer for the same id";
  });
  auto r = js.call("\"cmd\":\"request\",\"peer\":\"" + host->local_peer_id().to_base58() + "\",\"respond\":" + std::to_string(kBig));
  answer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(json_field(*r, "len").value_or(""), std::to_string(kBig)) << *r;
  EXPECT_EQ(json_field(*r, "ok").value_or(""), "true") << *r;
  EXPECT_LT(std::stod(json_field(*r, "ms").value_or("1e9")), 8000.0);
}

size_t rss_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  size_t kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// A peer that floods pings and never reads is dropped at its queue budget; right
// after, a js peer connects, pings and gets a request answered within 2 s each, and
// (outside sanitizer builds, whose allocator keeps freed memory) our memory is back
// near where it started.
TEST_F(Interop, AfterAFloodingPeerIsDroppedJsIsServedPromptly) {
  JsPeer js;
  ASSERT_TRUE(js.ok()) << js.error();
  HostConfig cfg;
  cfg.identity_seed = vesk_core::os_random_array<32>();
  cfg.request_protocols = {kBackfill};
  cfg.budget.max_queued_bytes = 1u << 20;
  auto host = std::move(*Host::create(cfg));
  auto addr = *host->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  size_t before = rss_kib();
  testing::RawClient flood(port_of(addr.to_string()), nullptr, 4096);
  ASSERT_TRUE(flood.upgrade());
  Bytes pings;
  for (uint32_t i = 0; i < 5000; ++i) {
    Bytes f(yamux::kHeaderSize);
    yamux::encode_header(f.data(), {yamux::kPing, yamux::kSyn, 0, i});
    vesk_core::append(pings, f);
  }
  for (int i = 0; i < 1000; ++i) {
    Bytes burst;
    flood.seal(pings, burst);
    if (!flood.send_for(burst, 2000ms)) break;
  }
  auto over = wait_for<event::PeerOverBudget>(*host, 10s);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->resource, Resource::QueuedBytes);
  std::atomic<bool> stop{false};
  std::thread responder([&] {
    while (!stop)
      if (auto e = host->next_event(50ms))
        if (auto* r = std::get_if<event::InboundRequest>(&*e)) host->respond(r->id, r->request);
  });
  auto full = addr.with_peer_id(host->local_peer_id()).to_string();
  auto t0 = std::chrono::steady_clock::now();
  auto ping = js.call("\"cmd\":\"ping\",\"addr\":\"" + full + "\"", 5s);
  auto t1 = std::chrono::steady_clock::now();
  auto req = js.call("\"cmd\":\"request\",\"addr\":\"" + full + "\",\"size\":1000", 5s);
  auto t2 = std::chrono::steady_clock::now();
  stop = true;
  responder.join();
  ASSERT_TRUE(ping);
  EXPECT_EQ(json_field(*ping, "ok").value_or(""), "true") << *ping;
  EXPECT_LT(t1 - t0, 2s);
  ASSERT_TRUE(req);
  EXPECT_EQ(json_field(*req, "ok").value_or(""), "true") << *req;
  EXPECT_LT(t2 - t1, 2s);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(rss_kib(), before + 64 * 1024) << "memory did not come back near its baseline";
#else
  (void)before;
#endif
}

// One C++ and two js peers, fully connected, all subscribed: every message reaches
// every other subscriber exactly once.
TEST_F(Interop, GossipsubMeshDeliversExactlyOnce) {
  std::map<std::string, std::string> env = {{"PEER_GOSSIP", "1"}};
  JsPeer js1(env), js2(env);
  ASSERT_TRUE(js1.ok()) << js1.error();
  ASSERT_TRUE(js2.ok()) << js2.error();
  auto host = make_host(true);
  const std::string topic = "/ormek/g3/blocks";
  ASSERT_TRUE(host->subscribe(topic));
  for (auto* js : {&js1, &js2}) ASSERT_TRUE(js->call("\"cmd\":\"subscribe\",\"topic\":\"" + topic + "\""));
  ASSERT_TRUE(js1.call("\"cmd\":\"dial\",\"addr\":\"" + js2.addr + "\""));
  host->dial(*Multiaddr::parse(js1.addr));
  host->dial(*Multiaddr::parse(js2.addr));
  // Both js peers see our subscription, and we see theirs.
  size_t subs = 0;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (subs < 2 && std::chrono::steady_clock::now() < deadline)
    if (auto e = host->next_event(1s); e && std::holds_alternative<event::GossipSubscribed>(*e)) ++subs;
  ASSERT_EQ(subs, 2u);
  for (auto* js : {&js1, &js2}) {
    auto l = js->wait_line([&](const std::string& l) {
      return l.find("subscription-change") != std::string::npos && l.find(host->local_peer_id().to_base58()) != std::string::npos;
    }, 15s);
    ASSERT_TRUE(l);
  }
  // Let the meshes form (heartbeats every 500 ms).
  std::this_thread::sleep_for(2s);

  auto from_cpp = host->publish(topic, vesk_core::to_bytes("hello-from-cpp"));
  ASSERT_TRUE(from_cpp) << from_cpp.error();
  ASSERT_TRUE(js1.call("\"cmd\":\"publish\",\"topic\":\"" + topic + "\",\"data\":\"hello-from-js1\""));
  ASSERT_TRUE(js2.call("\"cmd\":\"publish\",\"topic\":\"" + topic + "\",\"data\":\"hello-from-js2\""));
  std::this_thread::sleep_for(3s);

  std::map<std::string, int> got;
  for (auto& e : host->take_events())
    if (auto* m = std::get_if<event::GossipMessage>(&e)) {
      EXPECT_EQ(m->topic, topic);
      ++got[std::string(m->data.begin(), m->data.end())];
    }
  EXPECT_EQ(got, (std::map<std::string, int>{{"hello-from-js1", 1}, {"hello-from-js2", 1}}));
  EXPECT_EQ(delivered(js1, "hello-from-cpp"), 1);
  EXPECT_EQ(delivered(js2, "hello-from-cpp"), 1);
  EXPECT_EQ(delivered(js1, "hello-from-js2"), 1);
  EXPECT_EQ(delivered(js2, "hello-from-js1"), 1);
  EXPECT_EQ(delivered(js1, "hello-from-js1"), 0);

  // Our node refuses to publish above the 1 MiB transmit limit.
  auto big = host->publish(topic, Bytes(1 << 20, 7));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "MessageTooLarge");
}

// A misbehaving publisher of ours (a raw libp2p dialer) injects messages with bad
// signatures into a mesh of one C++ and two js peers, through a js peer and through
// us: nobody delivers them, while its one honest message reaches every subscriber
// exactly once. Then a js peer publishes above the 1 MiB transmit limit: we refuse
// it (the other js peer, whose limit is larger, takes it) and delivery goes on.
TEST_F(Interop, GossipsubDropsForgedAndOversizedMessages) {
  std::map<std::string, std::string> env = {{"PEER_GOSSIP", "1"}};
  JsPeer js1(env), js2(env);
  ASSERT_TRUE(js1.ok()) << js1.error();
  ASSERT_TRUE(js2.ok()) << js2.error();
  auto host = make_host(true);
  auto our_addr = host->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(our_addr);
  const std::string topic = "/ormek/g3/txs";
  ASSERT_TRUE(host->subscribe(topic));
  for (auto* js : {&js1, &js2}) ASSERT_TRUE(js->call("\"cmd\":\"subscribe\",\"topic\":\"" + topic + "\""));
  ASSERT_TRUE(js1.call("\"cmd\":\"dial\",\"addr\":\"" + js2.addr + "\""));
  host->dial(*Multiaddr::parse(js1.addr));
  host->dial(*Multiaddr::parse(js2.addr));
  std::vector<Event> events;
  auto gather = [&](std::chrono::milliseconds wait, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done() && std::chrono::steady_clock::now() < deadline)
      if (auto e = host->next_event(100ms)) events.push_back(std::move(*e));
  };
  auto ours = [&](const std::function<bool(const event::GossipMessage&)>& pred) {
    int n = 0;
    for (auto& e : events)
      if (auto* m = std::get_if<event::GossipMessage>(&e); m && pred(*m)) ++n;
    return n;
  };
  auto ours_text = [&](const std::string& data) {
    return ours([&](auto& m) { return m.data == vesk_core::to_bytes(data); });
  };
  gather(15s, [&] {
    size_t subs = 0;
    for (auto& e : events) subs += std::holds_alternative<event::GossipSubscribed>(e);
    return subs >= 2;
  });
  for (auto* js : {&js1, &js2})
    ASSERT_TRUE(js->wait_line([&](const std::string& l) {
      return l.find("subscription-change") != std::string::npos && l.find(host->local_peer_id().to_base58()) != std::string::npos;
    }, 15s));
  std::this_thread::sleep_for(1500ms);  // meshes form on the heartbeats

  namespace ed = vesk_sqisign::ed25519;
  auto author = ed::keypair_from_seed(vesk_core::os_random_array<32>());
  auto stranger = ed::keypair_from_seed(vesk_core::os_random_array<32>());
  auto signed_msg = [&](const std::string& data, uint64_t seq, const ed::KeyPair& signer) {
    PubsubMessage m;
    m.from = PeerId::from_ed25519(author.public_key).to_bytes();
    m.data = vesk_core::to_bytes(data);
    m.seqno = Bytes(8);
    vesk_core::store_be64(m.seqno->data(), seq);
    m.topic = topic;
    Bytes to_sign = vesk_core::to_bytes(kPubsubSignPrefix);
    vesk_core::append(to_sign, encode_message(m, false));
    auto sig = ed::sign(signer, to_sign);
    m.signature = Bytes(sig.begin(), sig.end());
    return m;
  };
  const std::vector<std::string> forged = {"raw-flipped-bit", "raw-other-signer", "raw-unsigned", "raw-signed-other-data"};
  std::vector<PubsubMessage> msgs = {signed_msg(forged[0], 1, author), signed_msg(forged[1], 2, stranger),
                                     signed_msg(forged[2], 3, author), signed_msg("something else", 4, author)};
  (*msgs[0].signature)[10] ^= 0x04;
  msgs[2].signature.reset();
  msgs[3].data = vesk_core::to_bytes(forged[3]);
  msgs.push_back(signed_msg("raw-honest", 5, author));  // last: once it is everywhere, so would the forgeries be

  auto inject = [&](testing::RawClient& raw) {
    if (!raw.upgrade()) return false;
    Bytes neg = testing::RawClient::ms("/multistream/1.0.0");
    vesk_core::append(neg, testing::RawClient::ms(kMeshsub11));
    if (!raw.send_frame(yamux::kData, yamux::kSyn, 1, uint32_t(neg.size()), neg)) return false;
    // Both multistream answers (header and protocol) before the first RPC.
    for (uint32_t answered = 0; answered < neg.size();) {
      auto h = raw.next_frame();
      if (!h) return false;
      if (h->stream_id == 1 && (h->flags & yamux::kRst)) return false;
      if (h->stream_id == 1 && h->type == yamux::kData) answered += h->length;
    }
    PubsubRpc rpc;
    rpc.subscriptions.push_back({true, topic});
    rpc.messages = msgs;
    Bytes body = encode_rpc(rpc), frame;
    put_uvarint(frame, body.size());
    vesk_core::append(frame, body);
    return raw.send_frame(yamux::kData, 0, 1, uint32_t(frame.size()), frame);
  };
  testing::RawClient via_js(port_of(js1.addr)), via_us(port_of(our_addr->to_string()));
  ASSERT_TRUE(inject(via_js));
  ASSERT_TRUE(inject(via_us));
  gather(10s, [&] { return ours_text("raw-honest") >= 1 && delivered(js1, "raw-honest") >= 1 && delivered(js2, "raw-honest") >= 1; });
  gather(500ms, [] { return false; });  // room for stragglers and duplicates
  EXPECT_EQ(ours_text("raw-honest"), 1);
  EXPECT_EQ(delivered(js1, "raw-honest"), 1);
  EXPECT_EQ(delivered(js2, "raw-honest"), 1);
  for (auto& f : forged) {
    EXPECT_EQ(ours_text(f), 0) << f;
    EXPECT_EQ(delivered(js1, f), 0) << f;
    EXPECT_EQ(delivered(js2, f), 0) << f;
  }

  // js has no publish limit of its own: its 1 MiB + 1 byte message goes out and js2
  // takes it; we refuse it (the stream that carried it is reset, the connections stay
  // up, and our own messages still reach both js peers).
  constexpr size_t kOver = (1u << 20) + 1;
  auto big = js1.call("\"cmd\":\"publish\",\"topic\":\"" + topic + "\",\"size\":" + std::to_string(kOver));
  ASSERT_TRUE(big);
  EXPECT_EQ(json_field(*big, "ok").value_or(""), "true") << *big;
  ASSERT_TRUE(js2.wait_line([&](const std::string& l) {
    return l.find("\"event\":\"message\"") != std::string::npos && l.find("\"len\":" + std::to_string(kOver)) != std::string::npos;
  }, 10s));
  gather(500ms, [] { return false; });
  EXPECT_EQ(ours([&](auto& m) { return m.data.size() > (1u << 20); }), 0);
  for (auto& e : events)
    if (auto* c = std::get_if<event::ConnectionClosed>(&e)) ADD_FAILURE() << "connection closed: " << c->cause;
  ASSERT_TRUE(host->publish(topic, vesk_core::to_bytes("after-the-big-one")));
  for (auto* js : {&js1, &js2})
    EXPECT_TRUE(js->wait_line([](const std::string& l) { return l.find("\"data\":\"after-the-big-one\"") != std::string::npos; }, 10s));
}

// js asks our Kademlia server FIND_NODE and gets our 20 closest peers to the key.
TEST_F(Interop, KademliaFindNodeFromJs) {
  JsPeer js(std::map<std::string, std::string>{{"PEER_KAD", "1"}});
  ASSERT_TRUE(js.ok()) << js.error();
  auto host = make_host(false, true);
  auto js_id = *PeerId::parse(js.peer_id);
  host->dial(*Multiaddr::parse(js.addr));
  ASSERT_TRUE(wait_for<event::KadRoutingUpdated>(*host, 10s, [&](auto& e) { return e.peer == js_id; }));
  // More peers than one answer holds, so the choice of the closest matters.
  for (int i = 0; i < 60; ++i)
    host->kad_add_address(PeerId::random(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(1 + i)));
  std::this_thread::sleep_for(500ms);
  auto table = host->kad_routing_peers();
  ASSERT_GT(table.size(), 21u);
  const std::string key = "some-record-key";
  auto target = kad::key_of(vesk_core::as_bytes(key));
  std::vector<PeerId> expect;
  for (auto& p : table)
    if (p != js_id) expect.push_back(p);
  std::sort(expect.begin(), expect.end(), [&](auto& a, auto& b) { return kad::closer(target, kad::key_of(a.bytes()), kad::key_of(b.bytes())); });
  expect.resize(kad::kBucketSize);
  auto r = js.call("\"cmd\":\"closest\",\"key\":\"" + key + "\"", 60s);
  ASSERT_TRUE(r);
  auto us = host->local_peer_id().to_base58();
  auto at = r->find("{\"from\":\"" + us + "\"");
  ASSERT_NE(at, std::string::npos) << *r;
  auto closer = json_field(r->substr(at), "closer").value_or("");
  std::set<std::string> got;
  for (size_t q = closer.find('"'); q != std::string::npos; q = closer.find('"', closer.find('"', q + 1) + 1))
    got.insert(closer.substr(q + 1, closer.find('"', q + 1) - q - 1));
  std::set<std::string> want;
  for (auto& p : expect) want.insert(p.to_base58());
  EXPECT_EQ(got, want);
}

// Our one bootstrap query walks js peers and learns the peer only js knew.
TEST_F(Interop, KademliaBootstrapAgainstJs) {
  std::map<std::string, std::string> env = {{"PEER_KAD", "1"}};
  JsPeer js1(env), js2(env);
  ASSERT_TRUE(js1.ok()) << js1.error();
  ASSERT_TRUE(js2.ok()) << js2.error();
  ASSERT_TRUE(js1.call("\"cmd\":\"dial\",\"addr\":\"" + js2.addr + "\""));
  std::this_thread::sleep_for(1s);
  auto host = make_host(false, true);
  auto a1 = *Multiaddr::parse(js1.addr);
  host->kad_add_address(*a1.peer_id(), a1);
  host->kad_bootstrap();
  auto done = wait_for<event::KadBootstrapDone>(*host, 30s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok) << done->error;
  EXPECT_GE(done->peers_found, 2u);
  auto table = host->kad_routing_peers();
  auto js2_id = *PeerId::parse(js2.peer_id);
  EXPECT_NE(std::find(table.begin(), table.end(), js2_id), table.end());
}

}  // namespace
}  // namespace vesk_p2p
