// Two hosts over loopback, and peers that misbehave at each layer: the host drops
// them and keeps serving others.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <thread>

#include "raw_client.hpp"
#include "test_hosts.hpp"
#include "vesk_p2p/host.hpp"
#include "vesk_p2p/traffic.hpp"

namespace vesk_p2p {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::make_host;
using testing::port_of;
using testing::round_trip;
using testing::wait_for;
using testing::kProto;

struct Pair : ::testing::Test {
  void SetUp() override {
    server = make_host();
    client = make_host();
    addr = *server->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    client->add_address(server->local_peer_id(), addr);
  }
  std::unique_ptr<Host> server, client;
  Multiaddr addr;
};

TEST_F(Pair, RequestResponseIdentifyPing) {
  client->dial(addr);
  auto id = wait_for<event::Identified>(*client, 5s);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->info.protocol_version, "/vesk/1.0.0");
  EXPECT_NE(std::find(id->info.protocols.begin(), id->info.protocols.end(), kProto), id->info.protocols.end());
  auto resp = round_trip(*client, *server, vesk_core::to_bytes("range 1..5"), vesk_core::to_bytes("blocks"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(*resp, vesk_core::to_bytes("blocks"));
  // Empty request and empty answer are legal messages.
  auto empty = round_trip(*client, *server, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(client->respond(999, {}));  // unknown id
}

// Two large answers in flight on one connection at once: their Yamux frames
// interleave and straddle Noise frames, and each arrives byte for byte (also past
// the sizes where the receive buffer changes how it grows).
TEST_F(Pair, ConcurrentLargeAnswersArriveIntact) {
  auto pattern = [](size_t n, uint8_t salt) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 131 + (i >> 11)) ^ salt);
    return b;
  };
  const std::vector<Bytes> answers = {pattern((5u << 20) + 12345, 0x3c), pattern((3u << 20) + 7, 0xa5), pattern(70000, 0x11)};
  std::map<RequestId, size_t> which;
  for (size_t i = 0; i < answers.size(); ++i)
    which[client->send_request(server->local_peer_id(), kProto, Bytes{uint8_t(i)})] = i;
  std::vector<event::InboundRequest> ins;
  while (ins.size() < answers.size()) {
    auto in = wait_for<event::InboundRequest>(*server, 5s);
    ASSERT_TRUE(in);
    ins.push_back(*in);
  }
  for (auto& in : ins) ASSERT_TRUE(server->respond(in.id, answers[in.request.at(0)]));
  size_t got = 0;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (got < answers.size() && std::chrono::steady_clock::now() < deadline) {
    auto e = client->next_event(500ms);
    if (!e) continue;
    if (auto* f = std::get_if<event::OutboundFailure>(&*e)) FAIL() << f->error;
    if (auto* r = std::get_if<event::Response>(&*e)) {
      ASSERT_TRUE(which.count(r->id));
      EXPECT_TRUE(r->response == answers[which[r->id]]) << "answer " << which[r->id] << " differs, size " << r->response.size();
      ++got;
    }
  }
  EXPECT_EQ(got, answers.size());
}

GossipsubConfig quick_gossip() {
  GossipsubConfig g;
  g.heartbeat_initial_delay = 100ms;
  return g;
}

// Length-prefixed frames larger than the 256 KiB stream window: the reader grants
// the credit the frame needs, so 400 KB and nearly 1 MiB messages arrive, and so
// does a small one after them (the stream is not stalled).
TEST(Host, LargeGossipMessagesAndRequestsFlow) {
  auto tune = [](HostConfig& c) { c.gossipsub = quick_gossip(); };
  auto a = make_host(tune), b = make_host(tune);
  const std::string topic = "/ormek/g3/blocks";
  ASSERT_TRUE(a->subscribe(topic));
  ASSERT_TRUE(b->subscribe(topic));
  auto addr = *b->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  a->add_address(b->local_peer_id(), addr);
  a->dial(addr);
  ASSERT_TRUE(wait_for<event::GossipSubscribed>(*b, 5s));
  ASSERT_TRUE(wait_for<event::GossipSubscribed>(*a, 5s));
  const std::vector<size_t> sizes = {400000, (1u << 20) - 256, 10};
  for (size_t i = 0; i < sizes.size(); ++i) {
    Bytes data(sizes[i], uint8_t(0x30 + i));
    auto id = a->publish(topic, data);
    ASSERT_TRUE(id) << id.error();
    auto got = wait_for<event::GossipMessage>(*b, 10s);
    ASSERT_TRUE(got) << "message of " << sizes[i] << " bytes never arrived";
    EXPECT_EQ(got->data, data);
  }
  for (size_t n : {size_t(400000), size_t(1u << 20)}) {
    auto r = round_trip(*a, *b, Bytes(n, 0x41), Bytes(n, 0x42));
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(*r, Bytes(n, 0x42));
  }
  ASSERT_TRUE(a->publish(topic, vesk_core::to_bytes("small after")));
  auto last = wait_for<event::GossipMessage>(*b, 5s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, vesk_core::to_bytes("small after"));
}

