#include "ormek_relays/peer_choice.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace ormek_relays {

namespace topology {

size_t PeerProducerAffinity::KeyHash::operator()(const Key& k) const noexcept {
  size_t p;
  std::memcpy(&p, k.producer.data(), sizeof p);
  return std::hash<std::string>{}(k.peer) ^ (p * 0x9E3779B97F4A7C15ull);
}

void PeerProducerAffinity::note_block(const std::string& peer, const Producer& producer, uint64_t height) {
  Key key{peer, producer};
  auto it = scores_.find(key);
  if (it != scores_.end()) {
    it->second = std::max(it->second, height);
    return;
  }
  if (scores_.size() >= kMaxEntries) scores_.erase(scores_.begin());
  scores_.emplace(std::move(key), height);
}

std::optional<uint64_t> PeerProducerAffinity::score(const std::string& peer, const Producer& producer) const {
  auto it = scores_.find(Key{peer, producer});
  if (it == scores_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> PeerProducerAffinity::best_for(const std::vector<std::string>& peers,
                                                          const std::optional<Producer>& producer) const {
  if (peers.empty()) return std::nullopt;
  if (producer && !scores_.empty()) {
    const std::string* best = nullptr;
    uint64_t best_score = 0;
    for (const std::string& p : peers) {
      auto s = score(p, *producer);
      if (s && (!best || *s > best_score)) {
        best = &p;
        best_score = *s;
      }
    }
    if (best) return *best;
  }
  return peers.front();
}

std::optional<std::string> PeerProducerAffinity::for_parent_fetch(const std::vector<std::string>& peers,
                                                                  const std::optional<Producer>& producer,
                                                                  uint64_t attempt) const {
  if (peers.empty()) return std::nullopt;
  if (attempt % 2 == 1) return *peer_pick::in_rotation(peers, attempt / 2);
  return best_for(peers, producer);
}

}  // namespace topology

namespace peer_pick {

std::optional<std::string> choose_capable_peer(const std::vector<std::string>& peers,
                                               const std::map<std::string, uint64_t>& heights,
                                               const std::map<std::string, int32_t>& in_flight,
                                               uint64_t wanted_height, uint64_t counter) {
  if (peers.empty()) return std::nullopt;
  std::vector<const std::string*> candidates;
  bool any_height = false;
  for (const std::string& p : peers) {
    auto h = heights.find(p);
    if (h == heights.end()) continue;
    any_height = true;
    if (h->second >= wanted_height) candidates.push_back(&p);
  }
  if (candidates.empty()) {
    if (any_height) return std::nullopt;
    for (const std::string& p : peers) candidates.push_back(&p);
  }
  auto busy = [&](const std::string* p) {
    auto it = in_flight.find(*p);
    return it == in_flight.end() ? int32_t(0) : it->second;
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const std::string* a, const std::string* b) { return busy(a) < busy(b); });
  // A peer counted far above the best one stays out of the rotation: a peer whose every
  // answer fails would otherwise keep getting a third of the asks (and each failure
  // narrows the fetch for everyone) while others serve.
  const int64_t best = busy(candidates.front());
  size_t window = std::min<size_t>(3, candidates.size());
  while (window > 1 && int64_t(busy(candidates[window - 1])) > best + kRotationSlack) --window;
  return *candidates[counter % window];
}

}  // namespace peer_pick

}  // namespace ormek_relays
