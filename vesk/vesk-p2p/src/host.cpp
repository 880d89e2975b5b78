// The host: one network thread running Boost.Asio coroutines. Each TCP connection is
// upgraded (multistream-select -> Noise XX -> multistream-select -> Yamux) and then
// served by a reader coroutine (Noise frames -> Yamux frames -> streams) and a writer
// coroutine (queued Yamux frames -> Noise frames). Protocol handlers run as one
// coroutine per stream. All state below is owned by the network thread.
//
// This file is the front: the public surface, the event queue and the one choke
// point where a peer's budget breach is handled. The parts are listed in host_impl.hpp.
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "host_impl.hpp"
#include "vesk_core/thread_name.hpp"

namespace vesk_p2p {

Host::Impl::Impl(HostConfig c) : cfg(std::move(c)) {
  key = ed::keypair_from_seed(cfg.identity_seed);
  ed::PublicKey derived;
  crypto_sign_seed_keypair(derived.data(), signing_key.bytes.data(), key.seed.data());
  if (derived != key.public_key) std::abort();  // one derivation, two answers: never sign
  encoded_key = encode_ed25519_public_key(key.public_key);
  local = PeerId::from_public_key(encoded_key);
}

// The peer that caused an event, and its payload size, for the event budget.
std::pair<const PeerId*, size_t> Host::Impl::event_cost(const Event& e) {
  if (auto* m = std::get_if<event::GossipMessage>(&e)) return {&m->propagation_source, m->data.size() + m->topic.size()};
  if (auto* r = std::get_if<event::InboundRequest>(&e)) return {&r->peer, r->request.size()};
  if (auto* s = std::get_if<event::GossipSubscribed>(&e)) return {&s->peer, s->topic.size()};
  if (auto* u = std::get_if<event::GossipUnsubscribed>(&e)) return {&u->peer, u->topic.size()};
  if (auto* i = std::get_if<event::Identified>(&e)) return {&i->peer, i->info.agent_version.size() + i->info.protocol_version.size()};
  return {nullptr, 0};
}

// Queues an event (network thread only). The peer it is counted against is read
// from the event itself, here and when it is taken, so the queue holds no copy of it.
void Host::Impl::emit(Event e) {
  auto [src, bytes] = event_cost(e);
  // A peer already being disconnected for its budget gets nothing more delivered:
  // frames still in its read buffer must not refill the queue once the
  // application has drained it.
  if (src && !dropping.empty() && dropping.count(*src)) return;
  std::optional<Resource> breach;
  {
    vesk_core::MutexLock lk(ev_mu);
    if (src) {
      auto& u = ev_usage[*src];
      if (u.count + 1 > cfg.budget.max_queued_events) breach = Resource::Events;
      else if (u.bytes + bytes > cfg.budget.max_queued_event_bytes) breach = Resource::EventBytes;
      if (breach || queued_events() >= kMaxQueuedEventsTotal) {
        if (!breach) ++events_dropped;
        if (u.count == 0) ev_usage.erase(*src);
      } else {
        ++u.count;
        u.bytes += bytes;
        events.push_back({std::move(e), bytes, true});
      }
    } else {
      events.push_back({std::move(e), 0, false});
    }
  }
  // A breach queued nothing, so the event and its peer are still whole.
  if (breach) return over_budget(*src, *breach);
  wake_readers();
}

// Readers are woken once for a run of events, after the piece of network work that
// queued them: a socket read that brings fifty messages costs one wake-up of the
// reader's thread instead of fifty.
void Host::Impl::wake_readers() {
  if (!io.get_executor().running_in_this_thread()) return notify_readers();
  if (wake_posted) return;
  wake_posted = true;
  asio::post(io, [this] {
    wake_posted = false;
    notify_readers();
  });
}

void Host::Impl::notify_readers() {
  std::shared_ptr<const std::function<void()>> n;
  {
    vesk_core::MutexLock lk(ev_mu);
    n = notifier;
  }
  ev_cv.notify_all();
  if (n) (*n)();
}

// Takes the front event (ev_mu held).
Event Host::Impl::pop_event_locked() {
  QueuedEvent& q = events[events_head];
  if (q.counted) {
    auto it = ev_usage.find(*event_cost(q.event).first);
    if (it != ev_usage.end()) {
      it->second.count -= std::min(it->second.count, size_t(1));
      it->second.bytes -= std::min(it->second.bytes, q.bytes);
      if (it->second.count == 0) ev_usage.erase(it);
    }
  }
  Event e = std::move(q.event);
  ++events_head;
  compact_events();
  return e;
}

// The one place a budget breach is handled: the peer is counted, logged once,
// told to the application, and all its connections close. Callers may be deep in
// the router or a frame handler, so the closing is posted, never done in place.
void Host::Impl::over_budget(const PeerId& peer, Resource r) {
  if (peer.empty() || !dropping.insert(peer).second) return;
  std::fprintf(stderr, "WARN vesk_p2p: peer over its budget, disconnecting peer=%s resource=%.*s\n",
               peer.to_base58().c_str(), int(resource_name(r).size()), resource_name(r).data());
  std::shared_ptr<const std::function<void()>> n;
  {
    vesk_core::MutexLock lk(ev_mu);
    events.push_back({event::PeerOverBudget{peer, r}, 0, false});
    n = notifier;
  }
  // Counted after the event is queued, so a reader that sees the count finds the event.
  ++peers_over_budget;
  ev_cv.notify_all();
  if (n) (*n)();
  for (auto& c : all_conns)
    if (c->peer == peer) c->over_budget = true;
  std::string cause = "over budget: " + std::string(resource_name(r));
  asio::post(io, [this, peer, cause] {
    auto it = conns.find(peer);
    if (it != conns.end()) {
      auto list = it->second;
      for (auto& c : list) close_conn(c, cause, ErrorKind::OverBudget);
    }
    dropping.erase(peer);
  });
}

void Host::Impl::shutdown() {
  stopping = true;
  if (check_inbox) check_inbox->close();
  for (auto& a : acceptors) {
    boost::system::error_code ec;
    a->close(ec);
  }
  auto all = all_conns;
  for (auto& c : all) close_conn(c, "host shutting down", ErrorKind::LocalClose);
  for (auto& [p, g] : gossip_io)
    if (g.sig) g.sig->notify();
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
    case Resource::UnreadAnswerBytes: return "unread answer bytes";
    case Resource::HeldBytes: return "held bytes";
    case Resource::FailedBodyCpu: return "failed body cpu";
  }
  return "unknown";
}

