#include "vesk_p2p/network/swarm.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <set>


#include "log.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_p2p/network/combo.hpp"
#include "vesk_p2p/network/config.hpp"

namespace vesk_p2p::network {
namespace {

using vesk_core::Err;
using vesk_core::Result;

std::string opt_peer(const std::optional<PeerId>& p) {
  return p ? "Some(" + p->to_base58() + ")" : std::string("None");
}

std::string list_debug(const std::vector<std::string>& v) {
  std::string o = "[";
  for (size_t i = 0; i < v.size(); ++i) o += (i ? ", \"" : "\"") + v[i] + "\"";
  return o + "]";
}

// The machine's own interface addresses (loopback left out); empty when unknown.
std::set<std::string> own_interface_ips() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
      if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
      if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out.insert(buf);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr)) continue;
      if (::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf)) out.insert(buf);
    }
  }
  ::freeifaddrs(list);
  return out;
}

class HostBackend final : public SwarmBackend {
 public:
  explicit HostBackend(std::unique_ptr<Host> h) : h_(std::move(h)) {}
  Result<Multiaddr, std::string> listen(const Multiaddr& a) override { return h_->listen(a); }
  void dial(const Multiaddr& a) override { h_->dial(a); }
  void disconnect(const PeerId& p) override { h_->disconnect(p); }
  void drop_over_budget(const PeerId& p, Resource r) override { h_->drop_over_budget(p, r); }
  void report_bad_message(const PeerId& p) override { h_->report_bad_message(p); }
  Result<std::string, std::string> publish(const std::string& t, Bytes d) override {
    return h_->publish(t, std::move(d));
  }
  std::vector<Result<std::string, std::string>> publish_batch(const std::string& t, std::vector<Bytes> d) override {
    return h_->publish_batch(t, std::move(d));
  }
  RequestId send_request(const PeerId& p, Bytes d) override {
    return h_->send_request(p, kBackfillProtocol, std::move(d));
  }
  bool respond(RequestId id, vesk_core::SharedBytes d) override { return h_->respond_shared(id, std::move(d)); }
  void kad_bootstrap() override { h_->kad_bootstrap(); }
  std::optional<Event> next_event() override { return h_->next_event(std::chrono::milliseconds(0)); }
  size_t next_events(std::vector<Event>& out, size_t max) override { return h_->take_events(out, max); }
  void set_event_notifier(std::function<void()> n) override { h_->set_event_notifier(std::move(n)); }
  Host& host() { return *h_; }

 private:
  std::unique_ptr<Host> h_;
};

std::atomic<uint64_t> g_publish_fail_stamp{0};
std::atomic<uint64_t> g_event_drop_stamp{0};

uint64_t unix_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Filters bootstrap addresses on our own interfaces (a node dialling itself).
std::vector<Multiaddr> hairpin_filter(std::vector<Multiaddr> bootstrap) {
  auto own = own_interface_ips();
  if (own.empty()) return bootstrap;
  std::vector<Multiaddr> kept;
  for (auto& a : bootstrap) {
    auto ip = a.first_ip();
    if (ip && own.contains(*ip)) {
      log::swarm()->info("skip hairpin self-dial — bootstrap IP is our own interface addr={}", a.to_string());
      continue;
    }
    kept.push_back(std::move(a));
  }
  return kept;
}

}  // namespace

Result<GossipsubConfig, std::string> gossipsub_config_from_env() {
  auto c = GossipsubConfig::from_env();
  if (auto v = c.validate(); !v) return Err("Gossipsub config: " + v.error());
  return c;
}

bool publish_warning_due(uint64_t secs) { return g_publish_fail_stamp.exchange(secs) != secs; }

VeskSwarmManager::VeskSwarmManager(SwarmSettings s, std::unique_ptr<SwarmBackend> backend, PeerId local,
                                   SwarmClock clock)
    : backend_(std::move(backend)),
      listen_(std::move(s.listen)),
      topics_(std::move(s.topics)),
      bootstrap_(std::move(s.bootstrap)),
      entanglement_(s.entanglement),
      app_events_(std::make_shared<EventList>()),
      connected_(std::make_shared<ConnectedSet>()),
      batch_(s.batch),
      local_(std::move(local)),
      node_id_(std::move(s.node_id)),
      clock_(std::move(clock)) {}