// With votes in the bulk class, a connection carries a flood of them beside blocks and
// large requests: every message and answer arrives whole, votes and blocks each in order.
TEST(Host, BulkVotesBesideBlocksAndRequestsArriveWholeAndInOrder) {
  const std::string votes = "/ormek/g3/finality-votes", blocks = "/ormek/g3/blocks";
  auto tune = [&](HostConfig& c) {
    c.gossipsub = quick_gossip();
    c.gossipsub->bulk_topics = {votes};
    c.gossipsub->content_id_topics = {votes};
  };
  auto a = make_host(tune), b = make_host(tune);
  for (auto* h : {a.get(), b.get()}) {
    ASSERT_TRUE(h->subscribe(votes));
    ASSERT_TRUE(h->subscribe(blocks));
  }
  auto addr = *b->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  a->add_address(b->local_peer_id(), addr);
  a->dial(addr);
  // Both topics arrive in one message, but each is counted (and told) in turn: a publish
  // on the second one right after the first one's event may still find no subscriber.
  auto both_subscribed = [&](Host& h) {
    std::set<std::string> seen;
    while (seen.size() < 2) {
      auto s = wait_for<event::GossipSubscribed>(h, 5s);
      if (!s) return false;
      seen.insert(s->topic);
    }
    return true;
  };
  ASSERT_TRUE(both_subscribed(*b));
  ASSERT_TRUE(both_subscribed(*a));
  const size_t kVotes = 3000, kBlocks = 30;
  auto vote = [](size_t i) { return Bytes(200 + i % 50, uint8_t(i)); };
  auto block = [](size_t i) { return Bytes(100000 + i, uint8_t(0x80 + i)); };
  for (size_t i = 0; i < kVotes; ++i) {
    ASSERT_TRUE(a->publish(votes, vote(i)));
    if (i % 100 == 0) {
      ASSERT_TRUE(a->publish(blocks, block(i / 100)));
    }
  }
  // A large request while the votes are still queued: its frames pass theirs.
  const Bytes request(300000, 0x41), answer(300000, 0x42);
  const auto rid = a->send_request(b->local_peer_id(), kProto, request);
  size_t got_votes = 0, got_blocks = 0;
  bool asked = false;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((got_votes < kVotes || got_blocks < kBlocks || !asked) && std::chrono::steady_clock::now() < deadline) {
    auto e = b->next_event(1s);
    if (auto* in = e ? std::get_if<event::InboundRequest>(&*e) : nullptr) {
      EXPECT_EQ(in->request, request);
      b->respond(in->id, answer);
      asked = true;
    }
    auto* m = e ? std::get_if<event::GossipMessage>(&*e) : nullptr;
    if (!m) continue;
    if (m->topic == votes) {
      EXPECT_EQ(m->data, vote(got_votes++));
    } else {
      EXPECT_EQ(m->data, block(got_blocks++));
    }
  }
  EXPECT_EQ(got_votes, kVotes);
  EXPECT_EQ(got_blocks, kBlocks);
  auto r = wait_for<event::Response>(*a, 10s, [&](const event::Response& x) { return x.id == rid; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response, answer);
  for (size_t n : {size_t(300000), size_t(20)}) {
    auto r = round_trip(*a, *b, Bytes(n, 0x41), Bytes(n, 0x42));
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(*r, Bytes(n, 0x42));
  }
}

// The process's traffic is counted by kind: a topic's messages out and in, the copies
// that came in already seen, a protocol's requests and answers, the subscriptions.
TEST(Host, TrafficIsCountedByKind) {
  const std::string topic = "/test/traffic/votes";
  auto tune = [&](HostConfig& c) {
    c.gossipsub = quick_gossip();
    c.gossipsub->content_id_topics = {topic};
  };
  const Traffic start = traffic_in_process();
  auto a = make_host(tune), b = make_host(tune);
  ASSERT_TRUE(a->subscribe(topic));
  ASSERT_TRUE(b->subscribe(topic));
  auto addr = *b->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  a->add_address(b->local_peer_id(), addr);
  a->dial(addr);
  ASSERT_TRUE(wait_for<event::GossipSubscribed>(*b, 5s));
  ASSERT_TRUE(wait_for<event::GossipSubscribed>(*a, 5s));
  const Traffic before = traffic_in_process();
  EXPECT_GE(before.subscriptions.out.messages, start.subscriptions.out.messages + 2);
  EXPECT_GE(before.subscriptions.in.messages, start.subscriptions.in.messages + 2);
  EXPECT_FALSE(before.topics.contains(topic));
  // The same content twice (a content-id topic sends it again): the second copy is seen.
  const Bytes data(300, 7);
  ASSERT_TRUE(a->publish(topic, data));
  ASSERT_TRUE(wait_for<event::GossipMessage>(*b, 5s));
  ASSERT_TRUE(a->publish(topic, data));
  ASSERT_TRUE(a->publish(topic, Bytes(10, 8)));
  auto last = wait_for<event::GossipMessage>(*b, 5s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, Bytes(10, 8));
  ASSERT_TRUE(round_trip(*a, *b, Bytes(1000, 1), Bytes(5000, 2)));
  const Traffic after = traffic_in_process();
  const TrafficInOut& t = after.topics.at(topic);
  EXPECT_EQ(t.out.messages, 3u);
  EXPECT_EQ(t.in.messages, 3u);
  EXPECT_EQ(t.in_seen.messages, 1u);
  // All three went out as a's own publishes (b, a's only peer, forwards nothing).
  EXPECT_EQ(t.out_own.messages, 3u);
  EXPECT_EQ(t.out_own.bytes, t.out.bytes);
  // Frames out hold the data and some 150 bytes of author, number, signature and topic;
  // what comes in is the same messages without the frame's few bytes of prefix.
  EXPECT_GT(t.out.bytes, 610u + 3 * 100);
  EXPECT_LT(t.out.bytes, 610u + 3 * 200);
  EXPECT_LE(t.in.bytes, t.out.bytes);
  EXPECT_GE(t.in.bytes + 3 * 8, t.out.bytes);
  // The seen copy is the first message again: a third of what came in, with the 290 bytes
  // the last one lacks.
  EXPECT_NEAR(double(t.in_seen.bytes), double(t.in.bytes + 290) / 3, 8.0);
  const auto proto = [](const Traffic& x) {
    auto it = x.protocols.find(testing::kProto);
    return it == x.protocols.end() ? TrafficInOut{} : it->second;
  };
  EXPECT_EQ(proto(after).out.messages - proto(before).out.messages, 2u);  // the request and its answer
  EXPECT_EQ(proto(after).out.bytes - proto(before).out.bytes, 6000u);
  EXPECT_EQ(proto(after).in.messages - proto(before).in.messages, 2u);
  EXPECT_EQ(proto(after).in.bytes - proto(before).in.bytes, 6000u);
}

// The largest message whose frame fits the 1 MiB transmit limit goes out; one byte more,
// and 1 MiB + 1, are refused at the call, with or without a subscriber to send to.
TEST(Host, PublishAtTheFrameLimitGoesOutOneByteMoreIsRefused) {
  auto tune = [](HostConfig& c) { c.gossipsub = quick_gossip(); };
  auto a = make_host(tune), b = make_host(tune);
  const std::string topic = "/ormek/g3/blocks";
  const size_t limit = GossipsubConfig{}.max_transmit_size;
  ASSERT_EQ(limit, size_t(1) << 20);
  size_t fits = limit;
  while (signed_message_frame_body_size(a->local_peer_id().bytes().size(), topic.size(), fits) > limit) --fits;
  ASSERT_TRUE(a->subscribe(topic));
  for (size_t n : {fits + 1, limit + 1}) {
    auto alone = a->publish(topic, Bytes(n, 1));
    ASSERT_FALSE(alone) << n;
    EXPECT_EQ(alone.error(), "MessageTooLarge") << n;
  }
  ASSERT_TRUE(b->subscribe(topic));
  auto addr = *b->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  a->add_address(b->local_peer_id(), addr);
  a->dial(addr);
  ASSERT_TRUE(wait_for<event::GossipSubscribed>(*a, 5s));
  for (size_t n : {fits + 1, limit + 1}) {
    auto r = a->publish(topic, Bytes(n, 2));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), "MessageTooLarge") << n;
  }
  Bytes largest(fits, 3);
  auto id = a->publish(topic, largest);
  ASSERT_TRUE(id) << id.error();
  auto got = wait_for<event::GossipMessage>(*b, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, largest);
}