std::string_view error_kind_name(ErrorKind k) noexcept {
  switch (k) {
    case ErrorKind::None: return "none";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::ConnectionClosed: return "connection closed";
    case ErrorKind::StreamReset: return "stream reset";
    case ErrorKind::LocalClose: return "closed locally";
    case ErrorKind::ConnectionLimit: return "connection limit";
    case ErrorKind::OverBudget: return "over budget";
    case ErrorKind::DialFailure: return "dial failure";
    case ErrorKind::UnsupportedProtocol: return "unsupported protocol";
    case ErrorKind::Handshake: return "handshake failed";
    case ErrorKind::PeerIdMismatch: return "peer id mismatch";
    case ErrorKind::ProtocolViolation: return "protocol violation";
    case ErrorKind::TooLarge: return "too large";
    case ErrorKind::Io: return "i/o error";
    case ErrorKind::Unavailable: return "unavailable";
  }
  return "unknown";
}

// ------------------------------------------------------------------ public surface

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
    out.send_bulk_frame = [p](const PeerId& peer, const SharedFrame& f) { p->gossip_send_frame(peer, f, true); };
    out.emit = [p](Event e) { p->emit(std::move(e)); };
    out.over_budget = [p](const PeerId& peer, Resource r) { p->over_budget(peer, r); };
    out.subscribers = [p](const std::string& topic, size_t n) {
      vesk_core::MutexLock lk(p->topic_mu);
      if (n) p->topic_peers[topic] = n;
      else p->topic_peers.erase(topic);
    };
    if (p->cfg.gossip_validator)
      out.validate = [p](const PeerId& source, const PubsubMessage& m) { return p->cfg.gossip_validator(source, m.topic, m.data); };
    out.sign = [p](ByteSpan msg) {
      Bytes s(crypto_sign_BYTES);
      crypto_sign_detached(s.data(), nullptr, msg.data(), msg.size(), p->signing_key.bytes.data());
      return s;
    };
    p->gossip = std::make_unique<GossipRouter>(*p->cfg.gossipsub, p->cfg.budget, p->local, p->encoded_key, std::move(out));
    p->check_inbox = std::make_shared<CheckInbox>(p->io, [p](std::vector<std::shared_ptr<SignatureCheck>>& done) { p->checks_done(done); });
  }
  if (p->cfg.kademlia) {
    p->routing = std::make_unique<kad::RoutingTable>(p->local);
    p->store = std::make_unique<kad::Store>(p->cfg.kad_max_records, p->cfg.kad_max_value_bytes, p->cfg.kad_max_providers);
  }
  p->work.emplace(p->io.get_executor());
  if (p->gossip) p->spawn(p->heartbeat_loop());
  if (p->routing && p->cfg.kad_refresh_interval.count() > 0) p->spawn(p->kad_refresh_loop());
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
    for (auto& c : list) p->graceful_close(c, "closed by local request", ErrorKind::LocalClose);
  });
}

