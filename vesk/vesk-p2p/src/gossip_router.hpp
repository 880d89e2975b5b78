// Gossipsub router state: peers, subscriptions, meshes, fanout, message and seen
// caches, gossip. Pure logic driven by the host's network thread, which owns it;
// not thread-safe.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "vesk_p2p/gossipsub.hpp"
#include "vesk_p2p/host.hpp"

namespace vesk_p2p {

class GossipRouter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Output {
    std::function<void(const PeerId&, const PubsubRpc&)> send;
    std::function<void(Event)> emit;
    std::function<Bytes(ByteSpan)> sign;  // 64-byte Ed25519 signature of the identity key
  };
  GossipRouter(GossipsubConfig config, PeerId local, Bytes local_public_key, Output out);

  void peer_added(const PeerId& peer, bool outbound, bool v11);
  void peer_removed(const PeerId& peer);
  void handle_rpc(const PeerId& from, const PubsubRpc& rpc);
  vesk_core::Result<std::string, std::string> publish(const std::string& topic, Bytes data);
  vesk_core::Result<void, std::string> subscribe(const std::string& topic);
  vesk_core::Result<void, std::string> unsubscribe(const std::string& topic);
  void heartbeat();
  std::vector<PeerId> mesh_peers(const std::string& topic) const;
  bool has_peer(const PeerId& p) const { return peers_.count(p) != 0; }
  // Sizes of the bounded caches (for tests of memory bounds).
  size_t seen_size() const { return seen_.size(); }
  size_t cache_size() const { return mcache_.size(); }

 private:
  struct PeerState {
    bool outbound = false;
    bool v11 = true;
    std::set<std::string> topics;
    size_t ihave_count = 0;  // IHAVEs this heartbeat
    size_t iasked = 0;       // message ids asked this heartbeat
  };
  struct CachedMessage {
    PubsubMessage msg;
    std::string topic;
  };
  void forward(const std::string& id, const PubsubMessage& m, const PeerId* source);
  void remember_seen(const std::string& id);
  void emit_gossip();
  void graft(const PeerId& p, const std::string& topic);
  void prune(const PeerId& p, const std::string& topic);
  bool in_backoff(const PeerId& p, const std::string& topic) const;

  GossipsubConfig cfg_;
  PeerId local_;
  Bytes local_key_;
  Output out_;
  uint64_t seqno_;
  std::unordered_map<PeerId, PeerState> peers_;
  std::set<std::string> subscribed_;
  std::map<std::string, std::set<PeerId>> mesh_;
  std::map<std::string, std::set<PeerId>> fanout_;
  std::map<std::string, Clock::time_point> fanout_last_pub_;
  std::map<std::pair<PeerId, std::string>, Clock::time_point> backoff_;
  // Message cache: id -> message, plus per-heartbeat windows of ids.
  std::unordered_map<std::string, CachedMessage> mcache_;
  std::deque<std::vector<std::string>> history_;
  // Seen cache: ids with their arrival time, expired after duplicate_cache_time.
  std::unordered_set<std::string> seen_;
  std::deque<std::pair<Clock::time_point, std::string>> seen_order_;
};

}  // namespace vesk_p2p
