// The host: one network thread running Boost.Asio coroutines. Each TCP connection is
// upgraded (multistream-select -> Noise XX -> multistream-select -> Yamux) and then
// served by a reader coroutine (Noise frames -> Yamux frames -> streams) and a writer
// coroutine (queued Yamux frames -> Noise frames). Protocol handlers run as one
// coroutine per stream. All state below is owned by the network thread.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "gossip_router.hpp"
#include "identify.hpp"
#include "kad.hpp"
#include "session.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/random.hpp"
#include "vesk_core/thread_name.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace vesk_p2p {

namespace ed = vesk_sqisign::ed25519;
using namespace asio::experimental::awaitable_operators;

// ------------------------------------------------------------------ the host

struct PendingInbound {
  std::shared_ptr<Stream> stream;
  PeerId peer;
  bool done = false;
};

struct GossipIO {
  std::shared_ptr<Stream> out;
  std::deque<SharedFrame> queue;
  size_t queued_bytes = 0;
  std::shared_ptr<Signal> sig;
  bool opening = false;
};

struct Host::Impl {
  HostConfig cfg;
  ed::KeyPair key;
  Bytes encoded_key;
  PeerId local;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  // The event queue, shared with the application's threads under ev_mu. Events a
  // peer causes are counted against that peer until the application takes them.
  struct QueuedEvent {
    Event event;
    std::optional<PeerId> source;
    size_t bytes = 0;
  };
  struct EventUsage {
    size_t count = 0, bytes = 0;
  };
  std::mutex ev_mu;
  std::condition_variable ev_cv;
  std::deque<QueuedEvent> events;
  std::unordered_map<PeerId, EventUsage> ev_usage;
  uint64_t events_dropped = 0;
  std::function<void()> notifier;
  uint64_t peers_over_budget = 0;
  std::unordered_set<PeerId> dropping;  // over budget, connections being closed
  std::unordered_map<std::string, uint32_t> pending_by_ip;
  // Subscribers per topic as the router counts them, for publish() on other threads.
  std::mutex topic_mu;
  std::unordered_map<std::string, size_t> topic_peers;

  ConnectionId next_conn = 1;
  RequestId next_out_req = 1, next_in_req = 1;
  uint32_t pending_incoming = 0;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<Multiaddr> listen_addrs;
  std::unordered_map<PeerId, std::vector<std::shared_ptr<Conn>>> conns;
  std::set<std::shared_ptr<Conn>> all_conns;  // every open socket, pending or established
  std::vector<std::weak_ptr<Conn>> every_conn;  // to break stream<->connection cycles at exit
  std::unordered_map<PeerId, std::vector<Multiaddr>> addr_book;
  std::unordered_map<PeerId, std::shared_ptr<Signal>> dialing;
  std::unordered_map<PeerId, IdentifyInfo> identified;
  std::unordered_map<RequestId, PendingInbound> inbound;
  std::unique_ptr<GossipRouter> gossip;
  std::unordered_map<PeerId, GossipIO> gossip_io;
  std::unique_ptr<kad::RoutingTable> routing;
  std::unique_ptr<kad::Store> store;
  bool stopping = false;

  Impl(HostConfig c) : cfg(std::move(c)) {
    key = ed::keypair_from_seed(cfg.identity_seed);
    encoded_key = encode_ed25519_public_key(key.public_key);
    local = PeerId::from_public_key(encoded_key);
  }

  template <class F>
  auto run_sync(F&& f) -> decltype(f()) {
    if (io.get_executor().running_in_this_thread()) return f();
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto fut = task.get_future();
    asio::post(io, [&task] { task(); });
    return fut.get();
  }

  // The peer that caused an event, and its payload size, for the event budget.
  static std::pair<const PeerId*, size_t> event_cost(const Event& e) {
    if (auto* m = std::get_if<event::GossipMessage>(&e)) return {&m->propagation_source, m->data.size() + m->topic.size()};
    if (auto* r = std::get_if<event::InboundRequest>(&e)) return {&r->peer, r->request.size()};
    if (auto* s = std::get_if<event::GossipSubscribed>(&e)) return {&s->peer, s->topic.size()};
    if (auto* u = std::get_if<event::GossipUnsubscribed>(&e)) return {&u->peer, u->topic.size()};
    if (auto* i = std::get_if<event::Identified>(&e)) return {&i->peer, i->info.agent_version.size() + i->info.protocol_version.size()};
    return {nullptr, 0};
  }

  // Queues an event (network thread only).
  void emit(Event e) {
    auto [src, bytes] = event_cost(e);
    // A peer already being disconnected for its budget gets nothing more delivered:
    // frames still in its read buffer must not refill the queue once the
    // application has drained it.
    if (src && dropping.count(*src)) return;
    std::optional<Resource> breach;
    std::function<void()> n;
    PeerId source = src ? *src : PeerId();
    {
      std::lock_guard lk(ev_mu);
      if (src) {
        auto& u = ev_usage[source];
        if (u.count + 1 > cfg.budget.max_queued_events) breach = Resource::Events;
        else if (u.bytes + bytes > cfg.budget.max_queued_event_bytes) breach = Resource::EventBytes;
        if (breach || events.size() >= kMaxQueuedEventsTotal) {
          if (!breach) ++events_dropped;
          if (u.count == 0) ev_usage.erase(source);
        } else {
          ++u.count;
          u.bytes += bytes;
          events.push_back({std::move(e), source, bytes});
        }
      } else {
        events.push_back({std::move(e), std::nullopt, 0});
      }
      n = notifier;
    }
    if (breach) return over_budget(source, *breach);
    ev_cv.notify_all();
    if (n) n();
  }

  // Takes the front event (ev_mu held).
  Event pop_event_locked() {
    QueuedEvent q = std::move(events.front());
    events.pop_front();
    if (q.source) {
      auto it = ev_usage.find(*q.source);
      if (it != ev_usage.end()) {
        it->second.count -= std::min(it->second.count, size_t(1));
        it->second.bytes -= std::min(it->second.bytes, q.bytes);
        if (it->second.count == 0) ev_usage.erase(it);
      }
    }
    return std::move(q.event);
  }

  // The one place a budget breach is handled: the peer is counted, logged once,
  // told to the application, and all its connections close. Callers may be deep in
  // the router or a frame handler, so the closing is posted, never done in place.
  void over_budget(const PeerId& peer, Resource r) {
    if (peer.empty() || !dropping.insert(peer).second) return;
    std::fprintf(stderr, "WARN vesk_p2p: peer over its budget, disconnecting peer=%s resource=%.*s\n",
                 peer.to_base58().c_str(), int(resource_name(r).size()), resource_name(r).data());
    std::function<void()> n;
    {
      std::lock_guard lk(ev_mu);
      events.push_back({event::PeerOverBudget{peer, r}, std::nullopt, 0});
      n = notifier;
    }
    // Counted after the event is queued, so a reader that sees the count finds the event.
    ++peers_over_budget;
    ev_cv.notify_all();
    if (n) n();
    for (auto& c : all_conns)
      if (c->peer == peer) c->over_budget = true;
    std::string cause = "over budget: " + std::string(resource_name(r));
    asio::post(io, [this, peer, cause] {
      auto it = conns.find(peer);
      if (it != conns.end()) {
        auto list = it->second;
        for (auto& c : list) close_conn(c, cause);
      }
      dropping.erase(peer);
    });
  }

