// Entanglement routing: how much two gossip authors have relayed the same messages.
// Per author a TxFingerprint (one-bit slots per byte, Bloom style) and a
// TransactionKnot (signed crossings); a pair scores the knots' linking number over the
// shorter knot when they overlap, else the fingerprints' Jaccard similarity. Owned by
// the swarm task alone: no locks.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vesk_core/bytes.hpp"

namespace vesk_p2p::network {

using Digest = std::array<uint8_t, 32>;

struct EntanglementSettings {
  uint64_t bloom_bits = 1024;
  uint64_t bloom_hashes = 4;
  uint64_t capacity = 100;
  double min_score = 0.1;
  bool enabled = true;
  bool use_knots = true;
  // Most authors tracked; further new authors are not recorded (peers choose their ids).
  size_t max_peers = 4096;
};

struct TxFingerprint {
  std::string peer;
  vesk_core::Bytes bits;  // one slot per byte: 0 or 1
  uint64_t inserted = 0;
  uint64_t updated_ms = 0;

  TxFingerprint(std::string peer, uint64_t bloom_bits);
  // Marks bloom_hashes slots: byte (le64(BLAKE3(le32(i) || digest)) mod bytes) for each i.
  void insert(const Digest& digest, uint64_t hashes, uint64_t now_ms);
};

struct Crossing {
  Digest digest;
  int8_t sign;  // +1 over, -1 under
};

struct TransactionKnot {
  static constexpr size_t kMaxCrossings = 500;
  std::string peer;
  std::deque<Crossing> crossings;  // oldest first
  uint64_t blocks = 0;
  uint64_t updated_ms = 0;
  std::map<std::string, int64_t> lk_cache;

  explicit TransactionKnot(std::string p) : peer(std::move(p)) {}
  void add_block_txs(std::span<const Digest> digests, bool under, uint64_t now_ms);
  int64_t linking_number(const TransactionKnot& other);
  double entanglement_weight(const TransactionKnot& other);
};

class EntanglementRouter {
 public:
  explicit EntanglementRouter(EntanglementSettings settings) : settings_(settings) {}

  void feed_block(const std::string& peer, const std::vector<Digest>& digests, bool under, uint64_t now_ms);
  // feed_block of the one digest, with no list built for it (every gossip message).
  void feed_one(const std::string& peer, const Digest& digest, bool under, uint64_t now_ms);
  void update_peer(const std::string& peer, const std::vector<Digest>& digests, uint64_t now_ms);
  TransactionKnot& get_or_create_knot(const std::string& peer);
  double entanglement_score(const std::string& a, const std::string& b);
  std::vector<std::pair<std::string, double>> top_entangled_peers(const std::string& peer, size_t k);

  const EntanglementSettings& settings() const { return settings_; }
  const std::map<std::string, TxFingerprint>& fingerprints() const { return fingerprints_; }
  const std::map<std::string, TransactionKnot>& knots() const { return knots_; }
  size_t pair_cache_size() const { return pair_cache_.size(); }

 private:
  bool tracked_or_room(const std::string& peer) const;
  // update_peer's work once the peer is known to be tracked or to have room.
  void add_to_fingerprint(const std::string& peer, std::span<const Digest> digests, uint64_t now_ms);
  void feed(const std::string& peer, std::span<const Digest> digests, bool under, uint64_t now_ms);

  std::vector<std::pair<std::string, double>> top_cache_;
  EntanglementSettings settings_;
  std::map<std::string, TxFingerprint> fingerprints_;
  std::map<std::string, TransactionKnot> knots_;
  std::map<std::pair<std::string, std::string>, double> pair_cache_;
};

}  // namespace vesk_p2p::network
