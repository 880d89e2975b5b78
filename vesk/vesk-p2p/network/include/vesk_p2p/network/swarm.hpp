// VeskSwarmManager: the owner of the node's libp2p host and the bookkeeping around it
// (peer table, per-peer health counters, topic batches, pending requests, inbound
// response channels, entanglement router). It lives in the swarm task, which alone
// calls it: nothing here locks except the two structures it shares (the event list and
// the connected-peer set, each thread-safe).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vesk_core/result.hpp"
#include "vesk_p2p/host.hpp"
#include "vesk_p2p/network/entanglement.hpp"
#include "vesk_p2p/network/events.hpp"
#include "vesk_p2p/network/redial.hpp"

namespace vesk_p2p::network {

struct BatchSettings {
  uint64_t max_messages = 64;
  uint64_t flush_ms = 5;
  bool enabled = true;
};

struct SwarmSettings {
  std::string node_id;
  std::array<uint8_t, 32> identity_seed{};  // the host's Ed25519 secret (host_identity_seed)
  std::vector<Multiaddr> bootstrap;
  std::vector<std::string> topics;
  std::vector<std::string> content_id_topics;  // GossipsubConfig::content_id_topics
  std::vector<std::string> bulk_topics;        // GossipsubConfig::bulk_topics
  std::function<bool(std::string_view, vesk_core::ByteSpan)> neighbours_only;  // GossipsubConfig::neighbours_only
  std::function<bool(std::string_view, vesk_core::ByteSpan)> unless_seen;      // GossipsubConfig::unless_seen
  BatchSettings batch;
  EntanglementSettings entanglement;
  Multiaddr listen;
  bool quic = false;
  std::chrono::milliseconds ping_interval{10000};
  std::chrono::milliseconds ping_timeout{5000};
};

// What the manager needs of the host: a Host in production, a script in tests.
class SwarmBackend {
 public:
  virtual ~SwarmBackend() = default;
  virtual vesk_core::Result<Multiaddr, std::string> listen(const Multiaddr& addr) = 0;
  virtual void dial(const Multiaddr& addr) = 0;
  virtual void disconnect(const PeerId& peer) = 0;
  // Drops a peer the application found past its budget (counted by the host).
  virtual void drop_over_budget(const PeerId& peer, Resource r) {
    (void)r;
    disconnect(peer);
  }
  // Counts a malformed message of the peer toward its bad-message cap.
  virtual void report_bad_message(const PeerId& peer) { (void)peer; }
  virtual vesk_core::Result<std::string, std::string> publish(const std::string& topic, Bytes data) = 0;
  // A run of one topic's messages, in order: publish's result for each.
  virtual std::vector<vesk_core::Result<std::string, std::string>> publish_batch(const std::string& topic,
                                                                                 std::vector<Bytes> data) {
    std::vector<vesk_core::Result<std::string, std::string>> out;
    out.reserve(data.size());
    for (auto& d : data) out.push_back(publish(topic, std::move(d)));
    return out;
  }
  virtual RequestId send_request(const PeerId& peer, Bytes data) = 0;
  virtual bool respond(RequestId id, vesk_core::SharedBytes data) = 0;
  virtual void kad_bootstrap() = 0;
  virtual std::optional<Event> next_event() = 0;
  // Up to `max` queued events in order, appended to `out`; their count. Never waits.
  virtual size_t next_events(std::vector<Event>& out, size_t max) {
    size_t n = 0;
    for (; n < max; ++n) {
      auto e = next_event();
      if (!e) break;
      out.push_back(std::move(*e));
    }
    return n;
  }
  virtual void set_event_notifier(std::function<void()> notify) = 0;
};

// Clocks, replaceable in tests.
struct SwarmClock {
  std::function<std::chrono::steady_clock::time_point()> mono = [] { return std::chrono::steady_clock::now(); };
  std::function<uint64_t()> wall_ms;  // Unix ms; default: the system clock
};

class VeskSwarmManager {
 public:
  // Largest inbound request delivered to the application; larger ones count as
  // inbound failures.
  static constexpr size_t kMaxInboundRequest = (1u << 20) + 64;
  static constexpr size_t kMaxResponse = 64u << 20;

  struct Created {
    std::unique_ptr<VeskSwarmManager> manager;
    std::shared_ptr<EventList> app_events;
  };
  // Builds the host (identity, hairpin filter, gossipsub mesh settings from the
  // environment, topics, Kademlia seeding, limits); nothing listens yet.
  static vesk_core::Result<Created, std::string> create(SwarmSettings settings);
  // The same bookkeeping over a given backend (tests); the gossipsub checks still run.
  static vesk_core::Result<Created, std::string> with_backend(SwarmSettings settings,
                                                             std::unique_ptr<SwarmBackend> backend,
                                                             PeerId local, SwarmClock clock = {});
  ~VeskSwarmManager();
  VeskSwarmManager(const VeskSwarmManager&) = delete;
  VeskSwarmManager& operator=(const VeskSwarmManager&) = delete;

  // Outbound operations.
  vesk_core::Result<void, std::string> publish(const std::string& topic, Bytes data);
  void flush_topic(const std::string& topic);
  void flush_all();
  vesk_core::Result<size_t, std::string> entangled_publish(const std::string& topic, Bytes data, size_t k);
  void send_request(const PeerId& peer, Bytes request, std::shared_ptr<ReplySlot> reply);
  void respond(uint64_t request_id, Bytes response);
  void respond_shared(uint64_t request_id, vesk_core::SharedBytes response);
  std::vector<const PeerInfo*> connected_peers() const;