VeskSwarmManager::~VeskSwarmManager() = default;

Result<VeskSwarmManager::Created, std::string> VeskSwarmManager::with_backend(SwarmSettings settings,
                                                                              std::unique_ptr<SwarmBackend> backend,
                                                                              PeerId local, SwarmClock clock) {
  if (settings.quic) return Err(std::string("Transport build failed: QUIC transport requires libp2p 'quic' feature"));
  auto gs = gossipsub_config_from_env();
  if (!gs) return Err(gs.error());
  std::unique_ptr<VeskSwarmManager> m(
      new VeskSwarmManager(std::move(settings), std::move(backend), std::move(local), std::move(clock)));
  auto events = m->app_events_;
  return Created{std::move(m), std::move(events)};
}

Result<VeskSwarmManager::Created, std::string> VeskSwarmManager::create(SwarmSettings settings) {
  auto key = vesk_sqisign::ed25519::keypair_from_seed(settings.identity_seed);
  PeerId local = PeerId::from_ed25519(key.public_key);
  settings.bootstrap = hairpin_filter(std::move(settings.bootstrap));
  log::swarm()->info("Building Vesk P2P swarm node_id={} peer_id={} listen={}", settings.node_id,
                     local.to_base58(), settings.listen.to_string());
  if (settings.quic) return Err(std::string("Transport build failed: QUIC transport requires libp2p 'quic' feature"));
  auto gs = gossipsub_config_from_env();
  if (!gs) return Err(gs.error());

  HostConfig hc;
  hc.identity_seed = settings.identity_seed;
  hc.protocol_version = "/vesk/1.0.0";
  hc.request_protocols = {kBackfillProtocol};
  hc.request_timeout = std::chrono::milliseconds(8000);
  hc.max_request_streams_per_connection = 100;
  hc.request_read_cap = kMaxResponse;
  hc.ping_interval = settings.ping_interval;
  hc.ping_timeout = settings.ping_timeout;
  hc.idle_timeout = std::chrono::milliseconds(60000);
  hc.handshake_timeout = std::chrono::milliseconds(20000);
  hc.limits = ConnectionLimits::from_env();
  hc.gossipsub = *gs;
  hc.gossipsub->deliver_message_ids = false;  // on_gossip never reads the id
  hc.gossipsub->content_id_topics = settings.content_id_topics;
  hc.gossipsub->bulk_topics = settings.bulk_topics;
  hc.gossipsub->neighbours_only = settings.neighbours_only;
  hc.gossipsub->unless_seen = settings.unless_seen;
  hc.kademlia = true;
  auto host = Host::create(std::move(hc));
  if (!host) return Err("Swarm builder: " + host.error());
  auto& h = *host.value();
  for (const auto& t : settings.topics) {
    if (auto r = h.subscribe(t); !r) return Err("Subscribe " + t + ": " + r.error());
  }
  for (const auto& a : settings.bootstrap) {
    if (auto p = a.peer_id()) {
      h.kad_add_address(*p, a);
      h.add_address(*p, a);
    } else {
      log::swarm()->debug("bare bootstrap multiaddr - id learned via Identify addr={}", a.to_string());
    }
  }
  return with_backend(std::move(settings), std::make_unique<HostBackend>(std::move(host).value()), std::move(local));
}

uint64_t VeskSwarmManager::wall_ms() const {
  if (clock_.wall_ms) return clock_.wall_ms();
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool VeskSwarmManager::push(SwarmAppEvent ev) {
  if (!app_events_) return false;
  bool gossip = std::holds_alternative<app::GossipMessage>(ev);
  if (app_events_->push(std::move(ev))) return true;
  if (gossip) ++gossip_dropped_;
  auto s = unix_secs();
  if (g_event_drop_stamp.exchange(s) != s)
    log::swarm()->warn("application event list full; events dropped dropped={}", app_events_->refused());
  return false;
}

// ------------------------------------------------------------------ outbound

Result<void, std::string> VeskSwarmManager::publish(const std::string& topic, Bytes data) {
  if (!started_) return Err(std::string("Swarm not started"));
  if (std::find(topics_.begin(), topics_.end(), topic) == topics_.end())
    return Err("Not subscribed to topic '" + topic + "'");
  if (!batch_.enabled) {
    auto r = backend_->publish(topic, std::move(data));
    if (!r) return Err("Publish failed: " + r.error());
    return {};
  }
  auto now = clock_.mono();
  auto [it, fresh] = batches_.try_emplace(topic);
  if (fresh) {
    it->second.topic = topic;
    it->second.created_at = now;
  }
  it->second.messages.push_back(std::move(data));
  if (it->second.messages.size() >= batch_.max_messages) {
    flush_topic(topic);
    return {};
  }
  auto age = now < it->second.created_at ? 0
                                         : std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second.created_at).count();
  if (static_cast<uint64_t>(age) >= batch_.flush_ms) flush_topic(topic);
  return {};
}

