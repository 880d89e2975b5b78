#include "vesk_p2p/network/mesh.hpp"

#include <cmath>

#include "json_text.hpp"

namespace vesk_p2p::network {

std::string PeerChainView::to_json() const {
  std::string o = "{\"node\":";
  json_text::append_string(o, node);
  o += ",\"height\":" + std::to_string(height);
  o += ",\"tip_hash\":";
  tip_hash ? json_text::append_string(o, *tip_hash) : void(o += "null");
  o += ",\"state_root\":";
  state_root ? json_text::append_string(o, *state_root) : void(o += "null");
  o += ",\"finalized\":";
  o += finalized ? std::to_string(*finalized) : "null";
  o += ",\"ts_ms\":" + std::to_string(ts_ms);
  o += ",\"seen_ms\":" + std::to_string(seen_ms);
  o += ",\"tip_matches_local\":";
  o += !tip_matches_local ? "null" : *tip_matches_local ? "true" : "false";
  o += ",\"state_root_matches_local\":";
  o += !state_root_matches_local ? "null" : *state_root_matches_local ? "true" : "false";
  o += "}";
  return o;
}

void MeshHealth::update_quality() {
  double r = std::round(std::sqrt(static_cast<double>(peer_total)));  // halves away from zero
  fan_out = r >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(r);
  quality = peer_total >= 8 ? "healthy" : peer_total <= 1 ? "empty" : "warming";
}

void MeshHealth::record_peer_view(const std::string& peer, PeerChainView view) {
  uint64_t now = view.seen_ms;
  peer_heights[peer] = view.height;
  peer_views.insert_or_assign(peer, std::move(view));
  std::erase_if(peer_views, [&](const auto& kv) {
    uint64_t seen = kv.second.seen_ms;
    uint64_t age = seen >= now ? 0 : now - seen;
    return age > kViewTtlMs;
  });
  std::erase_if(peer_heights, [&](const auto& kv) {
    return kv.first != "last" && !peer_views.contains(kv.first);
  });
}

}  // namespace vesk_p2p::network
