#include "vesk_p2p/network/manager.hpp"

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "channel.hpp"
#include "log.hpp"
#include "task.hpp"
#include "vesk_p2p/error.hpp"
#include "vesk_p2p/gossipsub.hpp"

namespace vesk_p2p::network {

using vesk_core::Err;
using vesk_core::Result;

namespace {
uint64_t wall_ms_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
}  // namespace

CommandSender::CommandSender(std::shared_ptr<CommandChannel> ch) : ch_(std::move(ch)) { ch_->add_sender(); }
CommandSender::~CommandSender() { ch_->drop_sender(); }
bool CommandSender::send(SwarmCommand c) { return ch_->send(std::move(c)); }

std::optional<std::pair<std::string, Bytes>> Subscription::recv(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return !q_.empty(); })) return std::nullopt;
  auto v = std::move(q_.front());
  q_.pop_front();
  return v;
}

std::optional<std::pair<std::string, Bytes>> Subscription::try_recv() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  auto v = std::move(q_.front());
  q_.pop_front();
  return v;
}

void Subscription::deliver(std::vector<std::pair<std::string, Bytes>> items) {
  if (items.empty()) return;
  {
    std::lock_guard lk(mu_);
    for (auto& i : items) q_.push_back(std::move(i));
  }
  cv_.notify_all();
}

// The handles that start replaces: guarded so that readers on other threads see one
// consistent pointer each.
struct NetworkManager::Handles {
  mutable std::mutex mu;
  std::shared_ptr<EventList> events = std::make_shared<EventList>();
  std::shared_ptr<ConnectedSet> connected = std::make_shared<ConnectedSet>();
  std::shared_ptr<CommandSender> sender;
  // The gossip frame limit of the started swarm and its author's peer id length: what
  // publish needs to refuse a message the router would never send.
  size_t gossip_limit = 0, author_len = 0;

  std::shared_ptr<EventList> ev() const {
    std::lock_guard lk(mu);
    return events;
  }
  std::shared_ptr<CommandSender> tx() const {
    std::lock_guard lk(mu);
    return sender;
  }
  std::shared_ptr<CommandSender> tx(size_t& limit, size_t& author) const {
    std::lock_guard lk(mu);
    limit = gossip_limit;
    author = author_len;
    return sender;
  }
};

NetworkManager::NetworkManager(NetworkConfig config)
    : config_(std::move(config)),
      state_(std::make_shared<SharedState>()),
      notifier_(std::make_shared<Notifier>()),
      handles_(std::make_shared<Handles>()) {
  // The account outlives moves of this handle: it reaches the swarm through the handles.
  held_ = std::make_shared<HeldBytes>(
      HeldBytes::Limits{std::min(config_.held_per_peer_bytes, config_.held_max_bytes), config_.held_max_bytes},
      [weak = std::weak_ptr<Handles>(handles_)](const PeerId& peer) {
        if (auto h = weak.lock())
          if (auto tx = h->tx()) tx->send(cmd::Disconnect{peer, Resource::HeldBytes});
      });
}

void NetworkManager::disconnect(const PeerId& peer, Resource why) {
  if (auto tx = handles_->tx()) tx->send(cmd::Disconnect{peer, why});
}

void NetworkManager::report_bad_message(const PeerId& peer) {
  if (auto tx = handles_->tx()) tx->send(cmd::BadMessage{peer});
}
NetworkManager::~NetworkManager() = default;
NetworkManager::NetworkManager(NetworkManager&&) noexcept = default;
NetworkManager& NetworkManager::operator=(NetworkManager&&) noexcept = default;

NetworkManager NetworkManager::with_gossipsub_topics(std::vector<std::string> topics) && {
  config_.topics = std::move(topics);
  return std::move(*this);
}

