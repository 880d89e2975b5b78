// Mesh health: the node's own chain view, the latest view and height of every peer
// heard from in the last five minutes, and a coarse mesh quality. No lock of its own:
// the NetworkManager's state lock guards it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vesk_p2p::network {

// One node's statement of its chain position.
struct PeerChainView {
  std::string node;
  uint64_t height = 0;
  std::optional<std::string> tip_hash;    // lower-case hex
  std::optional<std::string> state_root;  // lower-case hex
  std::optional<uint64_t> finalized;
  uint64_t ts_ms = 0;    // when the announcing node made it (Unix ms)
  uint64_t seen_ms = 0;  // when this node received it (Unix ms)
  // The announcing node's tip and state root against this node's chain; absent when
  // no comparison was made (nothing announced, or the local block not held).
  std::optional<bool> tip_matches_local;
  std::optional<bool> state_root_matches_local;

  // The nine members in field order; absent optionals as null.
  std::string to_json() const;
  bool operator==(const PeerChainView&) const = default;
};

struct MeshHealth {
  // Views older than this (by the newest view's seen_ms) are dropped.
  static constexpr uint64_t kViewTtlMs = 300'000;

  std::optional<PeerChainView> local_view;
  std::string quality = "warming";  // "empty", "warming" or "healthy"
  std::map<std::string, uint64_t> peer_heights;
  std::map<std::string, PeerChainView> peer_views;
  double estimated_drop_rate = 0;
  double avg_block_latency_ms = 0;
  uint64_t blocks_received = 0;
  uint64_t messages_processed = 0;
  uint32_t peer_total = 0;
  uint32_t fan_out = 0;

  // fan_out = round(sqrt(peer_total)); quality from peer_total (>= 8 healthy, <= 1 empty).
  void update_quality();
  // Stores the view and height of `peer`, then drops views more than kViewTtlMs older
  // than this view's seen_ms, and heights without a view (except the key "last").
  void record_peer_view(const std::string& peer, PeerChainView view);
};

}  // namespace vesk_p2p::network
