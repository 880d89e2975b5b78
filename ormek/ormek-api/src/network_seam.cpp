// The node's swarm handle adapted to the API's network view.
#include "ormek_api/node_seam.hpp"
#include "vesk_p2p/network/manager.hpp"

namespace ormek_api {

namespace {

shapes::PeerChainView chain_view(const vesk_p2p::network::PeerChainView& v) {
  return {v.node, v.height, v.tip_hash, v.state_root, v.finalized, v.ts_ms, v.seen_ms,
          v.tip_matches_local, v.state_root_matches_local};
}

class ManagerView final : public NetworkView {
 public:
  explicit ManagerView(std::shared_ptr<vesk_p2p::network::NetworkManager> m) : manager_(std::move(m)) {}

  NetworkSummary summary() const override {
    vesk_p2p::network::NetworkSummary in = manager_->summary();
    NetworkSummary s;
    s.node_id = std::move(in.node_id);
    s.listen_addr = std::move(in.listen_addr);
    s.started = in.started;
    s.peer_count = in.peer_count;
    s.deruvarav_round = in.deruvarav_round;
    s.mesh_quality = std::move(in.mesh.quality);
    s.estimated_drop_rate = in.mesh.estimated_drop_rate;
    s.avg_block_latency_ms = in.mesh.avg_block_latency_ms;
    s.blocks_received = in.mesh.blocks_received;
    s.messages_processed = in.mesh.messages_processed;
    s.fan_out = in.mesh.fan_out;
    s.topics = std::move(in.topics);
    s.bootstrap_peers = std::move(in.bootstrap_peers);
    s.peer_heights = std::move(in.mesh.peer_heights);
    for (const auto& [peer, view] : in.mesh.peer_views) s.peer_views.emplace(peer, chain_view(view));
    if (in.mesh.local_view) s.local_view = chain_view(*in.mesh.local_view);
    return s;
  }

  std::vector<shapes::PeerInfo> connected_peer_infos() const override {
    std::vector<shapes::PeerInfo> out;
    for (auto& p : manager_->connected_peer_infos())
      out.push_back({std::move(p.peer_id), std::move(p.multiaddr), p.connected_since_ms, p.last_seen_ms,
                     std::move(p.protocols), std::move(p.agent_version)});
    return out;
  }

 private:
  std::shared_ptr<vesk_p2p::network::NetworkManager> manager_;
};

}  // namespace

std::shared_ptr<NetworkView> network_view(std::shared_ptr<vesk_p2p::network::NetworkManager> manager) {
  return std::make_shared<ManagerView>(std::move(manager));
}

}  // namespace ormek_api
