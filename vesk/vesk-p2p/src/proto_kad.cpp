// Kademlia I/O: the server side of the protocol, FIND_NODE requests, and the
// iterative bootstrap query for our own id.
#include <algorithm>

#include "host_impl.hpp"

namespace vesk_p2p {

awaitable<void> Host::Impl::kad_inbound(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s) {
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

awaitable<std::vector<kad::PeerRecord>> Host::Impl::kad_find_node(PeerId peer, Bytes key) {
  auto c = co_await connection_to(peer, /*lookup=*/false);
  auto s = co_await open_stream(c, protos(kKadProtocol));
  Watchdog wd(io.get_executor(), kStreamExchangeTimeout, [s] { s->do_reset("kad request timed out", ErrorKind::Timeout); });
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

// Queries in flight at once during the bootstrap (Kademlia's alpha).
constexpr size_t kBootstrapParallelism = 3;

// Iterative FIND_NODE for our own id: alpha queries in flight, stops when the 20
// closest known peers have all answered or failed. The query's state is shared with
// the coroutine of each request, which owns its reference: none reaches into this
// frame.
awaitable<void> Host::Impl::kad_bootstrap_query() {
  enum class Asked : uint8_t { Not, Waiting, Answered, Failed };
  struct Cand {
    PeerId id;
    kad::Key key;
    Asked state = Asked::Not;
  };
  struct Query {
    Bytes target;
    kad::Key tkey;
    std::vector<Cand> cands;
    size_t in_flight = 0, ok_count = 0;
    PeerId local;
    void add(const PeerId& p) {
      if (p == local) return;
      for (auto& x : cands)
        if (x.id == p) return;
      cands.push_back({p, kad::key_of(p.bytes())});
    }
  };
  auto q = std::make_shared<Query>();
  q->target = local.to_bytes();
  q->tkey = kad::key_of(q->target);
  q->local = local;
  for (auto& r : routing->closest(q->tkey, kad::kBucketSize)) q->add(r.id);
  if (q->cands.empty()) {
    emit(event::KadBootstrapDone{false, 0, "no known peers", ErrorKind::Unavailable});
    co_return;
  }
  auto sig = std::make_shared<Signal>(io.get_executor());
  while (true) {
    std::sort(q->cands.begin(), q->cands.end(),
              [&tkey = q->tkey](const Cand& a, const Cand& b) { return kad::closer(tkey, a.key, b.key); });
    size_t considered = 0;
    bool pending_new = false;
    for (auto& x : q->cands) {
      if (x.state == Asked::Failed) continue;
      if (++considered > kad::kBucketSize) break;
      if (x.state == Asked::Not) {
        pending_new = true;
        if (q->in_flight < kBootstrapParallelism) {
          x.state = Asked::Waiting;
          ++q->in_flight;
          PeerId id = x.id;
          spawn([this, id, q, sig]() -> awaitable<void> {
            Asked result = Asked::Failed;
            std::vector<kad::PeerRecord> found;
            try {
              found = co_await kad_find_node(id, q->target);
              result = Asked::Answered;
            } catch (const std::exception&) {
            }
            if (stopping) co_return;
            for (auto& x : q->cands)
              if (x.id == id) x.state = result;
            if (result == Asked::Answered) ++q->ok_count;
            for (auto& f : found) {
              for (auto& a : f.addrs)
                if (a.tcp_target()) remember_address(f.id, a);
              q->add(f.id);
            }
            --q->in_flight;
            sig->notify();
          });
        }
      }
    }
    if (!pending_new && q->in_flight == 0) break;
    co_await sig->wait();
  }
  size_t ok = q->ok_count;
  emit(event::KadBootstrapDone{ok > 0, ok, ok ? "" : "no peer answered", ok ? ErrorKind::None : ErrorKind::Unavailable});
}

// Refreshes the routing table every kad_refresh_interval by looking up our own id, as
// long as there is anyone to ask.
awaitable<void> Host::Impl::kad_refresh_loop() {
  asio::steady_timer t(io);
  while (!stopping) {
    t.expires_after(cfg.kad_refresh_interval);
    co_await t.async_wait(use_nothrow);
    if (stopping) break;
    if (routing && routing->size() > 0) co_await kad_bootstrap_query();
  }
}

// Largest number of FIND_NODE queries one address lookup makes.
constexpr size_t kMaxLookupQueries = 32;

// One query at a time, always to the closest peer not yet asked among the 20 closest
// known, until an answer names the peer with a dialable address. The routing table's
// own entry for the peer is used first when there is one.
awaitable<std::vector<Multiaddr>> Host::Impl::kad_lookup_addresses(PeerId peer) {
  std::vector<Multiaddr> none;
  if (!routing) co_return none;
  Bytes target = peer.to_bytes();
  auto tkey = kad::key_of(target);
  auto known = kad::addresses_of(routing->closest(tkey, 1), peer);
  if (!known.empty()) co_return known;
  struct Cand {
    PeerId id;
    kad::Key key;
    bool asked = false;
  };
  std::vector<Cand> cands;
  auto add = [&cands, &peer, this](const PeerId& p) {
    if (p == local || p == peer) return;
    for (auto& c : cands)
      if (c.id == p) return;
    cands.push_back({p, kad::key_of(p.bytes())});
  };
  for (auto& r : routing->closest(tkey, kad::kBucketSize)) add(r.id);
  for (size_t q = 0; q < kMaxLookupQueries && !stopping; ++q) {
    std::sort(cands.begin(), cands.end(), [&tkey](const Cand& a, const Cand& b) { return kad::closer(tkey, a.key, b.key); });
    std::optional<PeerId> next;
    for (size_t i = 0; i < cands.size() && i < kad::kBucketSize; ++i)
      if (!cands[i].asked) {
        cands[i].asked = true;
        next = cands[i].id;
        break;
      }
    if (!next) break;
    std::vector<kad::PeerRecord> found;
    try {
      found = co_await kad_find_node(*next, target);
    } catch (const std::exception&) {
      continue;
    }
    for (auto& f : found) {
      for (auto& a : f.addrs)
        if (a.tcp_target() && f.id != peer) remember_address(f.id, a);
      add(f.id);
    }
    auto addrs = kad::addresses_of(found, peer);
    if (!addrs.empty()) co_return addrs;
  }
  co_return none;
}

}  // namespace vesk_p2p