  template <class F>
  void spawn(F&& f) {
    asio::co_spawn(io, std::forward<F>(f), [](std::exception_ptr) {});
  }

  std::vector<std::string> supported_protocols() const {
    std::vector<std::string> p = {kIdentifyProtocol, kIdentifyPushProtocol, kPingProtocol};
    for (auto& r : cfg.request_protocols) p.push_back(r);
    if (gossip) {
      p.push_back(kMeshsub11);
      p.push_back(kMeshsub10);
    }
    if (routing) p.push_back(kKadProtocol);
    return p;
  }

  bool supports(const std::string& p) const {
    auto all = supported_protocols();
    return std::find(all.begin(), all.end(), p) != all.end();
  }

  // ---------------------------------------------------------------- connections

  void remember_address(const PeerId& peer, const Multiaddr& a) {
    // Peers learn addresses from others (identify, Kademlia answers): keep the book
    // bounded by forgetting an arbitrary peer that has no connection.
    if (addr_book.size() >= kMaxAddressBookPeers && !addr_book.count(peer)) {
      auto victim = std::find_if(addr_book.begin(), addr_book.end(), [&](auto& e) { return !conns.count(e.first); });
      if (victim == addr_book.end()) return;  // every entry is a connected peer: keep the cap
      addr_book.erase(victim);
    }
    auto& v = addr_book[peer];
    Multiaddr plain = a.without_peer_id();
    if (std::find(v.begin(), v.end(), plain) == v.end()) {
      v.push_back(plain);
      if (v.size() > kMaxAddressesPerPeer) v.erase(v.begin());
    }
  }

  std::optional<std::string> admit(const Conn& c) {
    auto& lim = cfg.limits;
    size_t total = 0, incoming = 0;
    for (auto& [p, list] : conns)
      for (auto& x : list) {
        ++total;
        if (!x->outbound) ++incoming;
      }
    size_t per_peer = conns.count(c.peer) ? conns[c.peer].size() : 0;
    if (lim.max_established_total && total >= *lim.max_established_total) return "connection limit exceeded: established total";
    if (!c.outbound && lim.max_established_incoming && incoming >= *lim.max_established_incoming)
      return "connection limit exceeded: established incoming";
    if (lim.max_established_per_peer && per_peer >= *lim.max_established_per_peer)
      return "connection limit exceeded: established per peer";
    return std::nullopt;
  }

  // Upgrades the socket; on success the connection is established and served.
  awaitable<std::shared_ptr<Conn>> upgrade(std::shared_ptr<Conn> c) {
    std::weak_ptr<Conn> weak = c;
    auto give_up = [weak] {
      if (auto c = weak.lock()) {
        c->handshake_timed_out = true;
        boost::system::error_code ec;
        c->sock.close(ec);
      }
    };
    Watchdog wd(io.get_executor(), cfg.handshake_timeout, give_up);
    boost::system::error_code ec;
    c->sock.set_option(tcp::no_delay(true), ec);
    RawChannel rawch(*c);
    if (!c->outbound) {
      // A dialer speaks first; one that does not, soon, only holds a pending slot.
      Watchdog first(io.get_executor(), cfg.first_message_timeout, give_up);
      co_await c->fill_raw(1);
    }
    if (c->outbound) {
      if ((co_await ms_select(rawch, protos(kNoiseProtocol))).empty()) throw NetError("remote does not support /noise");
    } else {
      auto p = co_await ms_listen(rawch, [](const std::string& p) { return p == kNoiseProtocol; });
      (void)p;
    }
    // Noise XX with the libp2p payload.
    noise::DhKeyPair st = noise::DhKeyPair::generate();
    noise::Handshake hs(c->outbound, st);
    Bytes to_sign = vesk_core::to_bytes(noise::kStaticKeyPrefix);
    vesk_core::append(to_sign, st.public_key);
    auto sig = ed::sign(key, to_sign);
    Bytes payload = noise::make_payload(encoded_key, sig);
    auto send_hs = [&](Bytes m) -> awaitable<void> {
      Bytes f{uint8_t(m.size() >> 8), uint8_t(m.size())};
      vesk_core::append(f, m);
      co_await c->write_raw(std::move(f));
    };
    auto read_hs = [&]() -> awaitable<Bytes> {
      co_await c->fill_raw(2);
      size_t len = (size_t(c->raw[c->raw_off]) << 8) | c->raw[c->raw_off + 1];
      co_await c->fill_raw(2 + len);
      auto p = hs.read_message(ByteSpan(c->raw).subspan(c->raw_off + 2, len));
      c->raw_off += 2 + len;
      if (!p) throw NetError("noise: handshake message rejected");
      co_return std::move(*p);
    };
    Bytes remote_payload;
    if (c->outbound) {
      co_await send_hs(hs.write_message({}));
      remote_payload = co_await read_hs();
      auto v = noise::verify_payload(remote_payload, hs.remote_static());
      if (!v) throw NetError("noise: " + v.error());
      c->peer = v->peer;
      if (c->expected_peer && *c->expected_peer != c->peer)
        throw NetError("noise: peer id mismatch: expected " + c->expected_peer->to_base58() + ", got " + c->peer.to_base58());
      co_await send_hs(hs.write_message(payload));
    } else {
      co_await read_hs();
      co_await send_hs(hs.write_message(payload));
      remote_payload = co_await read_hs();
      auto v = noise::verify_payload(remote_payload, hs.remote_static());
      if (!v) throw NetError("noise: " + v.error());
      c->peer = v->peer;
    }
    if (c->peer == local) throw NetError("dialled ourselves");
    auto [send, recv] = hs.split();
    c->tx = send;
    c->rx = recv;
    // Bytes that arrived after the last handshake message are Noise transport frames.
    SecureChannel sec(*c);
    if (c->outbound) {
      if ((co_await ms_select(sec, protos(kYamuxProtocol))).empty()) throw NetError("remote does not support /yamux/1.0.0");
    } else {
      co_await ms_listen(sec, [](const std::string& p) { return p == kYamuxProtocol; });
    }
    if (c->handshake_timed_out) throw NetError("handshake timed out");
    co_return c;
  }

  // After the upgrade: admission, events, and the connection's coroutines.
  std::optional<std::string> establish(const std::shared_ptr<Conn>& c) {
    if (auto deny = admit(*c)) return deny;
    c->established = true;
    auto& list = conns[c->peer];
    list.push_back(c);
    if (c->outbound) remember_address(c->peer, c->remote_addr);
    emit(event::ConnectionEstablished{c->peer, c->id, c->remote_addr, c->outbound, uint32_t(list.size())});
    spawn(writer(c));
    spawn(reader(c));
    spawn(ping_loop(c));
    spawn(identify_outbound(c));
    spawn(idle_watch(c));
    return std::nullopt;
  }