Result<void, std::string> NetworkManager::start(boost::asio::io_context& io) {
  {
    std::shared_lock lk(state_->mu);
    if (state_->inner.started) return Err(std::string("NetworkManager already started"));
  }
  log::p2p()->info("Vesk P2P starting — real libp2p swarm node_id={} listen={} bootstrap_count={}", config_.node_id,
                   config_.listen_addr, config_.bootstrap_peers.size());
  auto listen = Multiaddr::parse(config_.listen_addr);
  if (!listen) return Err("Invalid listen addr '" + config_.listen_addr + "': " + listen.error());
  std::vector<Multiaddr> bootstrap;
  for (const auto& b : config_.bootstrap_peers) {
    auto a = Multiaddr::parse(b);
    if (!a) return Err("Invalid bootstrap addr: " + a.error());
    bootstrap.push_back(std::move(a).value());
  }
  SwarmSettings s;
  s.node_id = config_.node_id;
  s.identity_seed = host_identity_seed(config_);
  s.bootstrap = std::move(bootstrap);
  s.topics = config_.topics;
  s.content_id_topics = config_.content_id_topics;
  s.bulk_topics = config_.bulk_topics;
  s.neighbours_only = config_.neighbours_only;
  s.unless_seen = config_.unless_seen;
  s.batch = BatchSettings{64, 5, true};
  s.entanglement = EntanglementSettings{1024, 4, 100, 0.1, config_.entanglement, true};
  s.listen = std::move(listen).value();
  s.quic = false;
  s.ping_interval = config_.ping_interval;
  s.ping_timeout = config_.ping_timeout;
  auto created = VeskSwarmManager::create(std::move(s));
  vesk_core::secure_wipe(s.identity_seed);
  if (!created) return Err(created.error());
  auto c = std::move(created).value();
  auto gossip = gossipsub_config_from_env();  // the swarm was just built from it
  if (!gossip) return Err(gossip.error());
  auto channel = std::make_shared<CommandChannel>();
  {
    std::lock_guard lk(handles_->mu);
    handles_->events = c.app_events;
    handles_->connected = c.manager->connected_set();
    handles_->sender = std::make_shared<CommandSender>(channel);
    handles_->gossip_limit = gossip->max_transmit_size;
    handles_->author_len = c.manager->local_peer_id().bytes().size();
  }
  spawn_swarm_task(io, TaskStart{std::move(c.manager), state_, channel, notifier_, config_.entanglement});
  log::p2p()->info("Vesk P2P launched — real libp2p swarm with Noise/Yamux/gossipsub/Kademlia node_id={}",
                   config_.node_id);
  return {};
}

std::string publish_too_large_text(size_t data_len, size_t frame_len, size_t limit) {
  return "Publish refused: " + std::string(error_kind_name(ErrorKind::TooLarge)) + " (" + std::to_string(data_len) +
         " bytes of data make a " + std::to_string(frame_len) + "-byte gossip frame, over its " + std::to_string(limit) +
         "-byte limit)";
}

Result<void, std::string> NetworkManager::stop() {
  if (auto tx = handles_->tx()) tx->send(cmd::Shutdown{});
  {
    std::unique_lock lk(state_->mu);
    state_->inner.started = false;
  }
  log::p2p()->info("Vesk P2P stopped");
  return {};
}

Result<void, std::string> NetworkManager::publish(const std::string& topic, Bytes data) {
  size_t limit = 0, author = 0;
  auto tx = handles_->tx(limit, author);
  if (!tx) return Err(std::string("NetworkManager not started"));
  // The swarm would queue it and its router refuse it later, out of the caller's sight.
  if (const size_t frame = signed_message_frame_body_size(author, topic.size(), data.size()); frame > limit)
    return Err(publish_too_large_text(data.size(), frame, limit));
  if (!tx->send(cmd::Publish{topic, std::move(data)})) return Err(std::string("Publish channel closed: channel closed"));
  return {};
}

