// Whom to ask for blocks: a missing parent goes to the peer that most recently
// delivered blocks of the same producer, alternating with a plain rotation over the
// connected peers; a range goes to one of the three least busy peers whose announced
// chain reaches it. Pure choices over data the main loop owns and passes in; peers are
// named by the text form of their id.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vesk_core/bytes.hpp"

namespace ormek_relays {

namespace peer_pick {

// The plain rotation every asker shares: the peer at position `n` modulo the count, or
// null when there is none. The caller advances `n` once per ask.
template <class Peer>
const Peer* in_rotation(const std::vector<Peer>& peers, uint64_t n) {
  return peers.empty() ? nullptr : &peers[size_t(n % peers.size())];
}

}  // namespace peer_pick

namespace topology {

class PeerProducerAffinity {
 public:
  static constexpr size_t kMaxEntries = 4096;
  using Producer = vesk_core::Hash32;

  // A block of `producer` at `height` arrived from `peer` and passed the header checks:
  // the entry keeps the greatest height. A new key in a full map first evicts one entry.
  void note_block(const std::string& peer, const Producer& producer, uint64_t height);

  // Odd attempts rotate over `peers` (position attempt / 2); even attempts take the best
  // peer for the producer (see best_for).
  std::optional<std::string> for_parent_fetch(const std::vector<std::string>& peers,
                                              const std::optional<Producer>& producer, uint64_t attempt) const;
  // The listed peer with the highest score for `producer`, earliest on ties; the first
  // peer when no producer is given or no listed peer has a score.
  std::optional<std::string> best_for(const std::vector<std::string>& peers,
                                      const std::optional<Producer>& producer) const;

  size_t size() const { return scores_.size(); }
  std::optional<uint64_t> score(const std::string& peer, const Producer& producer) const;

 private:
  struct Key {
    std::string peer;
    Producer producer;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  std::unordered_map<Key, uint64_t, KeyHash> scores_;
};

}  // namespace topology

namespace peer_pick {

// How far above the least count a capable peer may stand and still share the rotation.
inline constexpr int32_t kRotationSlack = 2;

// One of the three least busy capable peers (announced height >= wanted_height), picked
// by `counter`, leaving out those counted more than kRotationSlack above the least. With no capable peer: none when some peer announced a height (all are
// behind), every listed peer when none did (no heartbeats yet).
std::optional<std::string> choose_capable_peer(const std::vector<std::string>& peers,
                                               const std::map<std::string, uint64_t>& heights,
                                               const std::map<std::string, int32_t>& in_flight,
                                               uint64_t wanted_height, uint64_t counter);

}  // namespace peer_pick

}  // namespace ormek_relays