  void close_conn(const std::shared_ptr<Conn>& c, std::string cause) {
    if (c->closed) return;
    if (!c->local_cause.empty()) cause = c->local_cause;
    c->closed = true;
    boost::system::error_code ec;
    c->sock.close(ec);
    auto streams = std::move(c->streams);
    c->streams.clear();
    for (auto& [id, s] : streams) {
      s->reset = true;
      if (s->reset_reason.empty()) s->reset_reason = "connection closed";
      s->rx_sig.notify();
      s->tx_sig.notify();
    }
    c->out_sig.notify();
    c->drained_sig.notify();
    // What a peer that stopped reading left queued goes now, not when the last
    // coroutine holding the connection lets go.
    Bytes().swap(c->out);
    Bytes().swap(c->sealed);
    all_conns.erase(c);
    if (!c->established) return;
    auto& list = conns[c->peer];
    list.erase(std::remove(list.begin(), list.end(), c), list.end());
    uint32_t remaining = uint32_t(list.size());
    if (list.empty()) {
      conns.erase(c->peer);
      identified.erase(c->peer);
      if (gossip) gossip->peer_removed(c->peer);
      if (auto it = gossip_io.find(c->peer); it != gossip_io.end()) {
        if (it->second.sig) it->second.sig->notify();
        gossip_io.erase(it);
      }
    }
    emit(event::ConnectionClosed{c->peer, c->id, remaining, cause});
  }

  void graceful_close(const std::shared_ptr<Conn>& c, const std::string& cause) {
    if (c->closed || c->closing) return;
    c->closing = true;
    c->local_cause = cause;
    c->send_frame(yamux::kGoAway, 0, 0, yamux::kGoAwayNormal);
    auto t = std::make_shared<asio::steady_timer>(io, kGoAwayLinger);
    t->async_wait([this, c, cause, t](boost::system::error_code) { close_conn(c, cause); });
  }

  awaitable<void> writer(std::shared_ptr<Conn> c) {
    Bytes wire;
    asio::steady_timer deadline(io);
    while (!c->closed) {
      if (c->out.empty() && c->sealed.empty()) {
        co_await c->out_sig.wait();
        continue;
      }
      // Swap buffers so both keep their capacity: no re-growth of large vectors.
      c->seal_queued();
      wire.clear();
      wire.swap(c->sealed);
      c->drained_sig.notify();
      // Each piece races a timer: a peer that stops reading cannot hold the writer
      // (and everything queued behind it) for longer than the write time-out.
      for (size_t off = 0; off < wire.size() && !c->closed;) {
        size_t n = std::min(kWritePiece, wire.size() - off);
        deadline.expires_after(cfg.write_timeout);
        auto r = co_await (asio::async_write(c->sock, asio::buffer(wire.data() + off, n), use_nothrow) ||
                           deadline.async_wait(use_nothrow));
        if (r.index() == 1) {
          close_conn(c, "write timed out");
          co_return;
        }
        auto [ec, written] = std::get<0>(r);
        if (ec) {
          close_conn(c, "write failed: " + ec.message());
          co_return;
        }
        off += written;
      }
    }
  }

  awaitable<void> reader(std::shared_ptr<Conn> c) {
    try {
      while (!c->closed) {
        co_await c->fill_plain(yamux::kHeaderSize);
        auto h = yamux::decode_header(ByteSpan(c->plain).subspan(c->plain_off, yamux::kHeaderSize));
        if (!h) throw NetError("yamux: invalid frame header");
        c->plain_off += yamux::kHeaderSize;
        co_await handle_frame(c, *h);
      }
    } catch (const std::exception& e) {
      close_conn(c, now_error(e));
    }
  }

  awaitable<void> handle_frame(std::shared_ptr<Conn> c, yamux::Header h) {
    using namespace yamux;
    if (h.type == kPing) {
      if (h.flags & kSyn) c->send_frame(kPing, kAck, 0, h.length);
      co_return;
    }
    if (h.type == kGoAway) {
      close_conn(c, h.length == kGoAwayNormal ? "remote closed the connection" : "remote GoAway with error " + std::to_string(h.length));
      co_return;
    }
    if (h.stream_id == 0) throw NetError("yamux: frame on stream 0");
    std::shared_ptr<Stream> s;
    if (auto it = c->streams.find(h.stream_id); it != c->streams.end()) s = it->second;
    if (h.flags & kSyn) {
      bool remote_parity_ok = (h.stream_id % 2 == 0) == c->outbound;  // dialer uses odd ids
      if (s || !remote_parity_ok) throw NetError("yamux: invalid stream id");
      if (c->inbound_streams >= cfg.max_streams_per_connection || c->closing) {
        c->send_frame(kWindowUpdate, kRst, h.stream_id, 0);
      } else {
        s = c->new_stream(h.stream_id);
        s->inbound = true;
        ++c->inbound_streams;
        c->send_frame(kWindowUpdate, kAck, h.stream_id, 0);
        spawn(serve_inbound(c, s));
      }
    }
    if (h.type == kData) {
      if (h.length > (s ? s->recv_credit : kMaxWindow)) throw NetError("yamux: frame exceeds the receive window");
      if (s && !s->reset && s->rx_fin) throw NetError("yamux: data after end of stream");
      if (s) s->recv_credit -= h.length;
      // The payload goes to the stream as it is decrypted, whole Noise frames
      // straight into its buffer; a stream reset meanwhile gets nothing more.
      for (size_t left = h.length; left > 0;) {
        Bytes* dst = s && !s->reset ? &s->rx : nullptr;
        if (size_t have = c->plain.size() - c->plain_off) {
          size_t n = std::min(have, left);
          if (dst) {
            reserve_more(*dst, left);
            auto from = c->plain.begin() + std::ptrdiff_t(c->plain_off);
            dst->insert(dst->end(), from, from + std::ptrdiff_t(n));
          }
          c->plain_off += n;
          left -= n;
          continue;
        }
        compact(c->plain, c->plain_off);
        if (dst) reserve_more(*dst, left);
        left -= co_await c->next_noise_frame(dst, left);
      }
      if (s && !s->reset && h.length) s->rx_sig.notify();
    } else if (h.type == kWindowUpdate) {
      if (s) {
        uint64_t w = uint64_t(s->send_window) + h.length;
        if (w > 0xffffffffu) throw NetError("yamux: window overflow");
        s->send_window = uint32_t(w);
        if (h.length) s->tx_sig.notify();
      }
    } else {
      throw NetError("yamux: unknown frame type");
    }
    if (s && (h.flags & kRst)) {
      s->reset = true;
      s->reset_reason = "stream reset by remote";
      s->set_keep_alive(false);
      s->rx_sig.notify();
      s->tx_sig.notify();
      c->remove_stream_if_done(s);
    } else if (s && (h.flags & kFin)) {
      s->rx_fin = true;
      s->rx_sig.notify();
      c->remove_stream_if_done(s);
    }
  }