void VeskSwarmManager::flush_topic(const std::string& topic) {
  auto node = batches_.extract(topic);
  if (node.empty() || node.mapped().messages.empty()) return;
  size_t count = node.mapped().messages.size(), ok = 0;
  for (auto& r : backend_->publish_batch(topic, std::move(node.mapped().messages))) {
    if (r) {
      ++ok;
      log::swarm()->trace("Published batched message topic={} id={}", topic, r.value());
    } else {
      log::swarm()->warn("Failed to publish batched message topic={} e={}", topic, r.error());
    }
  }
  log::swarm()->debug("Batch flushed topic={} count={} success={}", topic, count, ok);
}

void VeskSwarmManager::flush_all() {
  std::vector<std::string> topics;
  for (const auto& [t, _] : batches_) topics.push_back(t);
  for (const auto& t : topics) flush_topic(t);
}

Result<size_t, std::string> VeskSwarmManager::entangled_publish(const std::string& topic, Bytes data, size_t k) {
  if (!started_) return Err(std::string("Swarm not started"));
  auto top = entanglement_.top_entangled_peers(local_.to_base58(), k);
  if (top.empty()) {
    auto r = publish(topic, std::move(data));
    if (!r) return Err(r.error());
    return size_t{0};
  }
  size_t qualifying = 0;
  for (const auto& [_, s] : top)
    if (s >= entanglement_.settings().min_score) ++qualifying;  // NaN never qualifies
  if (qualifying == 0) {
    log::swarm()->debug("Entanglement-weighted publish: no peer cleared min_score, skipped topic={} peers={}",
                        topic, top.size());
    return size_t{0};
  }
  auto r = backend_->publish(topic, std::move(data));
  if (!r) return Err("Entangled publish failed: " + r.error());
  log::swarm()->debug("Entanglement-weighted publish topic={} qualifying={} peers={}", topic, qualifying, top.size());
  return qualifying;
}

void VeskSwarmManager::send_request(const PeerId& peer, Bytes request, std::shared_ptr<ReplySlot> reply) {
  RequestId id = backend_->send_request(peer, std::move(request));
  pending_requests_.insert_or_assign(id, std::move(reply));
}

void VeskSwarmManager::respond(uint64_t request_id, Bytes response) {
  respond_shared(request_id, vesk_core::SharedBytes(std::move(response)));
}

void VeskSwarmManager::respond_shared(uint64_t request_id, vesk_core::SharedBytes response) {
  auto it = inbound_channels_.find(request_id);
  if (it == inbound_channels_.end()) {
    log::swarm()->warn("respond: no inbound channel for request_id (already answered or expired) request_id={}",
                       request_id);
    return;
  }
  RequestId host_id = it->second.first;
  inbound_channels_.erase(it);
  inbound_by_host_.erase(host_id);
  if (!backend_->respond(host_id, std::move(response)))
    log::swarm()->warn("respond: response channel closed (peer gone?) request_id={}", request_id);
}

std::vector<const PeerInfo*> VeskSwarmManager::connected_peers() const {
  std::vector<const PeerInfo*> out;
  out.reserve(peers_.size());
  for (const auto& [_, info] : peers_) out.push_back(&info);
  return out;
}

// ------------------------------------------------------------------ start-up and re-dial

Result<Multiaddr, std::string> VeskSwarmManager::start_listening() { return backend_->listen(listen_); }