// A run published in one go: numbered in its order (an oversized message keeps its
// number and fails alone), delivered in that order, and the next single publish takes
// the number after the run. Without subscribers every message of the run fails (one too
// large for the frame as such).
TEST(Host, PublishBatchKeepsOrderNumbersAndErrors) {
  auto tune = [](HostConfig& c) { c.gossipsub = quick_gossip(); };
  auto a = make_host(tune), b = make_host(tune);
  const std::string topic = "/ormek/g3/txs";
  ASSERT_TRUE(a->subscribe(topic));
  ASSERT_TRUE(b->subscribe(topic));
  std::vector<Bytes> lonely(3, vesk_core::to_bytes("nobody hears"));
  lonely.push_back(Bytes((1u << 20) + 1, 0x55));  // could not go out to anyone
  const auto lonely_results = a->publish_batch(topic, lonely);
  ASSERT_EQ(lonely_results.size(), 4u);
  for (size_t i = 0; i < lonely_results.size(); ++i) {
    ASSERT_FALSE(lonely_results[i]);
    EXPECT_EQ(lonely_results[i].error(), i == 3 ? "MessageTooLarge" : "InsufficientPeers");
  }
  auto addr = *b->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  a->add_address(b->local_peer_id(), addr);
  a->dial(addr);
  ASSERT_TRUE(wait_for<event::GossipSubscribed>(*b, 5s));
  ASSERT_TRUE(wait_for<event::GossipSubscribed>(*a, 5s));

  std::vector<Bytes> run;
  for (int i = 0; i < 40; ++i) run.push_back(vesk_core::to_bytes("message " + std::to_string(i)));
  run[17] = Bytes((1u << 20) + 1, 0x55);  // over max_transmit_size
  const auto sent = run;
  auto results = a->publish_batch(topic, run);
  ASSERT_EQ(results.size(), sent.size());
  // An id is the author's text followed by the number in decimal.
  const std::string author = a->local_peer_id().to_base58();
  auto seqno_of = [&](const std::string& id) {
    EXPECT_EQ(id.substr(0, author.size()), author);
    return std::stoull(id.substr(author.size()));
  };
  std::optional<uint64_t> first;
  for (size_t i = 0; i < results.size(); ++i) {
    if (i == 17) {
      ASSERT_FALSE(results[i]);
      EXPECT_EQ(results[i].error(), "MessageTooLarge");
      continue;
    }
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error();
    if (!first) first = seqno_of(*results[i]);
    EXPECT_EQ(seqno_of(*results[i]), *first + i) << i;
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    if (i == 17) continue;
    auto got = wait_for<event::GossipMessage>(*b, 5s);
    ASSERT_TRUE(got) << "message " << i << " never arrived";
    EXPECT_EQ(got->data, sent[i]) << i;
    ASSERT_EQ(got->seqno.size(), 8u);
    EXPECT_EQ(vesk_core::load_be64(got->seqno.data()), *first + i) << i;
  }
  auto after = a->publish(topic, vesk_core::to_bytes("single after"));
  ASSERT_TRUE(after);
  EXPECT_EQ(seqno_of(*after), *first + sent.size());
}