  awaitable<void> idle_watch(std::shared_ptr<Conn> c) {
    asio::steady_timer t(io);
    auto period = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(250), cfg.idle_timeout / 4);
    while (!c->closed) {
      t.expires_after(period);
      co_await t.async_wait(use_nothrow);
      if (c->closed || stopping) co_return;
      if (c->keep_alive == 0 && Clock::now() - c->idle_since >= cfg.idle_timeout) {
        graceful_close(c, "idle timeout");
        co_return;
      }
    }
  }

  // Opens a stream and negotiates one of `protos`; throws when refused.
  awaitable<std::shared_ptr<Stream>> open_stream(std::shared_ptr<Conn> c, std::vector<std::string> protos) {
    auto s = new_outbound_stream(c);
    co_await select_protocol(s, std::move(protos));
    co_return s;
  }

  // Opens a stream (SYN) without negotiating anything on it yet.
  std::shared_ptr<Stream> new_outbound_stream(const std::shared_ptr<Conn>& c) {
    if (c->closed || c->closing) throw NetError("connection closed");
    uint32_t sid = c->next_sid;
    c->next_sid += 2;
    auto s = c->new_stream(sid);
    c->send_frame(yamux::kWindowUpdate, yamux::kSyn, sid, 0);
    return s;
  }

  // Negotiates one of `protos` on a fresh outbound stream; throws when refused.
  awaitable<void> select_protocol(std::shared_ptr<Stream> s, std::vector<std::string> protos) {
    // (No rethrow inside a coroutine's catch block: GCC 12 leaks the frame.)
    std::string err, agreed;
    try {
      agreed = co_await ms_select(*s, protos);
      if (agreed.empty()) err = "protocol not supported: " + protos[0];
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (!err.empty()) {
      s->do_reset("negotiation failed");
      throw NetError(err);
    }
    s->protocol = agreed;
  }

  awaitable<void> serve_inbound(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s) {
    try {
      std::string proto;
      {
        Watchdog wd(io.get_executor(), kStreamExchangeTimeout, [s] { s->do_reset("negotiation timed out"); });
        proto = co_await ms_listen(*s, [this](const std::string& p) { return supports(p); });
      }
      s->protocol = proto;
      if (proto == kIdentifyProtocol) {
        co_await s->write(lp_frame(identify_message(*c)));
        s->close_write();
      } else if (proto == kIdentifyPushProtocol) {
        Bytes msg = co_await read_lp(*s, identify::kMaxMessage);
        on_identify(c, msg, true);
      } else if (proto == kPingProtocol) {
        while (true) {
          co_await s->need(32);
          Bytes echo(s->avail().begin(), s->avail().begin() + 32);
          s->consume(32);
          co_await s->write(echo);
        }
      } else if (proto == kMeshsub11 || proto == kMeshsub10) {
        co_await gossip_inbound(c, s, proto == kMeshsub11);
      } else if (proto == kKadProtocol) {
        co_await kad_inbound(c, s);
      } else {
        co_await serve_request(c, s);
      }
    } catch (const std::exception& e) {
      s->do_reset(e.what());
    }
  }

  // ---------------------------------------------------------------- dialling

  awaitable<std::shared_ptr<Conn>> dial_addr(Multiaddr addr) {
    auto expected = addr.peer_id();
    emit(event::Dialing{expected});
    std::string err;
    try {
      co_return co_await dial_addr_inner(addr, expected);
    } catch (const std::exception& e) {
      err = e.what();
    }
    emit(event::OutgoingConnectionFailed{expected, err});
    throw NetError(err);
  }

  awaitable<std::shared_ptr<Conn>> dial_addr_inner(Multiaddr addr, std::optional<PeerId> expected) {
    {
      auto target = addr.tcp_target();
      if (!target) throw NetError("unsupported address " + addr.to_string());
      tcp::resolver resolver(io);
      auto [rec, results] = co_await resolver.async_resolve(target->host, std::to_string(target->port), use_nothrow);
      if (rec) throw NetError("resolve failed: " + rec.message());
      auto sock = std::make_shared<tcp::socket>(io);
      {
        Watchdog wd(io.get_executor(), cfg.handshake_timeout, [sock] {
          boost::system::error_code ec;
          sock->close(ec);
        });
        auto [cec, ep] = co_await asio::async_connect(*sock, results, use_nothrow);
        (void)ep;
        if (cec) throw NetError("connect failed: " + cec.message());
      }
      auto c = std::make_shared<Conn>(*this, std::move(*sock), true);
      c->remote_addr = addr.without_peer_id();
      c->expected_peer = expected;
      all_conns.insert(c);
      std::string err;
      try {
        co_await upgrade(c);
      } catch (const std::exception& e) {
        err = e.what();
      }
      if (!err.empty()) {
        all_conns.erase(c);
        boost::system::error_code ec;
        c->sock.close(ec);
        throw NetError(err);
      }
      if (auto deny = establish(c)) {
        close_conn(c, *deny);
        throw NetError(*deny);
      }
      co_return c;
    }
  }

  // A live connection to the peer, dialling its known addresses when there is none.
  awaitable<std::shared_ptr<Conn>> connection_to(PeerId peer) {
    for (int round = 0; round < 2; ++round) {
      if (auto it = conns.find(peer); it != conns.end() && !it->second.empty())
        for (auto& c : it->second)
          if (!c->closing && !c->closed) co_return c;
      if (auto d = dialing.find(peer); d != dialing.end()) {
        auto sig = d->second;
        co_await sig->wait();
        continue;
      }
      std::vector<Multiaddr> addrs;
      if (auto book = addr_book.find(peer); book != addr_book.end()) addrs = book->second;
      if (addrs.empty()) throw NetError("dial failure: no known address for " + peer.to_base58());
      auto sig = std::make_shared<Signal>(io.get_executor());
      dialing[peer] = sig;
      std::string last = "dial failure";
      std::shared_ptr<Conn> got;
      for (auto& a : addrs) {
        try {
          got = co_await dial_addr(a.with_peer_id(peer));
          break;
        } catch (const std::exception& e) {
          last = std::string("dial failure: ") + e.what();
        }
      }
      dialing.erase(peer);
      sig->notify();
      if (got) co_return got;
      throw NetError(last);
    }
    throw NetError("dial failure");
  }

  // ---------------------------------------------------------------- listening

  awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acc) {
    while (!stopping) {
      auto [ec, sock] = co_await acc->async_accept(use_nothrow);
      if (ec) {
        if (ec == asio::error::operation_aborted || stopping) co_return;
        continue;
      }
      boost::system::error_code e2;
      auto ep = sock.remote_endpoint(e2);
      Multiaddr from = e2 ? Multiaddr() : Multiaddr::tcp(ep.address().to_string(), ep.port());
      if (cfg.limits.max_pending_incoming && pending_incoming >= *cfg.limits.max_pending_incoming) {
        sock.close(e2);
        emit(event::IncomingConnectionFailed{from, "connection limit exceeded: pending incoming"});
        continue;
      }
      std::string ip = e2 ? std::string() : ep.address().to_string();
      if (pending_by_ip[ip] >= cfg.budget.max_pending_per_address) {
        sock.close(e2);
        emit(event::IncomingConnectionFailed{from, "connection limit exceeded: pending per address"});
        continue;
      }
      auto c = std::make_shared<Conn>(*this, std::move(sock), false);
      c->remote_addr = from;
      c->pending_ip = ip;
      all_conns.insert(c);
      ++pending_incoming;
      ++pending_by_ip[ip];
      spawn([this, c]() -> awaitable<void> {
        std::optional<std::string> err;
        try {
          co_await upgrade(c);
        } catch (const std::exception& e) {
          err = e.what();
        }
        --pending_incoming;
        if (auto it = pending_by_ip.find(c->pending_ip); it != pending_by_ip.end() && --it->second == 0) pending_by_ip.erase(it);
        if (!err) err = establish(c);
        if (err) {
          all_conns.erase(c);
          if (c->established) close_conn(c, *err);
          boost::system::error_code ec;
          c->sock.close(ec);
          emit(event::IncomingConnectionFailed{c->remote_addr, *err});
        }
      });
    }
  }

  vesk_core::Result<Multiaddr, std::string> do_listen(const Multiaddr& addr) {
    auto t = addr.tcp_target();
    if (!t || t->is_dns) return vesk_core::Err("unsupported listen address " + addr.to_string());
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(t->host, ec);
    if (ec) return vesk_core::Err("bad listen address: " + ec.message());
    auto acc = std::make_shared<tcp::acceptor>(io);
    tcp::endpoint ep(ip, t->port);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && ip.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(1024, ec);
    if (ec) return vesk_core::Err("listen on " + addr.to_string() + " failed: " + ec.message());
    auto bound = acc->local_endpoint(ec);
    Multiaddr m = Multiaddr::tcp(bound.address().to_string(), bound.port());
    acceptors.push_back(acc);
    listen_addrs.push_back(m);
    emit(event::NewListenAddr{m});
    spawn(accept_loop(acc));
    return m;
  }

  // ---------------------------------------------------------------- identify & ping

  Bytes identify_message(const Conn& c) {
    auto protocols = supported_protocols();
    return identify::encode({encoded_key, listen_addrs, protocols, c.remote_addr, cfg.protocol_version, cfg.agent_version});
  }

  void on_identify(const std::shared_ptr<Conn>& c, ByteSpan msg, bool push) {
    IdentifyInfo base;
    if (auto known = identified.find(c->peer); push && known != identified.end()) base = known->second;
    auto decoded = identify::decode(msg, c->peer, std::move(base));
    if (!decoded) throw NetError(decoded.error());
    IdentifyInfo& info = *decoded;
    identified[c->peer] = info;
    for (auto& a : info.listen_addrs)
      if (a.tcp_target()) remember_address(c->peer, a);
    emit(event::Identified{c->peer, info});
    auto has = [&](const char* p) { return std::find(info.protocols.begin(), info.protocols.end(), p) != info.protocols.end(); };
    if (gossip) {
      if (has(kMeshsub11) || has(kMeshsub10)) ensure_gossip_stream(c);
      else if (!gossip_io.count(c->peer)) emit(event::GossipNotSupported{c->peer});
    }
    if (routing && has(kKadProtocol)) {
      std::vector<Multiaddr> addrs;
      for (auto& a : info.listen_addrs)
        if (a.tcp_target()) addrs.push_back(a);
      if (addrs.empty() && c->outbound) addrs.push_back(c->remote_addr);
      bool fresh = !routing->contains(c->peer);
      if (routing->insert(c->peer, addrs) && fresh) emit(event::KadRoutingUpdated{c->peer, addrs});
    }
  }

  awaitable<void> identify_outbound(std::shared_ptr<Conn> c) {
    std::shared_ptr<Stream> s;
    try {
      s = co_await open_stream(c, protos(kIdentifyProtocol));
      Watchdog wd(io.get_executor(), kStreamExchangeTimeout, [s] { s->do_reset("identify timed out"); });
      Bytes msg = co_await read_lp(*s, identify::kMaxMessage);
      on_identify(c, msg, false);
      s->close_write();
    } catch (const std::exception&) {
      if (s) s->do_reset("identify failed");
    }
  }

  awaitable<void> ping_loop(std::shared_ptr<Conn> c) {
    asio::steady_timer t(io);
    // Shared with the time-out handler, which owns its reference: the handler never
    // reaches into this frame.
    struct PingState {
      std::shared_ptr<Stream> s;
      bool timed_out = false;
    };
    auto st = std::make_shared<PingState>();
    while (!c->closed && !stopping) {
      auto start = Clock::now();
      std::string error;
      try {
        st->timed_out = false;
        Watchdog wd(io.get_executor(), cfg.ping_timeout, [st] {
          st->timed_out = true;
          if (st->s) st->s->do_reset("ping timed out");
        });
        if (!st->s || st->s->reset) {
          st->s = new_outbound_stream(c);
          co_await select_protocol(st->s, protos(kPingProtocol));
        }
        auto s = st->s;
        auto payload = vesk_core::os_random_array<32>();
        co_await s->write(payload);
        co_await s->need(32);
        bool same = std::equal(payload.begin(), payload.end(), s->avail().begin());
        s->consume(32);
        if (st->timed_out) throw NetError("ping timed out");
        if (!same) throw NetError("ping payload mismatch");
      } catch (const std::exception& e) {
        error = st->timed_out ? "ping timed out" : e.what();
        if (st->s) st->s->do_reset(error);
        st->s.reset();
      }
      if (c->closed) co_return;
      if (error.empty()) {
        c->ping_failures = 0;
        emit(event::Ping{c->peer, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start), {}});
      } else {
        emit(event::Ping{c->peer, std::nullopt, error});
        // A peer that stopped answering (half-open, or never reading) is dropped
        // rather than left holding its slot and its queues.
        if (++c->ping_failures >= cfg.budget.max_ping_failures) {
          over_budget(c->peer, Resource::PingFailures);
          co_return;
        }
      }
      t.expires_after(cfg.ping_interval);
      co_await t.async_wait(use_nothrow);
    }
  }

  // ---------------------------------------------------------------- request-response

  awaitable<void> serve_request(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s) {
    if (c->request_streams >= cfg.max_request_streams_per_connection) {
      s->do_reset("too many concurrent requests");
      co_return;
    }
    ++c->request_streams;
    s->set_keep_alive(true);
    RequestId id = next_in_req++;
    auto& pending = inbound[id];
    pending.stream = s;
    pending.peer = c->peer;
    std::weak_ptr<Stream> ws = s;
    auto timer = std::make_shared<asio::steady_timer>(io, cfg.request_timeout);
    timer->async_wait([this, id, timer](boost::system::error_code ec) {
      if (ec) return;
      auto it = inbound.find(id);
      if (it == inbound.end() || it->second.done) return;
      it->second.done = true;
      auto st = it->second.stream;
      emit(event::InboundFailure{it->second.peer, id, "Timeout"});
      st->do_reset("request timed out");
      finish_inbound(id);
    });
    // The bytes of requests still being read count against the connection; once
    // handed on they count against the peer's events instead.
    auto held = std::make_shared<size_t>(0);
    auto charge = [c, held, budget = cfg.budget.max_inbound_request_bytes](size_t n) {
      c->inbound_request_bytes += n;
      *held += n;
      return c->inbound_request_bytes <= budget;
    };
    std::string error;
    bool breach = false;
    try {
      Bytes req = co_await s->read_to_end(cfg.request_read_cap, charge);
      if (s->truncated) {
        // Cut at the read cap: not a request, and the rest must not keep coming.
        error = "request exceeds the read cap";
        s->do_reset(error);
      } else if (auto it = inbound.find(id); it != inbound.end() && !it->second.done) {
        c->inbound_request_bytes -= std::exchange(*held, 0);
        emit(event::InboundRequest{c->peer, id, s->protocol, std::move(req)});
        co_return;
      }
    } catch (const std::exception& e) {
      error = e.what();
      breach = c->inbound_request_bytes > cfg.budget.max_inbound_request_bytes;
    }
    c->inbound_request_bytes -= std::min(c->inbound_request_bytes, *held);
    if (breach) over_budget(c->peer, Resource::InboundRequestBytes);
    auto it = inbound.find(id);
    if (it == inbound.end() || it->second.done) co_return;
    it->second.done = true;
    emit(event::InboundFailure{c->peer, id, error});
    s->do_reset(error);
    finish_inbound(id);
  }

  void finish_inbound(RequestId id) {
    auto it = inbound.find(id);
    if (it == inbound.end()) return;
    auto s = it->second.stream;
    if (s->conn->request_streams) --s->conn->request_streams;
    s->set_keep_alive(false);
    // Keep a tombstone only while done-but-unanswered ids can still be referred to.
    inbound.erase(it);
  }

  bool do_respond(RequestId id, Bytes resp) {
    auto it = inbound.find(id);
    if (it == inbound.end() || it->second.done) return false;
    it->second.done = true;
    auto s = it->second.stream;
    PeerId peer = it->second.peer;
    spawn([this, id, s, peer, resp = std::move(resp)]() -> awaitable<void> {
      try {
        // An answer the peer does not read is given up after the request time-out,
        // and its bytes with it.
        Watchdog wd(io.get_executor(), cfg.request_timeout, [s] { s->do_reset("answer timed out"); });
        co_await s->write(resp);
        s->close_write();
        emit(event::ResponseSent{peer, id});
      } catch (const std::exception& e) {
        emit(event::InboundFailure{peer, id, e.what()});
        s->do_reset("response failed");
      }
      finish_inbound(id);
    });
    return true;
  }

  awaitable<void> run_request(RequestId id, PeerId peer, std::string proto, Bytes req) {
    auto done = std::make_shared<bool>(false);
    auto stream = std::make_shared<std::shared_ptr<Stream>>();
    auto timer = std::make_shared<asio::steady_timer>(io, cfg.request_timeout);
    timer->async_wait([this, id, peer, done, stream, timer](boost::system::error_code ec) {
      if (ec || *done) return;
      *done = true;
      emit(event::OutboundFailure{peer, id, "Timeout"});
      if (*stream) (*stream)->do_reset("request timed out");
    });
    try {
      auto c = co_await connection_to(peer);
      if (*done) co_return;
      *stream = co_await open_stream(c, protos(proto));
      (*stream)->set_keep_alive(true);
      co_await (*stream)->write(req);
      Bytes().swap(req);
      (*stream)->close_write();
      Bytes resp = co_await (*stream)->read_to_end(cfg.request_read_cap);
      (*stream)->set_keep_alive(false);
      // A cut answer: the rest is not read, so stop the sender.
      if ((*stream)->truncated) (*stream)->do_reset("answer exceeds the read cap");
      if (*done) co_return;
      *done = true;
      timer->cancel();
      emit(event::Response{peer, id, std::move(resp)});
    } catch (const std::exception& e) {
      if (*stream) (*stream)->set_keep_alive(false);
      if (*done) co_return;
      *done = true;
      timer->cancel();
      emit(event::OutboundFailure{peer, id, e.what()});
    }
  }

  // ---------------------------------------------------------------- gossipsub

  void ensure_gossip_stream(const std::shared_ptr<Conn>& c) {
    auto& io_state = gossip_io[c->peer];
    if (io_state.out || io_state.opening) return;
    io_state.opening = true;
    if (!io_state.sig) io_state.sig = std::make_shared<Signal>(io.get_executor());
    spawn(gossip_writer(c));
  }

  awaitable<void> gossip_writer(std::shared_ptr<Conn> c) {
    PeerId peer = c->peer;
    std::shared_ptr<Stream> s;
    try {
      s = co_await open_stream(c, protos(kMeshsub11, kMeshsub10));
      s->set_keep_alive(true);
      auto it = gossip_io.find(peer);
      if (it == gossip_io.end()) throw NetError("peer gone");
      it->second.out = s;
      it->second.opening = false;
      auto sig = it->second.sig;
      if (!gossip->has_peer(peer)) gossip->peer_added(peer, c->outbound, s->protocol == kMeshsub11);
      Bytes batch;
      while (true) {
        auto it2 = gossip_io.find(peer);
        if (it2 == gossip_io.end() || it2->second.out != s) break;
        auto& q = it2->second.queue;
        if (q.empty()) {
          co_await sig->wait();
          continue;
        }
        // Small frames go out together in one Yamux frame; a large one is written
        // straight from its shared buffer.
        SharedFrame big;
        batch.clear();
        while (!q.empty() && !big) {
          SharedFrame f = std::move(q.front());
          q.pop_front();
          it2->second.queued_bytes -= f->size();
          if (f->size() >= kGossipBatchBytes) big = std::move(f);
          else vesk_core::append(batch, *f);
          if (batch.size() >= kGossipBatchBytes) break;
        }
        if (!batch.empty()) co_await s->write(batch);
        if (big) co_await s->write(*big);
      }
    } catch (const std::exception&) {
    }
    if (s) s->do_reset("gossip stream ended");
    auto it = gossip_io.find(peer);
    if (it != gossip_io.end() && (it->second.out == s || it->second.opening)) {
      if (!s) emit(event::GossipNotSupported{peer});
      gossip_io.erase(it);
      // The connection that carried the stream closed but another one to the peer
      // lives on: carry gossip over that one.
      if (s && c->closed && !stopping)
        if (auto live = conns.find(peer); live != conns.end())
          for (auto& other : live->second)
            if (!other->closed && !other->closing) {
              ensure_gossip_stream(other);
              break;
            }
    }
  }

  void gossip_send(const PeerId& peer, const PubsubRpc& rpc) {
    if (gossip_io.count(peer)) gossip_send_frame(peer, std::make_shared<const Bytes>(encode_rpc_frame(rpc)));
  }

  // Queues a shared frame for the peer: a reference, never a copy.
  void gossip_send_frame(const PeerId& peer, const SharedFrame& frame) {
    auto it = gossip_io.find(peer);
    if (it == gossip_io.end()) return;
    if (it->second.queued_bytes + frame->size() > cfg.budget.max_gossip_queue_bytes)
      return over_budget(peer, Resource::GossipQueueBytes);
    it->second.queued_bytes += frame->size();
    it->second.queue.push_back(frame);
    it->second.sig->notify();
  }

  awaitable<void> gossip_inbound(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s, bool v11) {
    s->set_keep_alive(true);
    if (!gossip_io.count(c->peer)) ensure_gossip_stream(c);
    if (!gossip->has_peer(c->peer)) gossip->peer_added(c->peer, c->outbound, v11);
    while (true) {
      // Frames above the transmit limit end the stream: they are never buffered.
      Bytes frame = co_await read_lp(*s, gossip_limit());
      auto rpc = decode_rpc(frame);
      if (!rpc) {  // junk is dropped and counted, the stream stays
        gossip->bad_rpc(c->peer);
        continue;
      }
      if (gossip->has_peer(c->peer)) gossip->handle_rpc(c->peer, *rpc);
    }
  }

  size_t gossip_limit() const { return cfg.gossipsub ? cfg.gossipsub->max_transmit_size : 0; }

  awaitable<void> heartbeat_loop() {
    asio::steady_timer t(io);
    t.expires_after(cfg.gossipsub->heartbeat_initial_delay);
    co_await t.async_wait(use_nothrow);
    while (!stopping) {
      gossip->heartbeat();
      t.expires_after(cfg.gossipsub->heartbeat_interval);
      co_await t.async_wait(use_nothrow);
    }
  }

  // ---------------------------------------------------------------- kademlia

  awaitable<void> kad_inbound(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s) {
    while (true) {
      Bytes req;
      try {
        req = co_await read_lp(*s, kad::kMaxMessage);
      } catch (const NetError&) {
        if (s->rx_fin && s->avail().empty()) {
          s->close_write();
          co_return;
        }
        throw;
      }
      auto m = kad::decode(req);
      if (!m) throw NetError("kad: " + m.error());
      auto resp = kad::handle_request(*m, c->peer, *routing, *store, local);
      if (!resp) throw NetError("kad: " + resp.error());
      if (*resp) co_await s->write(lp_frame(kad::encode(**resp)));
    }
  }

  awaitable<std::vector<kad::PeerRecord>> kad_find_node(PeerId peer, Bytes key) {
    auto c = co_await connection_to(peer);
    auto s = co_await open_stream(c, protos(kKadProtocol));
    Watchdog wd(io.get_executor(), kStreamExchangeTimeout, [s] { s->do_reset("kad request timed out"); });
    kad::Message req;
    req.type = kad::MessageType::FindNode;
    req.key = std::move(key);
    co_await s->write(lp_frame(kad::encode(req)));
    Bytes resp = co_await read_lp(*s, kad::kMaxMessage);
    s->close_write();
    auto m = kad::decode(resp);
    if (!m) throw NetError("kad: " + m.error());
    co_return m->closer_peers;
  }

  // Iterative FIND_NODE for our own id: alpha 3 in flight, stops when the 20 closest
  // known peers have all answered or failed.
  awaitable<void> kad_bootstrap_query() {
    Bytes target = local.bytes();
    kad::Key tkey = kad::key_of(target);
    struct Cand { PeerId id; kad::Key key; int state = 0; };  // 0 new, 1 asked, 2 ok, 3 failed
    std::vector<Cand> cands;
    auto add = [&](const PeerId& p) {
      if (p == local) return;
      for (auto& x : cands)
        if (x.id == p) return;
      cands.push_back({p, kad::key_of(p.bytes())});
    };
    for (auto& r : routing->closest(tkey, kad::kBucketSize)) add(r.id);
    if (cands.empty()) {
      emit(event::KadBootstrapDone{false, 0, "no known peers"});
      co_return;
    }
    size_t in_flight = 0, ok_count = 0;
    auto sig = std::make_shared<Signal>(io.get_executor());
    while (true) {
      std::sort(cands.begin(), cands.end(), [&](const Cand& a, const Cand& b) { return kad::closer(tkey, a.key, b.key); });
      size_t considered = 0;
      bool pending_new = false;
      for (auto& x : cands) {
        if (x.state == 3) continue;
        if (++considered > kad::kBucketSize) break;
        if (x.state == 0) {
          pending_new = true;
          if (in_flight < 3) {
            x.state = 1;
            ++in_flight;
            PeerId id = x.id;
            spawn([this, id, target, &cands, &in_flight, &ok_count, sig, &add]() -> awaitable<void> {
              int result = 3;
              std::vector<kad::PeerRecord> found;
              try {
                found = co_await kad_find_node(id, target);
                result = 2;
              } catch (const std::exception&) {
              }
              if (stopping) co_return;
              for (auto& x : cands)
                if (x.id == id) x.state = result;
              if (result == 2) ++ok_count;
              for (auto& f : found) {
                for (auto& a : f.addrs)
                  if (a.tcp_target()) remember_address(f.id, a);
                add(f.id);
              }
              --in_flight;
              sig->notify();
            });
          }
        }
      }
      if (!pending_new && in_flight == 0) break;
      co_await sig->wait();
    }
    emit(event::KadBootstrapDone{ok_count > 0, ok_count, ok_count ? "" : "no peer answered"});
  }

  void shutdown() {
    stopping = true;
    for (auto& a : acceptors) {
      boost::system::error_code ec;
      a->close(ec);
    }
    auto all = all_conns;
    for (auto& c : all) close_conn(c, "host shutting down");
    for (auto& [p, g] : gossip_io)
      if (g.sig) g.sig->notify();
  }
};