void VeskSwarmManager::eager_dials() {
  std::vector<std::string> texts;
  for (const auto& a : bootstrap_) texts.push_back(a.to_string());
  // A full address with "/p2p/<id>" is dialled as given, so Noise proves the peer.
  for (size_t i = 0; i < texts.size(); ++i) {
    if (bootstrap_[i].peer_id()) {
      backend_->dial(bootstrap_[i]);
      continue;
    }
    auto target = BootstrapDialer::eager_targets({texts[i]}).front();
    auto ma = Multiaddr::parse(target);
    if (!ma) {
      log::swarm()->debug("bad bootstrap endpoint (eager dial) target={} e={}", target, ma.error());
      continue;
    }
    backend_->dial(*ma);
  }
}

void VeskSwarmManager::redial_pass() {
  if (bootstrap_.empty()) return;
  std::vector<std::string> texts, connected;
  for (const auto& a : bootstrap_) texts.push_back(a.to_string());
  for (const auto& [_, info] : peers_) connected.push_back(info.multiaddr);
  auto pass = dialer_.pass(clock_.mono(), texts, connected);
  for (const auto& d : pass.dials) {
    // Keep the peer id of the first bootstrap entry with this endpoint, so the dial
    // still proves who answers.
    std::optional<Multiaddr> full;
    for (const auto& a : bootstrap_) {
      auto e = ip_tcp_endpoint(a.to_string());
      if (e && *e == d.target && a.peer_id()) {
        full = a;
        break;
      }
    }
    if (full) {
      backend_->dial(*full);
      continue;
    }
    auto ma = Multiaddr::parse(d.target);
    if (!ma) {
      log::swarm()->debug("bad bootstrap endpoint target={} e={}", d.target, ma.error());
      continue;
    }
    backend_->dial(*ma);
  }
  if (pass.pool_empty)
    log::swarm()->warn("no connected peers — retrying bootstrap set with 3/6/12s backoff bootstrap_count={}",
                       bootstrap_.size());
}

// ------------------------------------------------------------------ events

void VeskSwarmManager::ping_failure(const PeerId& peer, const std::string& error) {
  uint32_t n = ++ping_failures_[peer];
  log::swarm()->warn("Ping failed peer={} e={} consecutive_failures={}", peer.to_base58(), error, n);
  if (n >= 2) {
    log::swarm()->warn(
        "Ping failed twice in a row — tearing down connection as likely half-dead (TCP alive, protocol dead); "
        "normal bootstrap redial will re-establish it peer={}",
        peer.to_base58());
    ping_failures_.erase(peer);
    backend_->disconnect(peer);
  }
}

void VeskSwarmManager::outbound_failure(const PeerId& peer) {
  uint32_t n = ++net_failures_[peer];
  if (n < 6) return;
  auto lg = last_gossip_.find(peer);
  if (lg != last_gossip_.end() && clock_.mono() - lg->second < std::chrono::seconds(15)) {
    log::swarm()->warn(
        "6 net backfill request failures but this peer is still forwarding gossip — keeping the connection (a "
        "redial would drop live blocks); backfill lane will size down and retry peer={} net_failures={}",
        peer.to_base58(), n);
    net_failures_.erase(peer);
    return;
  }
  log::swarm()->warn(
      "6 net backfill request failures and no gossip from this peer in 15s — request_response substream likely "
      "wedged (ping still healthy); tearing down connection so bootstrap redial gets a fresh one peer={} "
      "consecutive_failures={}",
      peer.to_base58(), n);
  net_failures_.erase(peer);
  last_gossip_.erase(peer);
  backend_->disconnect(peer);
}

void VeskSwarmManager::inbound_failure(const PeerId& peer) {
  uint32_t n = ++inbound_failures_[peer];
  if (n < 64) return;
  log::swarm()->warn(
      "inbound backfill substream wedged — no response sent for 64 consecutive requests; tearing down connection "
      "so bootstrap redial gets a fresh one peer={} consecutive_failures={}",
      peer.to_base58(), n);
  inbound_failures_.erase(peer);
  backend_->disconnect(peer);
}