// A peer restarted under the same id connects while the host still holds the old
// process's connection. When that one closes, gossip moves to the new connection and
// the new process hears the host's subscriptions, so its publishes reach the host.
TEST(Host, RestartedPeerLearnsSubscriptionsWhenOldConnectionCloses) {
  const auto seed = vesk_core::os_random_array<32>();
  auto tune = [](HostConfig& c) { c.gossipsub = quick_gossip(); };
  auto same_id = [&](HostConfig& c) {
    c.gossipsub = quick_gossip();
    c.identity_seed = seed;
  };
  const std::string topic = "/ormek/g3/blocks";
  auto host = make_host(tune);
  ASSERT_TRUE(host->subscribe(topic));
  auto addr = *host->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  auto old_process = make_host(same_id);
  ASSERT_TRUE(old_process->subscribe(topic));
  old_process->dial(addr);
  ASSERT_TRUE(wait_for<event::GossipSubscribed>(*old_process, 5s));
  auto restarted = make_host(same_id);
  ASSERT_TRUE(restarted->subscribe(topic));
  restarted->dial(addr);
  ASSERT_TRUE(wait_for<event::ConnectionEstablished>(
      *host, 5s, [](const event::ConnectionEstablished& e) { return e.num_established == 2; }));
  old_process.reset();
  ASSERT_TRUE(wait_for<event::GossipSubscribed>(*restarted, 5s)) << "the host's subscriptions never reached the new process";
  const Bytes data = vesk_core::to_bytes("from the restarted process");
  ASSERT_TRUE(restarted->publish(topic, data));
  auto got = wait_for<event::GossipMessage>(*host, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, data);
}

TEST(Host, ReadCapCutsLongMessages) {
  auto tune = [](HostConfig& c) { c.request_read_cap = 1000; };
  auto server = make_host(tune), client = make_host(tune);
  auto addr = *server->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  client->add_address(server->local_peer_id(), addr);
  auto exact = round_trip(*client, *server, Bytes(10, 1), Bytes(1000, 2));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 1000u);
  auto cut = round_trip(*client, *server, Bytes(10, 1), Bytes(300000, 3));
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, Bytes(1000, 3));
  // A request of exactly the cap is whole; a longer one is not handed on as if it
  // were: its stream is reset and both sides see a failure.
  auto whole = round_trip(*client, *server, Bytes(1000, 5), vesk_core::to_bytes("ok"));
  ASSERT_TRUE(whole);
  auto id = client->send_request(server->local_peer_id(), kProto, Bytes(5000, 4));
  auto in = wait_for<event::InboundFailure>(*server, 5s);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->error, "request exceeds the read cap");
  EXPECT_EQ(in->kind, ErrorKind::TooLarge);
  auto out = wait_for<event::OutboundFailure>(*client, 5s, [&](auto& f) { return f.id == id; });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, ErrorKind::StreamReset) << out->error;
}

TEST_F(Pair, UnansweredRequestTimesOutAndUnsupportedProtocolFails) {
  auto c = make_host([](HostConfig& cfg) { cfg.request_timeout = 400ms; });
  c->add_address(server->local_peer_id(), addr);
  auto id = c->send_request(server->local_peer_id(), kProto, vesk_core::to_bytes("x"));
  ASSERT_TRUE(wait_for<event::InboundRequest>(*server, 5s));
  auto f = wait_for<event::OutboundFailure>(*c, 5s, [&](auto& e) { return e.id == id; });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->error, "Timeout");
  EXPECT_EQ(f->kind, ErrorKind::Timeout);
  auto id2 = c->send_request(server->local_peer_id(), "/not/spoken/1", {});
  auto f2 = wait_for<event::OutboundFailure>(*c, 5s, [&](auto& e) { return e.id == id2; });
  ASSERT_TRUE(f2);
  EXPECT_NE(f2->error.find("not supported"), std::string::npos) << f2->error;
  EXPECT_EQ(f2->kind, ErrorKind::UnsupportedProtocol);
  auto id3 = c->send_request(PeerId::random(), kProto, {});
  auto f3 = wait_for<event::OutboundFailure>(*c, 5s, [&](auto& e) { return e.id == id3; });
  ASSERT_TRUE(f3);
  EXPECT_NE(f3->error.find("dial failure"), std::string::npos) << f3->error;
  EXPECT_EQ(f3->kind, ErrorKind::DialFailure);
}

