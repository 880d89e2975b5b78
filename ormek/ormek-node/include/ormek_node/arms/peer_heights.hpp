// Peer heights: the node's own heartbeat on "/ormek/g3/peer-heights" and what a peer's
// announcement tells us: its chain view (with whether its tip and wallet state agree with
// ours at the same height) and how far the network has come. Pure functions over the
// chain tip; the main loop records the view and asks for what it lacks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ormek_net/peer_view.hpp"
#include "ormek_pipeline/chain_tip.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_node::peer_heights {

inline constexpr const char* kNetwork = "ormek-g3";

// This node's heartbeat: height is the next height; tip hash and wallet root only with a
// non-empty window; finalized only when a braid gives one.
ormek_net::Heartbeat own_heartbeat(const std::string& node_id, uint64_t peers, bool started,
                                   const ormek_pipeline::block::ChainTip& tip, uint64_t unix_ms,
                                   std::optional<uint64_t> finalized = std::nullopt);

// Whether the peer's newest block (height H - 1) and its wallet state root agree with
// ours; each unset when H is 0, our window lacks H - 1 or the announcement has no value.
struct Agreement {
  std::optional<bool> tip;
  std::optional<bool> state_root;
};
Agreement agreement(const ormek_net::Heartbeat& hb, const ormek_pipeline::block::ChainTip& tip);

// The longest node name a peer's view keeps: the view is held for minutes, and an honest
// node's name (ORMEK_NODE_ID, or the network and host name) is far shorter.
inline constexpr size_t kMaxNodeText = 256;

// A whole heartbeat record: a JSON object whose node, network, peers, started, height and
// ts members are all present with their types, the node at most kMaxNodeText bytes. A
// payload with fewer members, or a longer node, still tells the height (announced_height)
// but makes no view.
std::optional<ormek_net::Heartbeat> decode_full(vesk_core::ByteSpan payload);

// The unsigned integer `height` member of a JSON object payload; 0 for anything else.
uint64_t announced_height(vesk_core::ByteSpan payload);

// What the peers' unsigned announcements may tell of the network's height. One peer's
// word is not enough to raise the sync target (it may announce 2^64 - 1): a height
// counts once at least two distinct peers announce it or more. The newest announcement
// of each peer is kept, for at most kMaxClaimants peers (forgotten when they leave).
class HeightClaims {
 public:
  static constexpr size_t kMaxClaimants = 1024;
  void note(const std::string& peer, uint64_t height);
  void forget(const std::string& peer) { claims_.erase(peer); }
  // The greatest height that at least two distinct peers announce; 0 without two.
  uint64_t corroborated() const;
  size_t claimants() const { return claims_.size(); }
  uint64_t highest() const;  // the highest claim (0: none)

 private:
  std::map<std::string, uint64_t> claims_;
};

}  // namespace ormek_node::peer_heights