void VeskSwarmManager::on_gossip(event::GossipMessage& m) {
  last_gossip_[m.propagation_source] = clock_.mono();
  // The author moves into the application's event: the host's event is not read again.
  PeerId from = m.author ? std::move(*m.author) : PeerId::random();
  std::string anonymous;
  const std::string* text = &anonymous;
  if (m.author) {
    auto known = author_text_.find(from);
    if (known == author_text_.end()) {
      if (author_text_.size() >= kMaxAuthorTexts) author_text_.clear();
      known = author_text_.emplace(from, from.to_base58()).first;
    }
    text = &known->second;
  } else {
    anonymous = from.to_base58();
  }
  const std::string& from_text = *text;
  auto& lg = log::swarm();
  if (lg->should_log(spdlog::level::debug))
    lg->debug("Gossipsub message received topic={} from={} len={}", m.topic, from_text, m.data.size());
  auto digest = vesk_blake3::hash(m.data);
  entanglement_.feed_one(from_text, digest, false, wall_ms());
  if (!app_events_) return;
  if (m.topic == kComboAffinityTopic) {
    if (auto c = parse_combo_affinity(m.data)) {
      push(app::ComboAffinity{std::move(c->crate), from, c->predicted_ms, c->confidence});
      return;
    }
  }
  push(app::GossipMessage{std::move(m.topic), std::move(m.data), {}, std::move(from), m.propagation_source});
}

void VeskSwarmManager::on_inbound_request(event::InboundRequest& r) {
  uint64_t id = next_inbound_id_++;
  log::swarm()->debug("Backfill request received peer={} request_id={} len={}", r.peer.to_base58(), id,
                      r.request.size());
  if (r.request.size() > kMaxInboundRequest) {
    // Oversized: never handed on; the host's stream times out on the peer's side.
    log::swarm()->warn("Backfill inbound failure peer={} request_id={} error={}", r.peer.to_base58(), id,
                       "request too large");
    inbound_failure(r.peer);
    return;
  }
  if (app_events_ && !push(app::BackfillRequest{std::move(r.request), r.peer, id})) {
    // The application's inbox is full: the request fails rather than wait unseen.
    inbound_failure(r.peer);
    return;
  }
  if (auto old = inbound_channels_.find(id); old != inbound_channels_.end()) inbound_by_host_.erase(old->second.first);
  inbound_channels_.insert_or_assign(id, std::make_pair(r.id, r.peer));
  inbound_by_host_[r.id] = id;
}