void Host::drop_over_budget(const PeerId& peer, Resource r) {
  asio::post(impl_->io, [p = impl_.get(), peer, r] { p->over_budget(peer, r); });
}

void Host::report_bad_message(const PeerId& peer) {
  asio::post(impl_->io, [p = impl_.get(), peer] {
    if (p->gossip) p->gossip->bad_from_application(peer);
  });
}

RequestId Host::send_request(const PeerId& peer, const std::string& protocol, Bytes request) {
  return impl_->run_sync([&] {
    RequestId id = impl_->next_out_req++;
    impl_->spawn(impl_->run_request(id, peer, protocol, std::move(request)));
    return id;
  });
}

bool Host::respond(RequestId id, Bytes response) { return respond_shared(id, vesk_core::SharedBytes(std::move(response))); }

bool Host::respond_shared(RequestId id, vesk_core::SharedBytes response) {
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
  // Too large for the gossip frame is decided before anything else: it can never go out,
  // whoever is subscribed, and signing it would be wasted.
  if (signed_message_frame_body_size(p->local.bytes().size(), topic.size(), data.size()) > p->gossip_limit())
    return vesk_core::Err(std::string("MessageTooLarge"));
  if (p->io.get_executor().running_in_this_thread()) return p->gossip->publish(topic, std::move(data));
  // Numbering, signing and encoding happen here, on the caller's thread; the network
  // thread only fans the shared frame out. The caller never waits for it: a round
  // trip per message would bound gossip by thread wake-ups instead of by work.
  if (!p->topic_has_peers(topic)) return vesk_core::Err(std::string("InsufficientPeers"));
  auto prepared = p->gossip->prepare(topic, std::move(data));
  if (!prepared) return vesk_core::Err(prepared.error());
  std::string id = prepared->id;
  asio::post(p->io, [p, prepared = std::move(*prepared)] { (void)p->gossip->publish_prepared(prepared); });
  return id;
}

namespace {
// Messages a pool task signs: a few, so that a run of 64 spreads over the pool's threads
// while one signature (tens of microseconds) still outweighs the task's own cost.
constexpr size_t kSignGrain = 4;
// A few threads sign a run: a run of 64 then takes well under the network thread's time
// to send it, and the rest of the machine is left to the hosts' reading and checking.
tbb::task_arena& sign_arena() {
  // Measured with 8 nodes in one process: 4 signing threads beside the hosts' own
  // threads gave 0.94-0.98 of a bare host's gossip rate, all 15 cores 0.72-0.85.
  static tbb::task_arena arena(int(std::clamp((std::thread::hardware_concurrency() + 3) / 4, 2u, 4u)));
  return arena;
}
}  // namespace