std::future<RequestResult> NetworkManager::send_request(const PeerId& peer, Bytes data) {
  std::promise<RequestResult> p;
  auto fut = p.get_future();
  auto tx = handles_->tx();
  if (!tx) {
    p.set_value(Err(std::string("NetworkManager not started")));
    return fut;
  }
  auto slot = std::make_shared<ReplySlot>(std::move(p));
  auto keep = slot;  // completes with the channel error below, if it comes to that
  if (!tx->send(cmd::SendRequest{std::move(data), peer, std::move(slot)}))
    keep->complete(Err(std::string("Request channel closed: channel closed")));
  return fut;
}

void NetworkManager::respond(uint64_t request_id, Bytes data) {
  respond_shared(request_id, vesk_core::SharedBytes(std::move(data)));
}

void NetworkManager::respond_shared(uint64_t request_id, vesk_core::SharedBytes data) {
  if (auto tx = handles_->tx()) tx->send(cmd::Respond{std::move(data), request_id});
}

std::shared_ptr<Subscription> NetworkManager::subscribe(const std::string& topic) {
  auto sub = std::make_shared<Subscription>();
  std::weak_ptr<Subscription> weak = sub;
  std::weak_ptr<Handles> handles = handles_;
  notifier_->add_hook([weak, handles, topic] {
    auto s = weak.lock();
    auto h = handles.lock();
    if (!s || !h) return false;
    s->deliver(h->ev()->take_topic(topic));
    return true;
  });
  return sub;
}

std::vector<SwarmAppEvent> NetworkManager::drain_events() { return handles_->ev()->drain(); }

void NetworkManager::push_sync_progress(uint64_t height, std::string hash, uint64_t best_height, uint64_t stored_tip) {
  uint64_t peers;
  {
    std::shared_lock lk(state_->mu);
    peers = state_->inner.peers.size();
  }
  handles_->ev()->push(app::SyncProgress{std::move(hash), height, best_height, stored_tip, peers});
}

NetworkSummary NetworkManager::summary() const {
  std::shared_lock lk(state_->mu);
  const auto& in = state_->inner;
  NetworkSummary s;
  s.mesh = in.mesh;
  s.mesh.peer_total = in.peer_count;
  s.mesh.update_quality();
  s.node_id = config_.node_id;
  s.listen_addr = config_.listen_addr;
  s.topics = config_.topics;
  s.bootstrap_peers = config_.bootstrap_peers;
  s.deruvarav_round = in.deruvarav_round;
  s.scored_peers = in.scores.size();
  s.peer_count = in.peer_count;
  s.started = in.started;
  return s;
}

std::vector<PeerId> NetworkManager::connected_peers() const {
  std::shared_ptr<ConnectedSet> set;
  {
    std::lock_guard lk(handles_->mu);
    set = handles_->connected;
  }
  return set->snapshot();
}

std::vector<PeerInfo> NetworkManager::connected_peer_infos() const {
  std::shared_lock lk(state_->mu);
  return state_->inner.peers;
}

uint32_t NetworkManager::peer_count() const {
  std::shared_lock lk(state_->mu);
  return state_->inner.peer_count;
}

void NetworkManager::set_local_view(PeerChainView view) {
  std::unique_lock lk(state_->mu);
  state_->inner.mesh.local_view = std::move(view);
}

void NetworkManager::record_peer_view(const std::string& peer, PeerChainView view) {
  std::unique_lock lk(state_->mu);
  state_->inner.mesh.record_peer_view(peer, std::move(view));
}

void NetworkManager::observe_peer_response(const std::string& peer, uint64_t items, double latency_ms, bool ok) {
  if (!config_.peer_scoring) return;
  std::unique_lock lk(state_->mu);
  auto& t = state_->inner.scores;
  t.update(peer, sap::ScoreTable::observation_inputs(t.get_full(peer), items, latency_ms, ok), wall_ms_now());
}

std::shared_ptr<EventList> NetworkManager::app_events() const { return handles_->ev(); }

}  // namespace vesk_p2p::network
