#include "vesk_p2p/network/sap.hpp"

#include <algorithm>

namespace vesk_p2p::network::sap {

void ScoreTable::update(const std::string& peer, const std::array<double, 5>& x, uint64_t now_ms) {
  auto it = entries_.find(peer);
  if (it == entries_.end() && entries_.size() >= kMaxPeers)
    entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.updated_ms < b.second.updated_ms;
    }));
  double prev = it == entries_.end() ? 0.0 : it->second.score;
  double weighted = 0;
  for (size_t i = 0; i < 5; ++i) weighted += kWeights[i] * x[i];
  double s = kAlpha * prev + (1 - kAlpha) * weighted;
  s = std::clamp(s, 0.0, 1.0);
  if (s != s) s = 0;  // a NaN input never leaves the table outside [0, 1]
  entries_.insert_or_assign(peer, PeerScore{peer, s, x, now_ms});
}

const PeerScore* ScoreTable::get_full(const std::string& peer) const {
  auto it = entries_.find(peer);
  return it == entries_.end() ? nullptr : &it->second;
}

std::array<double, 5> ScoreTable::observation_inputs(const PeerScore* previous, uint64_t items,
                                                     double latency_ms, bool ok) {
  double yield = std::min(static_cast<double>(items) / 10000.0, 1.0);
  double latency = std::min(std::max(0.0, 1.0 - (latency_ms - 100.0) / 900.0), 1.0);
  double success = ok ? 1.0 : 0.0;
  double carried = previous ? previous->inputs[2] : 0.0;
  double tenure = previous ? std::min(previous->inputs[4] + 0.05, 1.0) : 0.1;
  return {yield, latency, carried, success, tenure};
}

}  // namespace vesk_p2p::network::sap
