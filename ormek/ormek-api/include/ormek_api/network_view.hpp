// What the API reads of the node's peer-to-peer layer: a summary of the swarm's shared
// state and the connected peers. The node adapts its swarm handle to this port
// (`network_view` in node_seam.hpp); the fake node and tests fill it themselves.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ormek_api/shapes/chain.hpp"

namespace ormek_api {

// One copy of the swarm's state, taken under its read lock.
struct NetworkSummary {
  std::string node_id;
  std::string listen_addr;
  bool started = false;
  uint32_t peer_count = 0;
  uint64_t deruvarav_round = 0;
  std::string mesh_quality;  // "healthy" (8+ peers), "warming" (2..7), "empty" (< 2)
  double estimated_drop_rate = 0;
  double avg_block_latency_ms = 0;
  uint64_t blocks_received = 0;
  uint64_t messages_processed = 0;
  uint32_t fan_out = 0;  // round(sqrt(peer count))
  std::vector<std::string> topics;
  std::vector<std::string> bootstrap_peers;
  std::map<std::string, uint64_t> peer_heights;
  std::map<std::string, shapes::PeerChainView> peer_views;
  std::optional<shapes::PeerChainView> local_view;
};

// Thread-safe: each call takes the swarm state's read lock on its own, so two calls may
// see two moments.
class NetworkView {
 public:
  virtual ~NetworkView() = default;
  virtual NetworkSummary summary() const = 0;
  virtual std::vector<shapes::PeerInfo> connected_peer_infos() const = 0;
};

}  // namespace ormek_api
