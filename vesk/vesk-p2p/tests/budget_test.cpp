// Hostile peers against one host on 127.0.0.1: each pushes one resource past its
// budget and is disconnected (or refused), and a well-behaved peer is served after.
// Budgets are shrunk per test so that each attack stays small and fast.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <thread>

#include "raw_client.hpp"
#include "test_hosts.hpp"
#include "timeout.hpp"

namespace vesk_p2p {
namespace {

using namespace std::chrono_literals;
using testing::kProto;
using testing::make_host;
using testing::port_of;
using testing::RawClient;
using testing::wait_for;

// A fresh peer connects and gets a request answered.
void expect_serves_good_peer(Host& server, const Multiaddr& addr) {
  auto good = make_host();
  good->add_address(server.local_peer_id(), addr);
  auto r = testing::round_trip(*good, server, vesk_core::to_bytes("still there?"), vesk_core::to_bytes("yes"));
  ASSERT_TRUE(r) << "the host stopped serving good peers";
  EXPECT_EQ(*r, vesk_core::to_bytes("yes"));
}

// Waits for the breach without taking the host's events (taking them would pay back
// the event budget), then finds its event.
std::optional<event::PeerOverBudget> wait_breach(Host& h, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (h.stats().peers_over_budget == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  for (auto& e : h.take_events())
    if (auto* b = std::get_if<event::PeerOverBudget>(&e)) return *b;
  return std::nullopt;
}

// Opens stream `sid` for the request protocol, lazily (header and proposal at once).
Bytes request_negotiation() {
  Bytes neg = RawClient::ms("/multistream/1.0.0");
  vesk_core::append(neg, RawClient::ms(kProto));
  return neg;
}

// A peer that floods Yamux pings and never reads: the answers queue up. With a
// small queue budget it is dropped for its queue; with a short write time-out, for
// the stalled writer.
TEST(Budget, PeerThatNeverReadsIsDropped) {
  struct Case { size_t queue_budget; std::chrono::milliseconds write_timeout; const char* cause; ErrorKind kind; };
  const Case cases[] = {{256u << 10, 20000ms, "over budget: queued bytes", ErrorKind::OverBudget},
                        {64u << 20, 300ms, "write timed out", ErrorKind::Timeout}};
  for (auto& c : cases) {
    auto server = make_host([&](HostConfig& cfg) {
      cfg.budget.max_queued_bytes = c.queue_budget;
      cfg.write_timeout = c.write_timeout;
    });
    auto addr = *server->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    RawClient flood(port_of(addr), nullptr, 4096);
    ASSERT_TRUE(flood.upgrade());
    Bytes pings;
    for (uint32_t i = 0; i < 5000; ++i) {
      Bytes f(yamux::kHeaderSize);
      yamux::encode_header(f.data(), {yamux::kPing, yamux::kSyn, 0, i});
      vesk_core::append(pings, f);
    }
    // At most ~60 MB of pings; the host gives up long before.
    for (int i = 0; i < 1000; ++i) {
      Bytes burst;  // sealed afresh: every Noise frame takes the next nonce
      flood.seal(pings, burst);
      if (!flood.send_for(burst, 2000ms)) break;
    }
    auto closed = wait_for<event::ConnectionClosed>(*server, 10s);
    ASSERT_TRUE(closed) << c.cause;
    EXPECT_EQ(closed->cause, c.cause);
    EXPECT_EQ(closed->kind, c.kind) << c.cause;
    EXPECT_TRUE(flood.closed_by_peer(5s));
    expect_serves_good_peer(*server, addr);
  }
}

// Inbound requests read concurrently on one connection share one byte budget.
TEST(Budget, InboundRequestBytesPerConnection) {
  auto server = make_host([](HostConfig& c) { c.budget.max_inbound_request_bytes = 1u << 20; });
  auto addr = *server->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  RawClient c(port_of(addr));
  ASSERT_TRUE(c.upgrade());
  Bytes neg = request_negotiation();
  Bytes chunk(200000, 0x77);  // under the 256 KiB window of each stream, never finished
  for (uint32_t i = 0; i < 6; ++i) {
    uint32_t sid = 1 + 2 * i;
    c.send_frame(yamux::kData, yamux::kSyn, sid, uint32_t(neg.size()), neg);
    for (size_t off = 0; off < chunk.size(); off += 50000)
      c.send_frame(yamux::kData, 0, sid, 50000, ByteSpan(chunk).subspan(off, 50000));
  }
  auto b = wait_breach(*server, 5s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->resource, Resource::InboundRequestBytes);
  EXPECT_EQ(b->peer, c.peer_id());
  EXPECT_TRUE(c.closed_by_peer(5s));
  expect_serves_good_peer(*server, addr);
}

// Events a peer causes wait for the application within the peer's share of the queue.
TEST(Budget, QueuedEventsPerPeer) {
  auto server = make_host([](HostConfig& c) { c.budget.max_queued_events = 20; });
  auto addr = *server->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  auto client = make_host();
  client->add_address(server->local_peer_id(), addr);
  for (int i = 0; i < 30; ++i) client->send_request(server->local_peer_id(), kProto, Bytes{uint8_t(i)});
  auto b = wait_breach(*server, 5s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->resource, Resource::Events);
  EXPECT_EQ(b->peer, client->local_peer_id());
  EXPECT_LE(server->stats().queued_events, 40u);
  expect_serves_good_peer(*server, addr);
}

// Events taken in runs, a part of the queue or all of it, come out once each and pay
// the peer's share back: a peer whose earlier events were taken may queue as many again.
// (Each request has its own stream, so they may arrive in another order than sent.)
TEST(Budget, EventsTakenInRunsPayTheirShareBack) {
  auto server = make_host([](HostConfig& c) { c.budget.max_queued_events = 20; });
  auto addr = *server->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  auto client = make_host();
  client->add_address(server->local_peer_id(), addr);
  std::vector<int> seen;
  auto take = [&](size_t max) {
    std::vector<Event> out;
    size_t n = server->take_events(out, max);
    EXPECT_EQ(n, out.size());
    EXPECT_LE(n, max);
    for (auto& e : out)
      if (auto* r = std::get_if<event::InboundRequest>(&e)) seen.push_back(r->request.at(0));
  };
  auto until = [](auto done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return done();
  };
  // Twelve requests (and the connection's own events) queued; a part taken, then the
  // rest as the queue holds it, whole.
  for (int i = 0; i < 12; ++i) client->send_request(server->local_peer_id(), kProto, Bytes{uint8_t(i)});
  ASSERT_TRUE(until([&] { return server->stats().queued_events >= 12; }));
  take(4);
  ASSERT_TRUE(until([&] { return take(1000), seen.size() == 12; }));
  // Twelve more fit in the share of 20 only if the first ones were paid back.
  for (int i = 12; i < 24; ++i) client->send_request(server->local_peer_id(), kProto, Bytes{uint8_t(i)});
  ASSERT_TRUE(until([&] { return server->stats().queued_events >= 12; }));
  ASSERT_TRUE(until([&] { return take(1000), seen.size() == 24; }));
  EXPECT_EQ(server->stats().peers_over_budget, 0u);
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < 24; ++i) EXPECT_EQ(seen[size_t(i)], i);
}

// An answer the peer never reads is given up after the request time-out.
TEST(Budget, UnreadAnswerTimesOut) {
  auto server = make_host([](HostConfig& c) { c.request_timeout = 500ms; });
  auto addr = *server->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  RawClient c(port_of(addr), nullptr, 4096);
  ASSERT_TRUE(c.upgrade());
  Bytes msg = request_negotiation();
  vesk_core::append(msg, vesk_core::to_bytes("give me 8 MiB"));
  c.send_frame(yamux::kData, yamux::kSyn | yamux::kFin, 1, uint32_t(msg.size()), msg);
  auto in = wait_for<event::InboundRequest>(*server, 5s);
  ASSERT_TRUE(in);
  ASSERT_TRUE(server->respond(in->id, Bytes(8u << 20, 1)));
  auto f = wait_for<event::InboundFailure>(*server, 5s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->error, "answer timed out");
  EXPECT_EQ(f->kind, ErrorKind::Timeout);
  expect_serves_good_peer(*server, addr);
}

// Answers queued for a peer count against it until written: a peer that asks for
// many and reads none is dropped once they pass its share, not kept until each times
// out. A single answer larger than the share is still served (and times out here).
TEST(Budget, UnreadAnswersPerPeer) {
  struct Case { size_t answers; size_t answer_bytes; bool breach; };
  const Case cases[] = {{6, 4u << 20, true}, {1, 24u << 20, false}, {2, 4u << 20, false}};
  for (auto& k : cases) {
    auto server = make_host([](HostConfig& c) {
      c.budget.max_unread_answer_bytes = 16u << 20;
      c.request_timeout = 1000ms;
    });
    auto addr = *server->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    RawClient c(port_of(addr), nullptr, 4096);
    ASSERT_TRUE(c.upgrade());
    for (uint32_t i = 0; i < k.answers; ++i) {
      Bytes msg = request_negotiation();
      vesk_core::append(msg, vesk_core::to_bytes("give me 4 MiB"));
      c.send_frame(yamux::kData, yamux::kSyn | yamux::kFin, 1 + 2 * i, uint32_t(msg.size()), msg);
    }
    size_t answered = 0;
    std::optional<event::PeerOverBudget> b;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (answered < k.answers && std::chrono::steady_clock::now() < deadline) {
      std::vector<Event> out;
      server->take_events(out, 64);
      for (auto& e : out)
        if (auto* r = std::get_if<event::InboundRequest>(&e)) {
          EXPECT_TRUE(server->respond(r->id, Bytes(k.answer_bytes, 1)));
          ++answered;
        } else if (auto* o = std::get_if<event::PeerOverBudget>(&e)) {
          b = *o;
        }
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(answered, k.answers);
    if (k.breach) {
      if (!b) b = wait_breach(*server, 2s);
      ASSERT_TRUE(b) << k.answers << " answers of " << k.answer_bytes;
      EXPECT_EQ(b->resource, Resource::UnreadAnswerBytes);
      EXPECT_EQ(b->peer, c.peer_id());
      EXPECT_TRUE(c.closed_by_peer(2s));
    } else {
      auto f = wait_for<event::InboundFailure>(*server, 5s);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->kind, ErrorKind::Timeout);
      EXPECT_EQ(server->stats().peers_over_budget, 0u);
    }
    expect_serves_good_peer(*server, addr);
  }
}

// Gossip frames above the transmit limit are never read: each ends its stream and
// counts as a bad message, so a peer that keeps sending them is dropped.
TEST(Budget, OversizedGossipFramesAreBadMessages) {
  auto server = make_host([](HostConfig& c) {
    c.gossipsub = GossipsubConfig{};
    c.budget.max_bad_messages = 4;
  });
  auto addr = *server->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  RawClient c(port_of(addr));
  ASSERT_TRUE(c.upgrade());
  for (uint32_t i = 0; i < 8; ++i) {
    Bytes msg = RawClient::ms("/multistream/1.0.0");
    vesk_core::append(msg, RawClient::ms(kMeshsub11));
    put_uvarint(msg, (1u << 20) + 1);  // one byte above the limit; no body follows
    c.send_frame(yamux::kData, yamux::kSyn, 1 + 2 * i, uint32_t(msg.size()), msg);
  }
  auto b = wait_breach(*server, 5s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->resource, Resource::BadMessages);
  EXPECT_EQ(b->peer, c.peer_id());
  EXPECT_TRUE(c.closed_by_peer(5s));
  expect_serves_good_peer(*server, addr);
}

// Silent connections from one address hold at most its share of the pending slots,
// and only until the first-message deadline.
TEST(Budget, PendingHandshakesPerAddress) {
  auto server = make_host([](HostConfig& c) {
    c.budget.max_pending_per_address = 3;
    c.first_message_timeout = 400ms;
  });
  auto addr = *server->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 10; ++i) {
    silent.push_back(std::make_unique<RawClient>(port_of(addr), "127.0.0.2"));
    if (!silent.back()->connected()) GTEST_SKIP() << "cannot bind 127.0.0.2 here";
  }
  size_t refused = 0;
  while (auto f = wait_for<event::IncomingConnectionFailed>(*server, 2s))
    if (f->error == "connection limit exceeded: pending per address") ++refused;
    else if (f->error == "handshake timed out") break;
  EXPECT_EQ(refused, 7u);
  // A peer from another address is not held up, and the silent ones are gone soon.
  expect_serves_good_peer(*server, addr);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(silent[i]->closed_by_peer(3s)) << i;
}

// A peer that stops answering pings (half-open) is dropped after two failures.
TEST(Budget, PeerThatStopsAnsweringPingsIsDropped) {
  auto server = make_host([](HostConfig& c) {
    c.ping_interval = 100ms;
    c.ping_timeout = 200ms;
  });
  auto addr = *server->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  RawClient mute(port_of(addr));
  ASSERT_TRUE(mute.upgrade());
  auto b = wait_breach(*server, 5s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->resource, Resource::PingFailures);
  EXPECT_TRUE(mute.closed_by_peer(3s));
  expect_serves_good_peer(*server, addr);
}

// An operation that finishes just as its time-out expires: both handlers are ready
// in one turn of the loop, the operation's first. Destroying the guard then must
// keep the time-out handler from running (it would touch a finished frame).
TEST(Watchdog, DestroyedGuardNeverFiresEvenWhenAlreadyExpired) {
  boost::asio::io_context io;
  auto fired = std::make_shared<bool>(false);
  // The operation's expiry is fixed before the guard is made, so it is the earlier
  // one however long the guard's construction takes on a loaded machine.
  boost::asio::steady_timer op(io, std::chrono::steady_clock::now() + 1ms);
  auto guard = std::make_unique<Watchdog>(io.get_executor(), 2ms, [fired] { *fired = true; });
  bool op_done = false;
  op.async_wait([&](boost::system::error_code) {
    op_done = true;
    guard.reset();
  });
  std::this_thread::sleep_for(20ms);  // both expired before the loop looks at them
  io.run();
  EXPECT_TRUE(op_done);
  EXPECT_FALSE(*fired);
  // And a guard left alone fires once.
  io.restart();
  Watchdog lone(io.get_executor(), 1ms, [fired] { *fired = true; });
  io.run();
  EXPECT_TRUE(*fired);
}

}  // namespace
}  // namespace vesk_p2p