TEST_F(Pair, DialChecksThePeerIdNamedInTheAddress) {
  auto wrong = addr.with_peer_id(PeerId::random());
  client->dial(wrong);
  auto f = wait_for<event::OutgoingConnectionFailed>(*client, 5s);
  ASSERT_TRUE(f);
  EXPECT_NE(f->error.find("peer id mismatch"), std::string::npos) << f->error;
  EXPECT_EQ(f->kind, ErrorKind::PeerIdMismatch);
  client->dial(addr.with_peer_id(server->local_peer_id()));
  ASSERT_TRUE(wait_for<event::ConnectionEstablished>(*client, 5s));
}

TEST(Host, IdleConnectionsCloseAndDisconnectWorks) {
  auto a = make_host([](HostConfig& c) { c.idle_timeout = 300ms; });
  auto b = make_host();
  auto addr = *a->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  b->dial(addr);
  ASSERT_TRUE(wait_for<event::ConnectionEstablished>(*a, 5s));
  auto closed = wait_for<event::ConnectionClosed>(*a, 5s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->cause, "idle timeout");
  EXPECT_EQ(closed->kind, ErrorKind::Timeout);
  EXPECT_EQ(closed->num_established, 0u);
  // Disconnecting from a peer that keeps its connections (no short idle time-out on
  // its side to race with) closes for the local reason.
  auto c = make_host();
  b->dial(*c->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
  auto est = wait_for<event::ConnectionEstablished>(*b, 5s, [&](auto& e) { return e.peer == c->local_peer_id(); });
  ASSERT_TRUE(est);
  b->disconnect(est->peer);
  auto local = wait_for<event::ConnectionClosed>(*b, 5s, [&](auto& e) { return e.connection == est->connection; });
  ASSERT_TRUE(local);
  EXPECT_EQ(local->cause, "closed by local request");
  EXPECT_EQ(local->kind, ErrorKind::LocalClose);
  EXPECT_TRUE(b->connected_peers().empty());
}

TEST(Host, ConnectionLimitsFromEnvironment) {
  struct Case { const char* value; std::optional<uint32_t> want; };
  const Case cases[] = {{"0", 0u}, {"+3", 3u}, {"-3", 200u}, {" 3", 200u}, {"3 ", 200u}, {"4294967295", 4294967295u}, {"4294967296", 200u}, {"x", 200u}};
  for (auto& c : cases) {
    setenv("VESK_P2P_MAX_INCOMING", c.value, 1);
    EXPECT_EQ(ConnectionLimits::from_env().max_established_incoming, c.want) << c.value;
  }
  unsetenv("VESK_P2P_MAX_INCOMING");
  auto d = ConnectionLimits::from_env();
  EXPECT_EQ(d.max_pending_incoming, 64u);
  EXPECT_EQ(d.max_established_per_peer, 4u);
  EXPECT_EQ(d.max_established_total, 300u);

  // No incoming connection at all when the limit is 0; outgoing still works.
  auto closed = make_host([](HostConfig& c) { c.limits.max_established_incoming = 0; });
  auto other = make_host();
  auto addr = *closed->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  auto other_addr = *other->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  other->dial(addr);
  auto f = wait_for<event::IncomingConnectionFailed>(*closed, 5s);
  ASSERT_TRUE(f);
  EXPECT_NE(f->error.find("connection limit"), std::string::npos);
  EXPECT_EQ(f->kind, ErrorKind::ConnectionLimit);
  closed->dial(other_addr);
  ASSERT_TRUE(wait_for<event::ConnectionEstablished>(*closed, 5s));
}

TEST(Host, PerPeerLimit) {
  auto a = make_host([](HostConfig& c) { c.limits.max_established_per_peer = 1; });
  auto b = make_host();
  auto addr = *a->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  b->dial(addr);
  ASSERT_TRUE(wait_for<event::ConnectionEstablished>(*a, 5s));
  b->dial(addr);
  auto f = wait_for<event::IncomingConnectionFailed>(*a, 5s);
  ASSERT_TRUE(f);
  EXPECT_NE(f->error.find("per peer"), std::string::npos) << f->error;
  EXPECT_EQ(f->kind, ErrorKind::ConnectionLimit);
}

// Each bad peer is dropped, and a good peer is served afterwards.
struct BadPeers : ::testing::Test {
  void SetUp() override {
    server = make_host([](HostConfig& c) {
      c.handshake_timeout = 500ms;
      c.max_streams_per_connection = 8;
      c.max_request_streams_per_connection = 3;
    });
    addr = *server->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    port = port_of(addr);
  }
  void TearDown() override {
    auto good = make_host();
    good->add_address(server->local_peer_id(), addr);
    auto r = round_trip(*good, *server, vesk_core::to_bytes("still there?"), vesk_core::to_bytes("yes"));
    ASSERT_TRUE(r) << "the host stopped serving good peers";
    EXPECT_EQ(*r, vesk_core::to_bytes("yes"));
  }
  std::unique_ptr<Host> server;
  Multiaddr addr;
  uint16_t port = 0;
};

TEST_F(BadPeers, GarbageAtEachLayer) {
  {  // before multistream-select
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    c.send(Bytes(64, 0xff));
    EXPECT_TRUE(c.closed_by_peer(3s));
  }
  {  // a Noise message that is not one
    RawClient c(port);
    Bytes hello = RawClient::ms("/multistream/1.0.0");
    vesk_core::append(hello, RawClient::ms("/noise"));
    c.send(hello);
    Bytes junk{0x00, 0x40};
    junk.resize(2 + 64, 0x5a);
    c.send(junk);
    EXPECT_TRUE(c.closed_by_peer(3s));
  }
  {  // garbage ciphertext after the handshake
    RawClient c(port);
    ASSERT_TRUE(c.secure());
    c.send(Bytes{0x00, 0x20});
    c.send(Bytes(32, 0x11));
    EXPECT_TRUE(c.closed_by_peer(3s));
  }
  {  // a valid frame with a bad Yamux version
    RawClient c(port);
    ASSERT_TRUE(c.upgrade());
    Bytes bad(12, 0);
    bad[0] = 9;
    c.send_plain(bad);
    EXPECT_TRUE(c.closed_by_peer(3s));
  }
  auto f = wait_for<event::IncomingConnectionFailed>(*server, 3s);
  ASSERT_TRUE(f);
}

TEST_F(BadPeers, LazyDialerIsAccepted) {
  RawClient c(port);
  ASSERT_TRUE(c.upgrade(/*lazy=*/true));
  c.send_frame(yamux::kPing, yamux::kSyn, 0, 77);
  std::optional<yamux::Header> h;
  while ((h = c.next_frame()) && h->type != yamux::kPing) {
  }
  ASSERT_TRUE(h);
  EXPECT_EQ(h->flags, yamux::kAck);
  EXPECT_EQ(h->length, 77u);
}

TEST_F(BadPeers, StallMidHandshakeTimesOut) {
  RawClient c(port);
  Bytes hello = RawClient::ms("/multistream/1.0.0");
  vesk_core::append(hello, RawClient::ms("/noise"));
  c.send(hello);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closed_by_peer(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  auto f = wait_for<event::IncomingConnectionFailed>(*server, 3s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->error, "handshake timed out");
  EXPECT_EQ(f->kind, ErrorKind::Timeout);
}

TEST_F(BadPeers, StreamsPastTheLimitAreReset) {
  RawClient c(port);
  ASSERT_TRUE(c.upgrade());
  for (uint32_t i = 0; i < 12; ++i) c.send_frame(yamux::kWindowUpdate, yamux::kSyn, 1 + 2 * i, 0);
  std::set<uint32_t> acked, reset;
  while (acked.size() + reset.size() < 12) {
    auto h = c.next_frame();
    if (!h) break;
    if (h->stream_id == 0 || h->stream_id % 2 == 0) continue;  // the server's own streams
    if (h->flags & yamux::kRst) reset.insert(h->stream_id);
    else if (h->flags & yamux::kAck) acked.insert(h->stream_id);
  }
  EXPECT_EQ(acked.size(), 8u);
  EXPECT_EQ(reset.size(), 4u);
}

TEST_F(BadPeers, RequestStreamsPastTheLimitAreReset) {
  RawClient c(port);
  ASSERT_TRUE(c.upgrade());
  Bytes neg = RawClient::ms("/multistream/1.0.0");
  vesk_core::append(neg, RawClient::ms(kProto));
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t sid = 1 + 2 * i;
    c.send_frame(yamux::kData, yamux::kSyn, sid, uint32_t(neg.size()), neg);
    std::this_thread::sleep_for(50ms);
  }
  bool fourth_reset = false;
  for (int n = 0; n < 40 && !fourth_reset; ++n) {
    auto h = c.next_frame();
    if (!h) break;
    if (h->stream_id == 7 && (h->flags & yamux::kRst)) fourth_reset = true;
  }
  EXPECT_TRUE(fourth_reset);
}

TEST_F(BadPeers, OversizedFrameClosesTheConnection) {
  RawClient c(port);
  ASSERT_TRUE(c.upgrade());
  c.send_frame(yamux::kWindowUpdate, yamux::kSyn, 1, 0);
  // A data frame far beyond the 256 KiB receive window.
  Bytes header(yamux::kHeaderSize);
  yamux::encode_header(header.data(), {yamux::kData, 0, 1, 4u << 20});
  c.send_plain(header);
  c.send_plain(Bytes(60000, 1));
  EXPECT_TRUE(c.closed_by_peer(3s));
}

// An identify push from the raw client on stream `sid`: the negotiation and the message
// (protocol version `version`), split where `split` says (the rest is left to the caller).
Bytes identify_push(const std::string& version, size_t split = SIZE_MAX) {
  ProtoWriter w;
  w.string(5, version);
  Bytes body = w.take();
  Bytes out = RawClient::ms("/multistream/1.0.0");
  vesk_core::append(out, RawClient::ms(kIdentifyPushProtocol));
  put_uvarint(out, body.size());
  vesk_core::append(out, ByteSpan(body).first(std::min(split, body.size())));
  return out;
}

// Pushes the pusher closes are read and closed on our side too: each gives its stream
// slot back, so more pushes than the connection has slots are all taken in.
TEST_F(BadPeers, IdentifyPushesGiveTheirStreamSlotsBack) {
  RawClient c(port);
  ASSERT_TRUE(c.upgrade());
  for (uint32_t i = 0; i < 12; ++i) {  // the connection has 8 stream slots
    const std::string version = "push/" + std::to_string(i);
    Bytes push = identify_push(version);
    ASSERT_TRUE(c.send_frame(yamux::kData, yamux::kSyn | yamux::kFin, 1 + 2 * i, uint32_t(push.size()), push));
    auto id = wait_for<event::Identified>(*server, 5s, [&](const event::Identified& e) { return e.peer == c.peer_id(); });
    ASSERT_TRUE(id) << "push " << i << " was not taken in";
    EXPECT_EQ(id->info.protocol_version, version);
  }
}

// A push whose last bytes come in the same read as the connection's close: the close is
// handled first, and what the push said is not kept for a peer that is gone.
TEST_F(BadPeers, IdentifyReadAsTheConnectionClosesIsNotKept) {
  RawClient c(port);
  ASSERT_TRUE(c.upgrade());
  Bytes head = identify_push("gone", 2);
  ASSERT_TRUE(c.send_frame(yamux::kData, yamux::kSyn, 1, uint32_t(head.size()), head));
  // The multistream header and the protocol's echo on stream 1: the host now waits for
  // the rest of the message.
  for (int data = 0; data < 2;) {
    auto h = c.next_frame();
    ASSERT_TRUE(h) << "the host did not take the push stream";
    if (h->stream_id == 1 && h->type == yamux::kData && h->length > 0) ++data;
  }
  Bytes full = identify_push("gone");
  Bytes rest(full.begin() + std::ptrdiff_t(head.size()), full.end());
  Bytes tail(yamux::kHeaderSize);
  yamux::encode_header(tail.data(), {yamux::kData, 0, 1, uint32_t(rest.size())});
  vesk_core::append(tail, rest);
  Bytes goaway(yamux::kHeaderSize);
  yamux::encode_header(goaway.data(), {yamux::kGoAway, 0, 0, yamux::kGoAwayNormal});
  vesk_core::append(tail, goaway);
  ASSERT_TRUE(c.send_plain(tail));  // one Noise frame: both are read at once

  // Until a good peer is identified (long after the push's turn), nothing of the gone
  // peer's push may show up.
  auto good = make_host();
  good->dial(addr.with_peer_id(server->local_peer_id()));
  bool closed = false, kept_after_close = false, good_identified = false;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!good_identified && std::chrono::steady_clock::now() < deadline) {
    auto e = server->next_event(500ms);
    if (!e) continue;
    if (auto* cc = std::get_if<event::ConnectionClosed>(&*e); cc && cc->peer == c.peer_id()) closed = true;
    if (auto* id = std::get_if<event::Identified>(&*e)) {
      if (id->peer == c.peer_id() && closed) kept_after_close = true;
      if (id->peer == good->local_peer_id()) good_identified = true;
    }
  }
  ASSERT_TRUE(closed);
  ASSERT_TRUE(good_identified);
  EXPECT_FALSE(kept_after_close) << "the gone peer's identify was taken in after its connection closed";
}