size_t queue_budget(const Conn& c) { return c.host.cfg.budget.max_queued_bytes; }

void queue_over_budget(Conn& c) {
  if (c.established) c.host.over_budget(c.peer, Resource::QueuedBytes);
  c.over_budget = true;
}

std::string_view resource_name(Resource r) noexcept {
  switch (r) {
    case Resource::QueuedBytes: return "queued bytes";
    case Resource::InboundRequestBytes: return "inbound request bytes";
    case Resource::GossipQueueBytes: return "gossip queue bytes";
    case Resource::Events: return "queued events";
    case Resource::EventBytes: return "queued event bytes";
    case Resource::Topics: return "topics";
    case Resource::TopicLength: return "topic length";
    case Resource::WantIds: return "served want ids";
    case Resource::BadMessages: return "bad messages";
    case Resource::PingFailures: return "ping failures";
  }
  return "unknown";
}

std::shared_ptr<Stream> Conn::new_stream(uint32_t sid) {
  if (!registered) {
    registered = true;
    auto& reg = host.every_conn;
    reg.erase(std::remove_if(reg.begin(), reg.end(), [](auto& w) { return w.expired(); }), reg.end());
    reg.push_back(weak_from_this());
  }
  auto s = std::make_shared<Stream>(shared_from_this(), sid, host.io.get_executor());
  streams[sid] = s;
  return s;
}