std::vector<vesk_core::Result<std::string, std::string>> Host::publish_batch(const std::string& topic,
                                                                             std::vector<Bytes> data) {
  using R = vesk_core::Result<std::string, std::string>;
  std::vector<R> out;
  out.reserve(data.size());
  Impl* p = impl_.get();
  if (!p->gossip || data.size() < 2 || p->io.get_executor().running_in_this_thread()) {
    for (auto& d : data) out.push_back(publish(topic, std::move(d)));
    return out;
  }
  if (!p->topic_has_peers(topic)) {
    for (const auto& d : data)
      out.push_back(vesk_core::Err(std::string(
          signed_message_frame_body_size(p->local.bytes().size(), topic.size(), d.size()) > p->gossip_limit()
              ? "MessageTooLarge"
              : "InsufficientPeers")));
    return out;
  }
  // Numbers in the run's order first; the signatures, each on its own message, in any
  // order. The run then goes out as publish() calls one after another would send it.
  const uint64_t first = p->gossip->reserve_seqnos(data.size());
  std::vector<std::optional<vesk_core::Result<GossipRouter::Prepared, std::string>>> prepared(data.size());
  sign_arena().execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, data.size(), kSignGrain), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i < r.end(); ++i)
        prepared[i].emplace(p->gossip->prepare_numbered(topic, std::move(data[i]), first + i));
    });
  });
  std::vector<GossipRouter::Prepared> run;
  run.reserve(data.size());
  for (auto& r : prepared) {
    if (*r) {
      out.push_back(R(r->value().id));
      run.push_back(std::move(r->value()));
    } else {
      out.push_back(vesk_core::Err(r->error()));
    }
  }
  if (!run.empty())
    asio::post(p->io, [p, run = std::move(run)] {
      for (const auto& m : run) (void)p->gossip->publish_prepared(m);
    });
  return out;
}

std::vector<PeerId> Host::gossip_mesh_peers(const std::string& topic) {
  return impl_->run_sync([&] { return impl_->gossip ? impl_->gossip->mesh_peers(topic) : std::vector<PeerId>{}; });
}

uint64_t Host::gossip_forwards_in_process() { return g_gossip_forwards.load(std::memory_order_relaxed); }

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
      p->emit(event::KadBootstrapDone{false, 0, "kademlia disabled", ErrorKind::Unavailable});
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
  vesk_core::MutexLock lk(impl_->ev_mu);
  // A poll never waits on the condition: a zero-length wait would still enter it (a
  // system call) and make every later event's notification wake a thread.
  if (wait.count() <= 0) {
    if (impl_->queued_events() == 0) return std::nullopt;
    return impl_->pop_event_locked();
  }
  // The wait's predicate as a loop here, where the analysis sees ev_mu held.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (impl_->queued_events() == 0)
    if (impl_->ev_cv.wait_until(lk.native(), deadline) == std::cv_status::timeout && impl_->queued_events() == 0)
      return std::nullopt;
  return impl_->pop_event_locked();
}

std::vector<Event> Host::take_events() {
  std::vector<Event> out;
  (void)take_events(out, std::numeric_limits<size_t>::max());
  return out;
}

size_t Host::take_events(std::vector<Event>& out, size_t max) {
  // The network thread queues events under the same lock, so it is held for as short a
  // time as may be: a queue that fits is taken whole (its usage with it: every peer's
  // count falls to zero) and moved out after the lock is released.
  std::vector<Impl::QueuedEvent> all;
  size_t head = 0;
  {
    vesk_core::MutexLock lk(impl_->ev_mu);
    if (impl_->queued_events() > max) {
      size_t n = 0;
      for (; n < max; ++n) out.push_back(impl_->pop_event_locked());
      return n;
    }
    all.swap(impl_->events);
    head = std::exchange(impl_->events_head, 0);
    impl_->ev_usage.clear();
  }
  out.reserve(out.size() + all.size() - head);
  for (size_t i = head; i < all.size(); ++i) out.push_back(std::move(all[i].event));
  return all.size() - head;
}

Host::Stats Host::stats() {
  Stats st;
  st.peers_over_budget = impl_->run_sync([&] { return impl_->peers_over_budget; });
  vesk_core::MutexLock lk(impl_->ev_mu);
  st.events_dropped = impl_->events_dropped;
  st.queued_events = impl_->queued_events();
  return st;
}

void Host::set_event_notifier(std::function<void()> notify) {
  vesk_core::MutexLock lk(impl_->ev_mu);
  impl_->notifier = notify ? std::make_shared<const std::function<void()>>(std::move(notify)) : nullptr;
}

}  // namespace vesk_p2p