TEST(Host, ListensAndDialsOverIpv6Loopback) {
  auto a = make_host(), b = make_host();
  auto addr = a->listen(*Multiaddr::parse("/ip6/::1/tcp/0"));
  if (!addr) GTEST_SKIP() << "no IPv6 loopback here: " << addr.error();
  EXPECT_EQ(addr->to_string().substr(0, 9), "/ip6/::1/");
  b->dial(addr->with_peer_id(a->local_peer_id()));
  auto est = wait_for<event::ConnectionEstablished>(*b, 5s);
  ASSERT_TRUE(est);
  EXPECT_EQ(est->peer, a->local_peer_id());
}

// One peer floods junk gossip (bad signatures, unknown topics, then a frame above
// the transmit limit) while another publishes: delivery goes on.
TEST(Host, JunkGossipDoesNotStopDelivery) {
  auto tune = [](HostConfig& c) {
    GossipsubConfig g;
    g.heartbeat_initial_delay = 100ms;
    c.gossipsub = g;
  };
  auto server = make_host(tune), honest = make_host(tune);
  const std::string topic = "/ormek/g3/txs";
  ASSERT_TRUE(server->subscribe(topic));
  ASSERT_TRUE(honest->subscribe(topic));
  auto addr = *server->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  honest->dial(addr);
  ASSERT_TRUE(wait_for<event::GossipSubscribed>(*server, 5s));
  ASSERT_TRUE(wait_for<event::GossipSubscribed>(*honest, 5s));  // its publish needs a known subscriber

  RawClient junk(port_of(addr));
  ASSERT_TRUE(junk.upgrade());
  Bytes neg = RawClient::ms("/multistream/1.0.0");
  vesk_core::append(neg, RawClient::ms("/meshsub/1.1.0"));
  // A frame announcing 2 MiB: the stream is reset before anything is buffered.
  junk.send_frame(yamux::kData, yamux::kSyn, 1, uint32_t(neg.size()), neg);
  Bytes huge;
  put_uvarint(huge, 2u << 20);
  junk.send_frame(yamux::kData, 0, 1, uint32_t(huge.size()), huge);
  bool reset = false;
  for (int n = 0; n < 50 && !reset; ++n) {
    auto h = junk.next_frame();
    if (!h) break;
    reset = h->stream_id == 1 && (h->flags & yamux::kRst);
  }
  EXPECT_TRUE(reset);
  // Then badly signed messages on a new stream: dropped, counted, and past the
  // budget the sender is disconnected.
  junk.send_frame(yamux::kData, yamux::kSyn, 3, uint32_t(neg.size()), neg);
  auto author_key = vesk_sqisign::ed25519::keypair_from_seed(vesk_core::os_random_array<32>());
  PeerId author = PeerId::from_ed25519(author_key.public_key);
  for (int i = 0; i < 300; ++i) {
    PubsubRpc rpc;
    rpc.subscriptions.push_back({true, "/junk/" + std::to_string(i)});
    PubsubMessage m;
    m.from = author.to_bytes();
    m.data = Bytes(100, uint8_t(i));
    m.seqno = Bytes(8, uint8_t(i));
    m.topic = i % 2 ? topic : "/unknown/" + std::to_string(i);
    m.signature = Bytes(64, 7);  // not a signature
    rpc.messages.push_back(m);
    Bytes frame = encode_rpc_frame(rpc);
    if (!junk.send_frame(yamux::kData, 0, 3, uint32_t(frame.size()), frame)) break;
  }
  EXPECT_TRUE(junk.closed_by_peer(5s));
  auto over = wait_for<event::PeerOverBudget>(*server, 5s);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->peer, junk.peer_id());
  EXPECT_EQ(over->resource, Resource::BadMessages);
  EXPECT_EQ(server->stats().peers_over_budget, 1u);

  auto pub = honest->publish(topic, vesk_core::to_bytes("real tx"));
  ASSERT_TRUE(pub) << pub.error();
  auto msg = wait_for<event::GossipMessage>(*server, 5s);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->data, vesk_core::to_bytes("real tx"));
  EXPECT_EQ(msg->author, honest->local_peer_id());
  // None of the junk was delivered.
  for (auto& e : server->take_events()) EXPECT_FALSE(std::holds_alternative<event::GossipMessage>(e));
}

