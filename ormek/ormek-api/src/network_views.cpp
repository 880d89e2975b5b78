// The network topology and the two finality slots. Each handler copies what it reads
// (the summary and the peers under the swarm's own read lock, a slot under its mutex)
// and writes the answer with no lock held.
#include "ormek_api/json_text.hpp"
#include "ormek_api/shapes/common.hpp"
#include "ormek_api/views.hpp"

namespace ormek_api {

namespace {

constexpr std::string_view kNoNetwork = "network manager not available on this node";
// What every committee vote in a certificate signs; the vote format is the finality
// layer's, this text only tells a client how to check one.
constexpr std::string_view kVoteSigningBytes =
    "ORMEK_FINALITY_VOTE_V0 || height u64 LE || spine_block_hash[32] || order_hash[32]";

// A slot holding no text counts as empty (its writers store whole JSON values).
bool present(const std::optional<std::string>& v) { return v && !v->empty(); }
// A slot's value as stored, or null.
std::string slot_json(const std::optional<std::string>& v) { return present(v) ? *v : std::string("null"); }

}  // namespace

shapes::NetworkTopologyResponse topology_of(NetworkSummary s, std::vector<shapes::PeerInfo> peers) {
  shapes::NetworkTopologyResponse t;
  t.self_node_id = std::move(s.node_id);
  t.listen_addr = std::move(s.listen_addr);
  t.started = s.started;
  t.peer_count = s.peer_count;
  t.deruvarav_round = s.deruvarav_round;
  t.mesh_quality = std::move(s.mesh_quality);
  // Not-finite figures are written as null by the shape's f64 codec.
  t.estimated_drop_rate = s.estimated_drop_rate;
  t.avg_block_latency_ms = s.avg_block_latency_ms;
  t.blocks_received = s.blocks_received;
  t.messages_processed = s.messages_processed;
  t.fan_out = s.fan_out;
  t.topics = std::move(s.topics);
  t.bootstrap_peers = std::move(s.bootstrap_peers);
  t.peers = std::move(peers);
  t.peer_heights = std::move(s.peer_heights);
  t.peer_views = std::move(s.peer_views);
  t.local_view = std::move(s.local_view);
  return t;
}

std::string certificate_answer_json(const std::optional<std::string>& certificate, uint64_t ts_ms) {
  return JsonObject()
      .raw("certificate", slot_json(certificate))
      .boolean("ok", true)
      .u64("ts_ms", ts_ms)
      .str("vote_signing_bytes", kVoteSigningBytes)
      .done();
}

std::string tip_proof_answer_json(const std::optional<std::string>& tip_proof, uint64_t ts_ms) {
  return JsonObject()
      .boolean("ok", present(tip_proof))
      .raw("tip_proof", slot_json(tip_proof))
      .u64("ts_ms", ts_ms)
      .done();
}

vesk_http::Response network_topology(const AppState& state, const vesk_http::Request&) {
  if (!state.network) return answer_err(kNoNetwork);
  NetworkSummary summary = state.network->summary();
  std::vector<shapes::PeerInfo> peers = state.network->connected_peer_infos();
  return answer_ok(shapes::to_json_text(topology_of(std::move(summary), std::move(peers))));
}

vesk_http::Response finality_certificate_handler(const AppState& state, const vesk_http::Request&) {
  std::optional<std::string> cert = state.finality_certificate->load();
  return answer_bare(certificate_answer_json(cert, now_ms()));
}

vesk_http::Response finality_tip_proof_handler(const AppState& state, const vesk_http::Request&) {
  std::optional<std::string> proof = state.tip_proof->load();
  return answer_bare(tip_proof_answer_json(proof, now_ms()));
}

}  // namespace ormek_api