  // Consumes one host event.
  void handle_swarm_event(Event event);

  // Start-up and re-dial (run by the swarm task).
  vesk_core::Result<Multiaddr, std::string> start_listening();
  void eager_dials();
  void redial_pass();

  SwarmBackend& backend() { return *backend_; }
  const PeerId& local_peer_id() const { return local_; }
  const std::string& node_id() const { return node_id_; }
  const BatchSettings& batch() const { return batch_; }
  // True while some topic batch holds messages (the flush timer then has work).
  bool batches_pending() const { return !batches_.empty(); }
  const std::vector<Multiaddr>& bootstrap() const { return bootstrap_; }
  const std::shared_ptr<ConnectedSet>& connected_set() const { return connected_; }
  const std::shared_ptr<EventList>& app_events() const { return app_events_; }
  EntanglementRouter& entanglement() { return entanglement_; }
  bool started() const { return started_; }
  void set_started() { started_ = true; }
  void detach_app_events() { app_events_.reset(); }  // tests: the "absent list" case

  // Read-only views for tests and diagnostics.
  const std::unordered_map<PeerId, PeerInfo>& peers() const { return peers_; }
  // Changes whenever an event may have changed `peers()` (connections, identify), so the
  // task copies the peer list into the shared state only when there is news.
  uint64_t peers_version() const { return peers_version_; }
  uint32_t ping_failures(const PeerId& p) const { return count_of(ping_failures_, p); }
  uint32_t net_failures(const PeerId& p) const { return count_of(net_failures_, p); }
  uint32_t inbound_failures(const PeerId& p) const { return count_of(inbound_failures_, p); }
  size_t inbound_channels() const { return inbound_channels_.size(); }
  size_t pending_requests() const { return pending_requests_.size(); }
  uint64_t next_inbound_id() const { return next_inbound_id_; }
  uint64_t gossip_dropped() const { return gossip_dropped_; }
  const BootstrapDialer& dialer() const { return dialer_; }

 private:
  VeskSwarmManager(SwarmSettings settings, std::unique_ptr<SwarmBackend> backend, PeerId local, SwarmClock clock);
  static uint32_t count_of(const std::unordered_map<PeerId, uint32_t>& m, const PeerId& p) {
    auto it = m.find(p);
    return it == m.end() ? 0 : it->second;
  }
  bool push(SwarmAppEvent ev);
  void on_gossip(event::GossipMessage& m);
  void on_inbound_request(event::InboundRequest& r);
  void inbound_failure(const PeerId& peer);
  void outbound_failure(const PeerId& peer);
  void ping_failure(const PeerId& peer, const std::string& error);
  uint64_t wall_ms() const;

  std::unique_ptr<SwarmBackend> backend_;
  Multiaddr listen_;
  std::vector<std::string> topics_;
  struct MessageBatch {
    std::string topic;
    std::vector<Bytes> messages;
    std::chrono::steady_clock::time_point created_at;
  };
  std::map<std::string, MessageBatch> batches_;
  std::unordered_map<PeerId, PeerInfo> peers_;
  uint64_t peers_version_ = 0;
  std::vector<Multiaddr> bootstrap_;
  EntanglementRouter entanglement_;
  std::shared_ptr<EventList> app_events_;
  // our inbound id -> (host request id, peer); host id -> our id for failure clean-up
  std::unordered_map<uint64_t, std::pair<RequestId, PeerId>> inbound_channels_;
  std::unordered_map<RequestId, uint64_t> inbound_by_host_;
  std::unordered_map<RequestId, std::shared_ptr<ReplySlot>> pending_requests_;
  std::shared_ptr<ConnectedSet> connected_;
  std::unordered_map<PeerId, uint32_t> ping_failures_, net_failures_, inbound_failures_;
  std::unordered_map<PeerId, std::chrono::steady_clock::time_point> last_gossip_;
  // Base58 text of recent gossip authors (the entanglement router keys peers by it);
  // emptied when it reaches kMaxAuthorTexts.
  static constexpr size_t kMaxAuthorTexts = 4096;
  std::unordered_map<PeerId, std::string> author_text_;
  std::unordered_map<PeerId, uint32_t> connections_;  // open connections per peer
  BatchSettings batch_;
  PeerId local_;
  uint64_t next_inbound_id_ = 1;
  bool started_ = false;
  std::string node_id_;
  SwarmClock clock_;
  BootstrapDialer dialer_;
  uint64_t gossip_dropped_ = 0;
};

// Gossipsub mesh bounds from "VESK_GOSSIPSUB_MESH_N_LOW" / "_N_HIGH" / "_OUTBOUND_MIN"
// (defaults 1, 8, 0; D = 6), checked; the error text is the one construction returns.
vesk_core::Result<GossipsubConfig, std::string> gossipsub_config_from_env();
// The process-wide publish-failure stamp: true when a warning may be written for a
// failure at `unix_secs` (the previous failure fell in another second).
bool publish_warning_due(uint64_t unix_secs);

}  // namespace vesk_p2p::network
