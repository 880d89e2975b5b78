// The swarm part of the host: the protocols we offer, the address book, admission
// against the connection limits, dialling, accepting and listening, and closing.
#include <algorithm>

#include "host_impl.hpp"
#include "vesk_core/env.hpp"

namespace vesk_p2p {

// Connections the kernel holds for us before we accept them.
constexpr int kListenBacklog = 1024;
// The idle check runs four times per idle time-out, but not more often than this.
constexpr auto kIdleCheckMin = std::chrono::milliseconds(250);

// Built afresh on each call, so the list follows the configuration and whether gossip and routing
// exist. Identify, identify push and ping are offered regardless.
std::vector<std::string> Host::Impl::supported_protocols() const {
  std::vector<std::string> p = {kIdentifyProtocol, kIdentifyPushProtocol, kPingProtocol};
  for (auto& r : cfg.request_protocols) p.push_back(r);
  if (gossip) {
    p.push_back(kMeshsub11);
    p.push_back(kMeshsub10);
  }
  if (routing) p.push_back(kKadProtocol);
  return p;
}

// An exact string match. serve_inbound hands this to the negotiation, so an inbound stream is
// judged by the same list that supported_protocols returns.
bool Host::Impl::supports(const std::string& p) const {
  auto all = supported_protocols();
  return std::find(all.begin(), all.end(), p) != all.end();
}

void Host::Impl::remember_address(const PeerId& peer, const Multiaddr& a) {
  // Peers learn addresses from others (identify, Kademlia answers): keep the book
  // bounded by forgetting an arbitrary peer that has no connection.
  if (addr_book.size() >= kMaxAddressBookPeers && !addr_book.count(peer)) {
    // A key in conns counts as a connected peer here, which is why the code elsewhere takes care
    // not to leave empty lists behind in conns.
    auto victim = std::find_if(addr_book.begin(), addr_book.end(), [&](auto& e) { return !conns.count(e.first); });
    if (victim == addr_book.end()) return;  // every entry is a connected peer: keep the cap
    addr_book.erase(victim);
  }
  auto& v = addr_book[peer];
  // The map key already names the peer, and connection_to puts the id back before dialling.
  // Without the id, the same address given with and without it is stored once.
  Multiaddr plain = a.without_peer_id();
  if (std::find(v.begin(), v.end(), plain) == v.end()) {
    v.push_back(plain);
    // New addresses go to the back, so the front is the one learned longest ago. An address that
    // is already known keeps its place.
    if (v.size() > kMaxAddressesPerPeer) v.erase(v.begin());
  }
}

// Returns the reason for a refusal, or nullopt to let the connection in. The connection being
// judged is not in conns yet, so the tests use >=: with a total limit of 8 and 8 established, the
// ninth is refused. Connections still being upgraded are not in conns and do not count. A limit
// that is not set does not apply.
std::optional<std::string> Host::Impl::admit(const Conn& c) {
  auto& lim = cfg.limits;
  size_t total = 0, incoming = 0;
  for (auto& [p, list] : conns)
    for (auto& x : list) {
      ++total;
      if (!x->outbound) ++incoming;
    }
  // The count() comes first because conns[c.peer] alone would insert an empty list, and a refused
  // peer would then look connected to remember_address.
  size_t per_peer = conns.count(c.peer) ? conns[c.peer].size() : 0;
  if (lim.max_established_total && total >= *lim.max_established_total) return "connection limit exceeded: established total";
  if (!c.outbound && lim.max_established_incoming && incoming >= *lim.max_established_incoming)
    return "connection limit exceeded: established incoming";
  if (lim.max_established_per_peer && per_peer >= *lim.max_established_per_peer)
    return "connection limit exceeded: established per peer";
  return std::nullopt;
}

// After the upgrade: admission, events, and the connection's coroutines.
std::optional<std::string> Host::Impl::establish(const std::shared_ptr<Conn>& c) {
  // A refusal leaves before established is set and before conns is touched, so a later close_conn
  // skips the peer bookkeeping and emits no ConnectionClosed.
  if (auto deny = admit(*c)) return deny;
  c->established = true;
  auto& list = conns[c->peer];
  list.push_back(c);
  // An outbound address has just been proven reachable. An inbound one carries the port the peer
  // connected from, which need not be one it listens on.
  if (c->outbound) remember_address(c->peer, c->remote_addr);
  emit(event::ConnectionEstablished{c->peer, c->id, c->remote_addr, c->outbound, uint32_t(list.size())});
  spawn(writer(c));
  spawn(reader(c));
  spawn(ping_loop(c));
  spawn(identify_outbound(c));
  spawn(idle_watch(c));
  return std::nullopt;
}

// Later calls return at once, so the reader, the linger timer and a failed dial may all call this
// for the same connection. The first call to get through does the clean-up and emits the one
// event.
void Host::Impl::close_conn(const std::shared_ptr<Conn>& c, std::string cause, ErrorKind kind) {
  if (c->closed) return;
  // Gossip read before the close is acted on as if it had been handled when read.
  auto inflows = std::move(c->gossip_inflows);
  // A moved-from container has unspecified contents, so it is cleared explicitly.
  c->gossip_inflows.clear();
  for (auto& w : inflows)
    if (auto in = w.lock()) settle_gossip(in);
  // Checked again in case settling the gossip led back here: that inner call has then done
  // everything below.
  if (c->closed) return;
  // A close we started keeps its own cause. Otherwise, after an idle timeout, a peer that hangs up
  // during the linger would have its read error reported instead.
  if (!c->local_cause.empty()) {
    cause = c->local_cause;
    kind = c->local_kind;
  }
  // Set before any waiter is woken, so that coroutines resuming from the signals below see a
  // closed connection and leave rather than wait again.
  c->closed = true;
  boost::system::error_code ec;
  c->sock.close(ec);
  // Emptying the map also drops the connection's share of each stream; streams hold the connection
  // in turn, and this breaks the cycle. A reset reason recorded earlier is kept.
  auto streams = std::move(c->streams);
  c->streams.clear();
  for (auto& [id, s] : streams) {
    s->reset = true;
    if (s->reset_reason.empty()) {
      s->reset_reason = "connection closed";
      s->reset_kind = ErrorKind::ConnectionClosed;
    }
    s->rx_sig.notify();
    s->tx_sig.notify();
  }
  c->out_sig.notify();
  c->drained_sig.notify();
  // What a peer that stopped reading left queued goes now, not when the last
  // coroutine holding the connection lets go.
  c->out = SendQueue();
  Bytes().swap(c->sealed);
  all_conns.erase(c);
  if (!c->established) return;
  auto& list = conns[c->peer];
  list.erase(std::remove(list.begin(), list.end(), c), list.end());
  // Read now, because list refers into conns and dangles once the peer's entry is erased below.
  uint32_t remaining = uint32_t(list.size());
  if (!list.empty()) {
    // Wake the gossip writer if its stream rode this connection: it moves to another.
    if (auto it = gossip_io.find(c->peer); it != gossip_io.end() && it->second.sig) it->second.sig->notify();
  } else {
    conns.erase(c->peer);
    identified.erase(c->peer);
    if (gossip) gossip->peer_removed(c->peer);
    if (auto it = gossip_io.find(c->peer); it != gossip_io.end()) {
      if (it->second.sig) it->second.sig->notify();
      gossip_io.erase(it);
    }
  }
  emit(event::ConnectionClosed{c->peer, c->id, remaining, cause, kind});
}

// Announces the close with a GoAway and leaves the writer kGoAwayLinger to send it. Meanwhile
// closing keeps connection_to and new_outbound_stream off this connection, and new inbound streams
// are reset.
void Host::Impl::graceful_close(const std::shared_ptr<Conn>& c, const std::string& cause, ErrorKind kind) {
  if (c->closed || c->closing) return;
  c->closing = true;
  c->local_cause = cause;
  c->local_kind = kind;
  c->send_frame(yamux::kGoAway, 0, 0, yamux::kGoAwayNormal);
  auto t = std::make_shared<asio::steady_timer>(io, kGoAwayLinger);
  // The handler holds the timer and the connection, so both live until it runs. It ignores the
  // error code: a cancelled timer closes the connection too.
  t->async_wait([this, c, cause, kind, t](boost::system::error_code) { close_conn(c, cause, kind); });
}

awaitable<void> Host::Impl::idle_watch(std::shared_ptr<Conn> c) {
  asio::steady_timer t(io);
  // With an idle timeout of 10 s the check runs every 2.5 s; with 400 ms a quarter would be 100
  // ms, so it is raised to 250 ms. A close can therefore come about one period after the timeout
  // has passed.
  auto period = std::max<std::chrono::milliseconds>(kIdleCheckMin, cfg.idle_timeout / 4);
  while (!c->closed) {
    t.expires_after(period);
    co_await t.async_wait(use_nothrow);
    if (c->closed || stopping) co_return;
    // idle_since is set when the last keep-alive stream lets go, so the time is measured from then
    // and not from the last frame.
    if (c->keep_alive == 0 && Clock::now() - c->idle_since >= cfg.idle_timeout) {
      graceful_close(c, "idle timeout", ErrorKind::Timeout);
      co_return;
    }
  }
}

// Wraps the dial in its events: Dialing first, then OutgoingConnectionFailed on an error. Success
// is announced by establish. The error is carried out of the catch block and thrown again with its
// kind.
awaitable<std::shared_ptr<Conn>> Host::Impl::dial_addr(Multiaddr addr) {
  auto expected = addr.peer_id();
  emit(event::Dialing{expected});
  std::string err;
  ErrorKind kind = ErrorKind::DialFailure;
  try {
    co_return co_await dial_addr_inner(addr, expected);
  } catch (const std::exception& e) {
    err = e.what();
    kind = kind_of(e);
  }
  emit(event::OutgoingConnectionFailed{expected, err, kind});
  throw NetError(err, kind);
}

awaitable<std::shared_ptr<Conn>> Host::Impl::dial_addr_inner(Multiaddr addr, std::optional<PeerId> expected) {
  {
    auto target = addr.tcp_target();
    if (!target) throw NetError("unsupported address " + addr.to_string(), ErrorKind::DialFailure);
    tcp::resolver resolver(io);
    auto [rec, results] = co_await resolver.async_resolve(target->host, std::to_string(target->port), use_nothrow);
    if (rec) throw NetError("resolve failed: " + rec.message(), ErrorKind::DialFailure);
    auto sock = std::make_shared<tcp::socket>(io);
    {
      // One time limit for the connect over all resolved endpoints together. Closing the socket
      // makes the pending connect fail; the shared pointer keeps the socket valid for the handler.
      // The block ends the watchdog before the socket is moved into the connection.
      Watchdog wd(io.get_executor(), cfg.handshake_timeout, [sock] {
        boost::system::error_code ec;
        sock->close(ec);
      });
      auto [cec, ep] = co_await asio::async_connect(*sock, results, use_nothrow);
      (void)ep;
      if (cec) throw NetError("connect failed: " + cec.message(), ErrorKind::DialFailure);
    }
    auto c = std::make_shared<Conn>(*this, std::move(*sock), true);
    c->remote_addr = addr.without_peer_id();
    c->expected_peer = expected;
    all_conns.insert(c);
    std::string err;
    ErrorKind kind = ErrorKind::Handshake;
    try {
      co_await upgrade(c);
    } catch (const std::exception& e) {
      err = e.what();
      kind = kind_of(e);
    }
    if (!err.empty()) {
      all_conns.erase(c);
      boost::system::error_code ec;
      c->sock.close(ec);
      throw NetError(err, kind);
    }
    if (auto deny = establish(c)) {
      close_conn(c, *deny, ErrorKind::ConnectionLimit);
      throw NetError(*deny, ErrorKind::ConnectionLimit);
    }
    co_return c;
  }
}

// A live connection to the peer, dialling its known addresses when there is none.
awaitable<std::shared_ptr<Conn>> Host::Impl::connection_to(PeerId peer, bool lookup) {
  bool looked_up = !lookup || !routing;
  // The second round is for a caller that waited on someone else's dial: it picks up the resulting
  // connection, or dials itself if that attempt failed.
  for (int round = 0; round < 2; ++round) {
    if (auto it = conns.find(peer); it != conns.end() && !it->second.empty())
      for (auto& c : it->second)
        if (!c->closing && !c->closed) co_return c;
    if (auto d = dialing.find(peer); d != dialing.end()) {
      // A copy of the pointer, since the dialling coroutine erases the map entry before it
      // notifies.
      auto sig = d->second;
      co_await sig->wait();
      continue;
    }
    std::vector<Multiaddr> addrs;
    // Copied, because the address book can change while the dials below are suspended.
    if (auto book = addr_book.find(peer); book != addr_book.end()) addrs = book->second;
    if (addrs.empty() && !looked_up) {
      // Nothing known: ask the DHT, then look again (the world may have moved on while
      // the lookup ran: a connection or a dial may exist by now).
      looked_up = true;
      for (auto& a : co_await kad_lookup_addresses(peer)) remember_address(peer, a);
      // The lookup does not use up a round. looked_up is already set, so this happens at most
      // once.
      --round;
      continue;
    }
    if (addrs.empty()) throw NetError("dial failure: no known address for " + peer.to_base58(), ErrorKind::DialFailure);
    auto sig = std::make_shared<Signal>(io.get_executor());
    // No suspension lies between the search in dialing and this entry, so two coroutines cannot
    // both start dialling the same peer.
    dialing[peer] = sig;
    std::string last = "dial failure";
    ErrorKind last_kind = ErrorKind::DialFailure;
    std::shared_ptr<Conn> got;
    for (auto& a : addrs) {
      try {
        got = co_await dial_addr(a.with_peer_id(peer));
        break;
      } catch (const std::exception& e) {
        last = std::string("dial failure: ") + e.what();
        last_kind = kind_of(e);
      }
    }
    dialing.erase(peer);
    sig->notify();
    if (got) co_return got;
    throw NetError(last, last_kind);
  }
  throw NetError("dial failure", ErrorKind::DialFailure);
}

awaitable<void> Host::Impl::accept_loop(std::shared_ptr<tcp::acceptor> acc) {
  while (!stopping) {
    auto [ec, sock] = co_await acc->async_accept(use_nothrow);
    if (ec) {
      // An aborted accept means the acceptor was closed or cancelled. Other errors concern one
      // attempt, and the loop goes on.
      if (ec == asio::error::operation_aborted || stopping) co_return;
      continue;
    }
    boost::system::error_code e2;
    // Fails if the peer has already gone; the connection then goes on with a blank address.
    auto ep = sock.remote_endpoint(e2);
    Multiaddr from = e2 ? Multiaddr() : Multiaddr::tcp(ep.address().to_string(), ep.port());
    if (cfg.limits.max_pending_incoming && pending_incoming >= *cfg.limits.max_pending_incoming) {
      sock.close(e2);
      emit(event::IncomingConnectionFailed{from, "connection limit exceeded: pending incoming", ErrorKind::ConnectionLimit});
      continue;
    }
    std::string ip = e2 ? std::string() : ep.address().to_string();
    if (pending_by_ip[ip] >= cfg.budget.max_pending_per_address) {
      sock.close(e2);
      emit(event::IncomingConnectionFailed{from, "connection limit exceeded: pending per address", ErrorKind::ConnectionLimit});
      continue;
    }
    auto c = std::make_shared<Conn>(*this, std::move(sock), false);
    c->remote_addr = from;
    c->pending_ip = ip;
    all_conns.insert(c);
    // Raised before the coroutine starts, so the next accept already sees them. The coroutine
    // lowers both once, whether the upgrade succeeds or throws.
    ++pending_incoming;
    ++pending_by_ip[ip];
    spawn([this, c]() -> awaitable<void> {
      std::optional<std::string> err;
      ErrorKind kind = ErrorKind::ConnectionLimit;
      try {
        co_await upgrade(c);
      } catch (const std::exception& e) {
        err = e.what();
        kind = kind_of(e);
      }
      --pending_incoming;
      // Entries at zero are erased, so the map does not grow with every address that ever
      // connected. pending_ip keeps the key used when counting up.
      if (auto it = pending_by_ip.find(c->pending_ip); it != pending_by_ip.end() && --it->second == 0) pending_by_ip.erase(it);
      if (!err) err = establish(c);
      if (err) {
        all_conns.erase(c);
        if (c->established) close_conn(c, *err, kind);
        boost::system::error_code ec;
        c->sock.close(ec);
        emit(event::IncomingConnectionFailed{c->remote_addr, *err, kind});
      }
    });
  }
}

vesk_core::Result<Multiaddr, std::string> Host::Impl::do_listen(const Multiaddr& addr) {
  auto t = addr.tcp_target();
  if (!t || t->is_dns) return vesk_core::Err("unsupported listen address " + addr.to_string());
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(t->host, ec);
  if (ec) return vesk_core::Err("bad listen address: " + ec.message());
  auto acc = std::make_shared<tcp::acceptor>(io);
  tcp::endpoint ep(ip, t->port);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  // An IPv6 listener takes no IPv4 traffic, so a separate IPv4 listener can use the same port.
  if (!ec && ip.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(kListenBacklog, ec);
  if (ec) return vesk_core::Err("listen on " + addr.to_string() + " failed: " + ec.message());
  // Asked back from the socket because port 0 lets the system choose: the event and the result
  // carry the real port.
  auto bound = acc->local_endpoint(ec);
  Multiaddr m = Multiaddr::tcp(bound.address().to_string(), bound.port());
  acceptors.push_back(acc);
  listen_addrs.push_back(m);
  emit(event::NewListenAddr{m});
  spawn(accept_loop(acc));
  return m;
}

ConnectionLimits ConnectionLimits::from_env() {
  ConnectionLimits l;
  auto read = [](const char* name, std::optional<uint32_t>& slot) {
    auto v = vesk_core::env_unsigned(name);
    // An unset or too large value leaves the default. Without the range check 4294967296 would be
    // cut to 0, a limit that refuses everyone.
    if (v && *v <= 0xffffffffu) slot = uint32_t(*v);
  };
  read("VESK_P2P_MAX_PENDING_IN", l.max_pending_incoming);
  read("VESK_P2P_MAX_INCOMING", l.max_established_incoming);
  read("VESK_P2P_MAX_PER_PEER", l.max_established_per_peer);
  read("VESK_P2P_MAX_ESTABLISHED", l.max_established_total);
  return l;
}

}  // namespace vesk_p2p
