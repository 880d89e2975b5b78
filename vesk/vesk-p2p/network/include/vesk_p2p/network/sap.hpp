// Peer score table: rates each peer by how well it answers requests, blending five
// weighted inputs of the latest answer with the previous score. No lock of its own:
// the NetworkManager's state lock guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace vesk_p2p::network::sap {

struct PeerScore {
  std::string peer;
  double score = 0;  // always within [0, 1]
  // yield_term, latency_term, carried_term, success_term, tenure_term
  std::array<double, 5> inputs{};
  uint64_t updated_ms = 0;
};

class ScoreTable {
 public:
  static constexpr std::array<double, 5> kWeights{0.3, 0.25, 0.2, 0.15, 0.1};
  static constexpr double kAlpha = 0.3;
  // Peers rated at most: identities cost a peer nothing, so a new peer in a full table
  // takes the place of the one rated longest ago.
  static constexpr size_t kMaxPeers = 4096;

  // score = alpha * previous + (1 - alpha) * weighted inputs, clamped to [0, 1];
  // replaces the peer's record. `now_ms` is the wall clock (Unix ms). A new peer in a
  // full table first pushes out the record updated longest ago.
  void update(const std::string& peer, const std::array<double, 5>& x, uint64_t now_ms);
  const PeerScore* get_full(const std::string& peer) const;
  size_t size() const { return entries_.size(); }

  // The inputs of one observed answer given the peer's previous record.
  static std::array<double, 5> observation_inputs(const PeerScore* previous, uint64_t items,
                                                  double latency_ms, bool ok);

 private:
  std::map<std::string, PeerScore> entries_;
};

}  // namespace vesk_p2p::network::sap