Conn::Conn(Host::Impl& h, tcp::socket s, bool out)
    : host(h), sock(std::move(s)), id(h.next_conn++), outbound(out), next_sid(out ? 1 : 2),
      out_sig(h.io.get_executor()), drained_sig(h.io.get_executor()) {}

// ------------------------------------------------------------------ public surface

ConnectionLimits ConnectionLimits::from_env() {
  ConnectionLimits l;
  auto read = [](const char* name, std::optional<uint32_t>& slot) {
    auto v = vesk_core::env_unsigned(name);
    if (v && *v <= 0xffffffffu) slot = uint32_t(*v);
  };
  read("VESK_P2P_MAX_PENDING_IN", l.max_pending_incoming);
  read("VESK_P2P_MAX_INCOMING", l.max_established_incoming);
  read("VESK_P2P_MAX_PER_PEER", l.max_established_per_peer);
  read("VESK_P2P_MAX_ESTABLISHED", l.max_established_total);
  return l;
}

vesk_core::Result<std::unique_ptr<Host>, std::string> Host::create(HostConfig config) {
  if (config.gossipsub) {
    auto v = config.gossipsub->validate();
    if (!v) return vesk_core::Err("Gossipsub config: " + v.error());
  }
  auto impl = std::make_unique<Impl>(std::move(config));
  Impl* p = impl.get();
  if (p->cfg.gossipsub) {
    GossipRouter::Output out;
    out.send = [p](const PeerId& peer, const PubsubRpc& rpc) { p->gossip_send(peer, rpc); };
    out.send_frame = [p](const PeerId& peer, const SharedFrame& f) { p->gossip_send_frame(peer, f); };
    out.emit = [p](Event e) { p->emit(std::move(e)); };
    out.over_budget = [p](const PeerId& peer, Resource r) { p->over_budget(peer, r); };
    out.subscribers = [p](const std::string& topic, size_t n) {
      std::lock_guard lk(p->topic_mu);
      if (n) p->topic_peers[topic] = n;
      else p->topic_peers.erase(topic);
    };
    if (p->cfg.gossip_validator)
      out.validate = [p](const PeerId& source, const PubsubMessage& m) { return p->cfg.gossip_validator(source, m.topic, m.data); };
    out.sign = [p](ByteSpan msg) {
      auto s = ed::sign(p->key, msg);
      return Bytes(s.begin(), s.end());
    };
    p->gossip = std::make_unique<GossipRouter>(*p->cfg.gossipsub, p->cfg.budget, p->local, p->encoded_key, std::move(out));
  }
  if (p->cfg.kademlia) {
    p->routing = std::make_unique<kad::RoutingTable>(p->local);
    p->store = std::make_unique<kad::Store>(p->cfg.kad_max_records, p->cfg.kad_max_value_bytes, p->cfg.kad_max_providers);
  }
  p->work.emplace(p->io.get_executor());
  if (p->gossip) p->spawn(p->heartbeat_loop());
  p->thread = std::thread([p] {
    vesk_core::set_current_thread_name("vesk-p2p");
    p->io.run();
  });
  return std::unique_ptr<Host>(new Host(std::move(impl)));
}

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Host::~Host() {
  impl_->run_sync([this] { impl_->shutdown(); });
  // Let the closing coroutines unwind before the context stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
  for (auto& w : impl_->every_conn)
    if (auto c = w.lock()) c->streams.clear();
}

