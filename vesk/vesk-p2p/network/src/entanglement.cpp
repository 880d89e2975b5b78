#include "vesk_p2p/network/entanglement.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>

#include "vesk_blake3/blake3.hpp"

namespace vesk_p2p::network {
namespace {
struct DigestHash {
  size_t operator()(const Digest& d) const noexcept { return vesk_core::load_le64(d.data()); }
};
}  // namespace

TxFingerprint::TxFingerprint(std::string p, uint64_t bloom_bits)
    : peer(std::move(p)), bits((bloom_bits + 7) / 8, 0) {}

void TxFingerprint::insert(const Digest& digest, uint64_t hashes, uint64_t now_ms) {
  size_t n = bits.size();
  if (n != 0) {
    uint8_t buf[36];
    std::copy(digest.begin(), digest.end(), buf + 4);
    for (uint64_t i = 0; i < hashes; ++i) {
      vesk_core::store_le32(buf, static_cast<uint32_t>(i));
      auto h = vesk_blake3::hash(vesk_core::ByteSpan(buf, sizeof buf));
      bits[vesk_core::load_le64(h.data()) % n] |= 1;
    }
  }
  inserted += 1;
  updated_ms = now_ms;
}

void TransactionKnot::add_block_txs(std::span<const Digest> digests, bool under, uint64_t now_ms) {
  for (const auto& d : digests) crossings.push_back({d, static_cast<int8_t>(under ? -1 : 1)});
  blocks += 1;
  updated_ms = now_ms;
  while (crossings.size() > kMaxCrossings) crossings.pop_front();
  lk_cache.clear();
}

int64_t TransactionKnot::linking_number(const TransactionKnot& other) {
  if (crossings.empty() || other.crossings.empty()) return 0;
  if (auto it = lk_cache.find(other.peer); it != lk_cache.end()) return it->second;
  const auto& shorter = crossings.size() <= other.crossings.size() ? crossings : other.crossings;
  const auto& longer = &shorter == &crossings ? other.crossings : crossings;
  std::unordered_map<Digest, int8_t, DigestHash> signs;
  for (const auto& c : shorter) signs[c.digest] = c.sign;
  int64_t lk = 0;
  for (const auto& c : longer) {
    if (auto it = signs.find(c.digest); it != signs.end()) lk += int64_t(c.sign) * it->second;
  }
  lk_cache[other.peer] = lk;
  return lk;
}

double TransactionKnot::entanglement_weight(const TransactionKnot& other) {
  int64_t lk = linking_number(other);
  if (lk == 0) return 0;
  size_t m = std::min(crossings.size(), other.crossings.size());
  if (m == 0) return 0;
  return std::min(std::fabs(static_cast<double>(lk)) / static_cast<double>(m), 1.0);
}

bool EntanglementRouter::tracked_or_room(const std::string& peer) const {
  if (fingerprints_.contains(peer) || knots_.contains(peer)) return true;
  return std::max(fingerprints_.size(), knots_.size()) < settings_.max_peers;
}

void EntanglementRouter::feed_block(const std::string& peer, const std::vector<Digest>& digests,
                                    bool under, uint64_t now_ms) {
  feed(peer, digests, under, now_ms);
}

void EntanglementRouter::feed_one(const std::string& peer, const Digest& digest, bool under, uint64_t now_ms) {
  feed(peer, std::span<const Digest>(&digest, 1), under, now_ms);
}

void EntanglementRouter::feed(const std::string& peer, std::span<const Digest> digests, bool under,
                              uint64_t now_ms) {
  if (!settings_.enabled || !tracked_or_room(peer)) return;
  get_or_create_knot(peer).add_block_txs(digests, under, now_ms);
  // The peer now has a knot, so update_peer's own check would pass: skipped.
  add_to_fingerprint(peer, digests, now_ms);
}

void EntanglementRouter::update_peer(const std::string& peer, const std::vector<Digest>& digests,
                                     uint64_t now_ms) {
  if (!settings_.enabled || !tracked_or_room(peer)) return;
  add_to_fingerprint(peer, digests, now_ms);
}

void EntanglementRouter::add_to_fingerprint(const std::string& peer, std::span<const Digest> digests,
                                            uint64_t now_ms) {
  auto it = fingerprints_.find(peer);
  if (it == fingerprints_.end()) it = fingerprints_.emplace(peer, TxFingerprint(peer, settings_.bloom_bits)).first;
  auto& fp = it->second;
  size_t n = std::min<uint64_t>(digests.size(), 10 * settings_.capacity);
  for (size_t i = 0; i < n; ++i) fp.insert(digests[i], settings_.bloom_hashes, now_ms);
  if (fp.inserted > 50 * settings_.capacity) {
    std::fill(fp.bits.begin(), fp.bits.end(), 0);
    fp.inserted = 0;
  }
  std::erase_if(pair_cache_, [&](const auto& kv) { return kv.first.first == peer || kv.first.second == peer; });
  top_cache_.clear();
}

TransactionKnot& EntanglementRouter::get_or_create_knot(const std::string& peer) {
  return knots_.try_emplace(peer, peer).first->second;
}

double EntanglementRouter::entanglement_score(const std::string& a, const std::string& b) {
  if (a == b) return 1.0;
  auto key = a < b ? std::make_pair(a, b) : std::make_pair(b, a);
  if (auto it = pair_cache_.find(key); it != pair_cache_.end()) return it->second;
  if (settings_.use_knots) {
    auto ka = knots_.find(a), kb = knots_.find(b);
    if (ka != knots_.end() && kb != knots_.end()) {
      TransactionKnot ca = ka->second;  // copies: the stored caches stay untouched
      const TransactionKnot& cb = kb->second;
      ca.lk_cache.clear();
      int64_t lk = ca.linking_number(cb);
      size_t m = std::min(ca.crossings.size(), cb.crossings.size());
      if (lk != 0 && m != 0) {
        double s = std::min(std::fabs(static_cast<double>(lk)) / static_cast<double>(m), 1.0);
        if (s > 0) {
          pair_cache_[key] = s;
          return s;
        }
      }
    }
  }
  auto fa = fingerprints_.find(a), fb = fingerprints_.find(b);
  if (fa == fingerprints_.end() || fb == fingerprints_.end()) return 0.0;
  const auto& x = fa->second.bits;
  const auto& y = fb->second.bits;
  auto popcount = [](const vesk_core::Bytes& v) {
    uint64_t c = 0;
    for (uint8_t byte : v) c += std::popcount(byte);
    return c;
  };
  uint64_t inter = 0;
  for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) inter += std::popcount(uint8_t(x[i] & y[i]));
  uint64_t uni = popcount(x) + popcount(y) - inter;
  double s = uni != 0 ? static_cast<double>(inter) / static_cast<double>(uni) : 0.0;
  pair_cache_[key] = s;
  return s;
}

std::vector<std::pair<std::string, double>> EntanglementRouter::top_entangled_peers(const std::string& peer,
                                                                                    size_t k) {
  if (!settings_.enabled || (fingerprints_.size() <= 1 && knots_.size() <= 1)) return {};
  if (!top_cache_.empty() && top_cache_.size() >= k)
    return {top_cache_.begin(), top_cache_.begin() + static_cast<ptrdiff_t>(k)};
  std::vector<std::string> candidates;
  for (const auto& [p, _] : fingerprints_)
    if (p != peer) candidates.push_back(p);
  for (const auto& [p, _] : knots_)
    if (p != peer && !fingerprints_.contains(p)) candidates.push_back(p);
  std::vector<std::pair<std::string, double>> scored;
  scored.reserve(candidates.size());
  for (auto& c : candidates) {
    double s = entanglement_score(peer, c);
    scored.emplace_back(std::move(c), s);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& l, const auto& r) { return l.second > r.second; });
  if (scored.size() > k) scored.resize(k);
  top_cache_ = scored;
  return scored;
}

}  // namespace vesk_p2p::network