void VeskSwarmManager::handle_swarm_event(Event ev) {
  // A reference: a copy of the shared logger would bump a count that every task and
  // thread of the process writes, once per event.
  const auto& lg = log::swarm();
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, event::NewListenAddr>) {
          lg->info("New listen address address={}", e.address.to_string());
        } else if constexpr (std::is_same_v<T, event::Dialing>) {
          lg->info("P2P-DBG dialing peer peer_id={}", opt_peer(e.peer));
        } else if constexpr (std::is_same_v<T, event::ConnectionEstablished>) {
          ++peers_version_;
          std::string addr = e.remote.to_string();
          lg->info("Peer connected peer_id={} addr={}", e.peer.to_base58(), addr);
          connections_[e.peer] = std::max<uint32_t>(e.num_established, 1);
          connected_->insert(e.peer);
          ping_failures_.erase(e.peer);
          net_failures_.erase(e.peer);
          inbound_failures_.erase(e.peer);
          if (!peers_.contains(e.peer)) {
            uint64_t now = wall_ms();
            peers_.emplace(e.peer, PeerInfo{e.peer.to_base58(), addr, now, now, {}, {}});
          }
          push(app::PeerConnected{addr, e.peer});
        } else if constexpr (std::is_same_v<T, event::ConnectionClosed>) {
          ++peers_version_;
          lg->warn("P2P-DBG Peer DISCONNECTED — cause shown (why peers drop) peer_id={} num_established={} cause={}",
                   e.peer.to_base58(), e.num_established, e.cause.empty() ? "None" : "Some(" + e.cause + ")");
          if (e.num_established == 0) {
            connections_.erase(e.peer);
            connected_->erase(e.peer);
            peers_.erase(e.peer);
            ping_failures_.erase(e.peer);
            net_failures_.erase(e.peer);
            inbound_failures_.erase(e.peer);
            last_gossip_.erase(e.peer);
            push(app::PeerDisconnected{e.peer});
          } else {
            connections_[e.peer] = e.num_established;
          }
        } else if constexpr (std::is_same_v<T, event::IncomingConnectionFailed>) {
          std::string addr = e.send_back_addr.to_string();
          lg->warn("P2P-DBG INCOMING CONNECTION FAILED error={} addr={}", e.error, addr);
          push(app::IncomingConnectionFailed{addr, e.error});
        } else if constexpr (std::is_same_v<T, event::OutgoingConnectionFailed>) {
          lg->warn("P2P-DBG OUTGOING DIAL/HANDSHAKE FAILED peer_id={} error={}", opt_peer(e.peer), e.error);
          push(app::DialFailed{e.peer, e.error});
        } else if constexpr (std::is_same_v<T, event::GossipMessage>) {
          on_gossip(e);
        } else if constexpr (std::is_same_v<T, event::GossipSubscribed>) {
          lg->info("Gossipsub: peer subscribed peer_id={} topic={}", e.peer.to_base58(), e.topic);
        } else if constexpr (std::is_same_v<T, event::GossipUnsubscribed>) {
          lg->info("Gossipsub: peer unsubscribed peer_id={} topic={}", e.peer.to_base58(), e.topic);
        } else if constexpr (std::is_same_v<T, event::GossipNotSupported>) {
          lg->warn(
              "Gossipsub: remote peer does NOT speak gossipsub — this peer will never deliver messages. Check "
              "libp2p protocol negotiation. peer_id={}",
              e.peer.to_base58());
        } else if constexpr (std::is_same_v<T, event::KadRoutingUpdated>) {
          lg->debug("Kademlia routing updated peer={}", e.peer.to_base58());
        } else if constexpr (std::is_same_v<T, event::Identified>) {
          ++peers_version_;
          lg->info("Identify: peer info received peer_id={} agent={} protocols={}", e.peer.to_base58(),
                   e.info.agent_version, list_debug(e.info.protocols));
          uint64_t now = wall_ms();
          if (auto it = peers_.find(e.peer); it != peers_.end()) {
            it->second.protocols = std::move(e.info.protocols);
            it->second.agent_version = std::move(e.info.agent_version);
            it->second.last_seen_ms = now;
          } else if (connections_.contains(e.peer)) {
            std::string addr = e.info.listen_addrs.empty() ? "" : e.info.listen_addrs.front().to_string();
            peers_.emplace(e.peer, PeerInfo{e.peer.to_base58(), addr, now, now, std::move(e.info.protocols),
                                            std::move(e.info.agent_version)});
          }
        } else if constexpr (std::is_same_v<T, event::Ping>) {
          if (e.rtt) {
            lg->trace("Ping ok peer={} rtt_ms={}", e.peer.to_base58(), e.rtt->count() / 1000);
            ping_failures_.erase(e.peer);
          } else {
            ping_failure(e.peer, e.error);
          }
        } else if constexpr (std::is_same_v<T, event::InboundRequest>) {
          on_inbound_request(e);
        } else if constexpr (std::is_same_v<T, event::Response>) {
          auto it = pending_requests_.find(e.id);
          if (it == pending_requests_.end()) {
            lg->warn("Backfill response for unknown request_id request_id={}", e.id);
            return;
          }
          auto slot = std::move(it->second);
          pending_requests_.erase(it);
          if (slot) slot->complete(std::move(e.response));
          if (auto nf = net_failures_.find(e.peer); nf != net_failures_.end()) {
            nf->second = nf->second > 2 ? nf->second - 2 : 0;
            if (nf->second == 0) net_failures_.erase(nf);
          }
        } else if constexpr (std::is_same_v<T, event::OutboundFailure>) {
          if (auto it = pending_requests_.find(e.id); it != pending_requests_.end()) {
            auto slot = std::move(it->second);
            pending_requests_.erase(it);
            if (slot) slot->complete(vesk_core::Err(e.error));
          }
          lg->warn("Backfill outbound failure request_id={} error={}", e.id, e.error);
          outbound_failure(e.peer);
        } else if constexpr (std::is_same_v<T, event::InboundFailure>) {
          uint64_t ours = 0;
          if (auto it = inbound_by_host_.find(e.id); it != inbound_by_host_.end()) {
            ours = it->second;
            inbound_channels_.erase(ours);  // a failed request can no longer be answered
            inbound_by_host_.erase(it);
          }
          lg->warn("Backfill inbound failure peer={} request_id={} error={}", e.peer.to_base58(), ours, e.error);
          inbound_failure(e.peer);
        } else if constexpr (std::is_same_v<T, event::ResponseSent>) {
          inbound_failures_.erase(e.peer);
        } else {
          // KadBootstrapDone, PeerOverBudget (the host already disconnects): nothing.
        }
      },
      ev);
}

}  // namespace vesk_p2p::network