// A request to a peer we hold no address for: the host asks the DHT (FIND_NODE to the
// peer it knows), learns the address and delivers. Without Kademlia it fails at once.
TEST(Host, RequestToUnknownPeerLooksItUpByFindNode) {
  auto kad_on = [](HostConfig& c) { c.kademlia = true; };
  auto a = make_host(kad_on), b = make_host(kad_on), c = make_host(kad_on);
  auto b_addr = *b->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  (void)*c->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  c->dial(b_addr.with_peer_id(b->local_peer_id()));
  ASSERT_TRUE(wait_for<event::KadRoutingUpdated>(*b, 5s, [&](const auto& e) { return e.peer == c->local_peer_id(); }));
  a->kad_add_address(b->local_peer_id(), b_addr);
  auto got = round_trip(*a, *c, vesk_core::to_bytes("who"), vesk_core::to_bytes("c"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, vesk_core::to_bytes("c"));

  auto plain = make_host();  // no Kademlia: nothing to ask
  auto id = plain->send_request(c->local_peer_id(), kProto, vesk_core::to_bytes("x"));
  auto f = wait_for<event::OutboundFailure>(*plain, 5s, [&](const auto& e) { return e.id == id; });
  ASSERT_TRUE(f);
  EXPECT_NE(f->error.find("no known address"), std::string::npos) << f->error;
}

// A peer listening on every interface advertises 0.0.0.0: dialled as such it would be
// this machine, so what is learnt is the host its connection came from, with its port.
TEST(Host, UnspecifiedListenAddressIsLearntAsTheSeenHost) {
  auto kad_on = [](HostConfig& c) { c.kademlia = true; };
  auto b = make_host(kad_on), c = make_host(kad_on);
  auto any = *b->listen(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0"));
  const auto port = any.tcp_target()->port;
  c->dial(Multiaddr::tcp("127.0.0.1", port).with_peer_id(b->local_peer_id()));
  auto learnt = wait_for<event::KadRoutingUpdated>(*c, 5s, [&](const auto& e) { return e.peer == b->local_peer_id(); });
  ASSERT_TRUE(learnt);
  ASSERT_FALSE(learnt->addresses.empty());
  for (const auto& a : learnt->addresses) EXPECT_EQ(a.to_string(), "/ip4/127.0.0.1/tcp/" + std::to_string(port));
}

// The routing table refreshes itself on its interval, without anyone asking.
TEST(Host, KademliaRefreshesOnItsInterval) {
  auto a = make_host([](HostConfig& c) {
    c.kademlia = true;
    c.kad_refresh_interval = 100ms;
  });
  auto b = make_host([](HostConfig& c) { c.kademlia = true; });
  auto b_addr = *b->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  a->kad_add_address(b->local_peer_id(), b_addr);
  for (int i = 0; i < 2; ++i) {
    auto done = wait_for<event::KadBootstrapDone>(*a, 10s);
    ASSERT_TRUE(done) << i;
    EXPECT_TRUE(done->ok) << done->error;
  }
}

}  // namespace
}  // namespace vesk_p2p