const PeerId& Host::local_peer_id() const { return impl_->local; }
const std::array<uint8_t, 32>& Host::public_key() const { return impl_->key.public_key; }

vesk_core::Result<Multiaddr, std::string> Host::listen(const Multiaddr& addr) {
  return impl_->run_sync([&] { return impl_->do_listen(addr); });
}

void Host::dial(const Multiaddr& addr) {
  asio::post(impl_->io, [p = impl_.get(), addr] {
    if (auto id = addr.peer_id()) p->remember_address(*id, addr);
    p->spawn([p, addr]() -> awaitable<void> {
      try {
        co_await p->dial_addr(addr);
      } catch (const std::exception&) {
      }
    });
  });
}

void Host::add_address(const PeerId& peer, const Multiaddr& addr) {
  asio::post(impl_->io, [p = impl_.get(), peer, addr] { p->remember_address(peer, addr); });
}

void Host::disconnect(const PeerId& peer) {
  asio::post(impl_->io, [p = impl_.get(), peer] {
    auto it = p->conns.find(peer);
    if (it == p->conns.end()) return;
    auto list = it->second;
    for (auto& c : list) p->graceful_close(c, "closed by local request");
  });
}

RequestId Host::send_request(const PeerId& peer, const std::string& protocol, Bytes request) {
  return impl_->run_sync([&] {
    RequestId id = impl_->next_out_req++;
    impl_->spawn(impl_->run_request(id, peer, protocol, std::move(request)));
    return id;
  });
}

bool Host::respond(RequestId id, Bytes response) {
  return impl_->run_sync([&] { return impl_->do_respond(id, std::move(response)); });
}

vesk_core::Result<void, std::string> Host::subscribe(const std::string& topic) {
  return impl_->run_sync([&]() -> vesk_core::Result<void, std::string> {
    if (!impl_->gossip) return vesk_core::Err(std::string("gossipsub disabled"));
    return impl_->gossip->subscribe(topic);
  });
}

vesk_core::Result<void, std::string> Host::unsubscribe(const std::string& topic) {
  return impl_->run_sync([&]() -> vesk_core::Result<void, std::string> {
    if (!impl_->gossip) return vesk_core::Err(std::string("gossipsub disabled"));
    return impl_->gossip->unsubscribe(topic);
  });
}

vesk_core::Result<std::string, std::string> Host::publish(const std::string& topic, Bytes data) {
  Impl* p = impl_.get();
  if (!p->gossip) return vesk_core::Err(std::string("gossipsub disabled"));
  if (p->io.get_executor().running_in_this_thread()) return p->gossip->publish(topic, std::move(data));
  // Numbering, signing and encoding happen here, on the caller's thread; the network
  // thread only fans the shared frame out. The caller never waits for it: a round
  // trip per message would bound gossip by thread wake-ups instead of by work.
  {
    std::lock_guard lk(p->topic_mu);
    auto it = p->topic_peers.find(topic);
    if (it == p->topic_peers.end() || it->second == 0) return vesk_core::Err(std::string("InsufficientPeers"));
  }
  auto prepared = p->gossip->prepare(topic, std::move(data));
  if (!prepared) return vesk_core::Err(prepared.error());
  std::string id = prepared->id;
  asio::post(p->io, [p, prepared = std::move(*prepared)] { (void)p->gossip->publish_prepared(prepared); });
  return id;
}

std::vector<PeerId> Host::gossip_mesh_peers(const std::string& topic) {
  return impl_->run_sync([&] { return impl_->gossip ? impl_->gossip->mesh_peers(topic) : std::vector<PeerId>{}; });
}

void Host::kad_add_address(const PeerId& peer, const Multiaddr& addr) {
  asio::post(impl_->io, [p = impl_.get(), peer, addr] {
    if (!p->routing) return;
    p->remember_address(peer, addr);
    bool fresh = !p->routing->contains(peer);
    if (p->routing->insert(peer, {addr.without_peer_id()}) && fresh)
      p->emit(event::KadRoutingUpdated{peer, {addr.without_peer_id()}});
  });
}

void Host::kad_bootstrap() {
  asio::post(impl_->io, [p = impl_.get()] {
    if (!p->routing) {
      p->emit(event::KadBootstrapDone{false, 0, "kademlia disabled"});
      return;
    }
    p->spawn(p->kad_bootstrap_query());
  });
}

std::vector<PeerId> Host::kad_routing_peers() {
  return impl_->run_sync([&] { return impl_->routing ? impl_->routing->all() : std::vector<PeerId>{}; });
}

std::vector<PeerId> Host::connected_peers() {
  return impl_->run_sync([&] {
    std::vector<PeerId> out;
    for (auto& [p, list] : impl_->conns)
      if (!list.empty()) out.push_back(p);
    return out;
  });
}

std::optional<Event> Host::next_event(std::chrono::milliseconds wait) {
  std::unique_lock lk(impl_->ev_mu);
  if (!impl_->ev_cv.wait_for(lk, wait, [&] { return !impl_->events.empty(); })) return std::nullopt;
  return impl_->pop_event_locked();
}

std::vector<Event> Host::take_events() {
  std::lock_guard lk(impl_->ev_mu);
  std::vector<Event> out;
  out.reserve(impl_->events.size());
  while (!impl_->events.empty()) out.push_back(impl_->pop_event_locked());
  return out;
}

Host::Stats Host::stats() {
  Stats st;
  st.peers_over_budget = impl_->run_sync([&] { return impl_->peers_over_budget; });
  std::lock_guard lk(impl_->ev_mu);
  st.events_dropped = impl_->events_dropped;
  st.queued_events = impl_->events.size();
  return st;
}

void Host::set_event_notifier(std::function<void()> notify) {
  std::lock_guard lk(impl_->ev_mu);
  impl_->notifier = std::move(notify);
}

}  // namespace vesk_p2p
