// Fork choice, merge tips, the suffix order with its commitment, and the ordered drain
// with pruning.
#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_set>

#include "ormek_deruvarav/braid.hpp"
#include "vesk_blake3/blake3.hpp"

namespace ormek_deruvarav {
namespace {

inline uint64_t sub0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

inline void fold(Hash& acc, const Hash& h) {
  uint8_t buf[64];
  std::copy(acc.begin(), acc.end(), buf);
  std::copy(h.begin(), h.end(), buf + 32);
  acc = vesk_blake3::hash(vesk_core::ByteSpan(buf, 64));
}

}  // namespace

u128 Braid::weight_of(const Hash& h) const {
  if (ghostdag_) return ghostdag_->blue_work(h);
  const BlockRec* r = record(h);
  return r ? u128(r->height) : 0;
}

bool Braid::heavier(const Hash& a, const Hash& b) const {
  u128 wa = weight_of(a), wb = weight_of(b);
  return wa > wb || (wa == wb && a < b);
}

std::optional<Hash> Braid::selected_tip() const {
  if (tip_cache_state_ != TipState::Empty && tip_cache_gen_ == generation_) {
    if (tip_cache_state_ == TipState::NoTip) return std::nullopt;
    return tip_cache_hash_;
  }
  std::optional<Hash> best;
  auto consider = [&](const Hash& h) {
    if (!best || heavier(h, *best)) best = h;
  };
  if (auto anchored = anchored_candidates()) {
    for (const Hash& h : *anchored) {
      const BlockRec* r = record(h);
      if ((ghostdag_ || r) && !(r && r->barred)) consider(h);
    }
  } else {
    for (const auto& [h, r] : records_)
      if (!r.barred) consider(h);
  }
  tip_cache_gen_ = generation_;
  tip_cache_state_ = best ? TipState::Tip : TipState::NoTip;
  if (best) tip_cache_hash_ = *best;
  return best;
}

bool Braid::refuse(const Hash& hash) {
  if (!records_.count(hash) || !refused_.insert(hash).second) return false;
  rebar_from(hash);
  ++generation_;
  return true;
}

bool Braid::readmit(const Hash& hash) {
  if (refused_.erase(hash) == 0) return false;
  rebar_from(hash);
  ++generation_;
  return true;
}

void Braid::rebar_from(const Hash& from) {
  // Breadth first down spine-child links only: a merge parent is ordered, never applied,
  // so a refused merge parent does not bar its child.
  std::deque<Hash> queue{from};
  while (!queue.empty()) {
    const Hash h = queue.front();
    queue.pop_front();
    auto it = records_.find(h);
    if (it == records_.end()) continue;
    BlockRec& r = it->second;
    const BlockRec* parent = r.height != 0 ? record(r.parent) : nullptr;
    const bool barred = refused_.count(h) != 0 || (parent && parent->barred);
    if (h != from && barred == r.barred) continue;  // this subtree already holds the rule
    r.barred = barred;
    auto ch = children_.find(h);
    if (ch == children_.end()) continue;
    for (const Hash& c : ch->second)
      if (const BlockRec* cr = record(c); cr && cr->parent == h) queue.push_back(c);
  }
}

std::vector<Hash> Braid::refused_built_on() const {
  std::vector<Hash> out;
  for (const Hash& h : refused_) {
    auto ch = children_.find(h);
    if (ch == children_.end()) continue;
    for (const Hash& c : ch->second)
      if (const BlockRec* cr = record(c); cr && cr->parent == h) {
        out.push_back(h);
        break;
      }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Hash> Braid::merge_tips(const Hash& spine_parent, size_t max) const {
  std::optional<HashSet> allowed;
  if (cfg_.cert_fork_choice) {
    if (auto anchored = anchored_candidates()) allowed.emplace(anchored->begin(), anchored->end());
  }
  std::vector<std::pair<uint64_t, Hash>> tips;
  for (const auto& [h, r] : records_) {
    auto c = children_.find(h);
    if (c != children_.end() && !c->second.empty()) continue;
    if (h == spine_parent) continue;
    if (allowed && !allowed->count(h)) continue;
    tips.emplace_back(r.height, h);
  }
  std::sort(tips.begin(), tips.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<Hash> out;
  for (size_t i = 0; i < tips.size() && i < max; ++i) out.push_back(tips[i].second);
  return out;
}

std::vector<Hash> Braid::suffix_order() const {
  // Remaining-parent counts, taken lazily from the records a walk reaches: the same
  // counts a full map of every undrained record would hold.
  HashMap<uint64_t> counts;
  std::set<ReadyKey> work = ready_;
  std::vector<Hash> out;
  while (!work.empty()) {
    ReadyKey key = *work.begin();
    work.erase(work.begin());
    out.push_back(key.hash);
    auto ch = children_.find(key.hash);
    if (ch == children_.end()) continue;
    for (const Hash& c : ch->second) {
      auto it = counts.find(c);
      if (it == counts.end()) {
        const BlockRec* r = record(c);
        if (!r || r->emitted) continue;
        it = counts.emplace(c, r->pending_parents).first;
      }
      uint64_t before = it->second;
      if (before > 0) it->second = before - 1;
      if (before <= 1) {
        const BlockRec& r = records_.at(c);
        work.insert(ReadyKey{r.height, r.producer, r.hash});
      }
    }
  }
  return out;
}

Hash Braid::order_hash() const {
  Hash acc = order_acc_;
  for (const Hash& h : suffix_order()) fold(acc, h);
  return acc;
}

bool Braid::is_stale(const Hash& hash, uint64_t t) const {
  auto pt = parked_tip_.find(hash);
  if (pt == parked_tip_.end()) return false;
  const BlockView& v = parked_.at(hash);
  return v.height <= sub0(t, cfg_.final_depth) && sub0(t, pt->second) > cfg_.pending_max_tip_lag;
}

void Braid::prune(uint64_t f) {
  last_prune_final_ = f;
  uint64_t t = sub0(f, cfg_.final_depth);
  if (!undrained_heights_.empty()) t = std::min(t, undrained_heights_.begin()->first);
  if (t > 0) {
    std::vector<uint32_t> freed;
    dag_.cleanup_below_height(t, &freed);
    std::vector<Hash> gone;
    while (!records_by_height_.empty() && records_by_height_.begin()->first < t) {
      auto& bucket = records_by_height_.begin()->second;
      gone.insert(gone.end(), bucket.begin(), bucket.end());
      records_by_height_.erase(records_by_height_.begin());
    }
    if (ghostdag_) {
      ghostdag_->forget(gone);
      ghostdag_->clear_indexes(freed);
    }
    // A children list can only name a pruned block under one of that block's own
    // parents, and only records ever have a children entry, so visiting the pruned
    // blocks' parents gives the same result as filtering every list.
    for (const Hash& g : gone) {
      const BlockRec& r = records_.at(g);
      auto drop_from = [&](const Hash& p) {
        auto it = children_.find(p);
        if (it == children_.end()) return;
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(), [&](const Hash& c) { return c == g; }), list.end());
      };
      drop_from(r.parent);
      for (const Hash& m : r.merge_parents) drop_from(m);
    }
    const bool anchor_was_record = cert_anchor_ && records_.count(cert_anchor_->second);
    for (const Hash& g : gone) {
      children_.erase(g);
      records_.erase(g);
      refused_.erase(g);
    }
    const uint64_t g0 = generation_++;
    // Fork choice over a subset that still holds the old winner picks it again, so a
    // cached tip that survived stays valid — unless the certified anchor itself was
    // pruned, which widens the candidates to every record.
    const bool anchor_lost = anchor_was_record && !records_.count(cert_anchor_->second);
    if (tip_cache_state_ == TipState::Tip && tip_cache_gen_ == g0 && !anchor_lost &&
        records_.count(tip_cache_hash_))
      tip_cache_gen_ = generation_;
  }
  const uint64_t max64 = std::numeric_limits<uint64_t>::max();
  uint64_t w = cfg_.max_window > max64 / 2 ? max64 : 2 * cfg_.max_window;
  if (w == 0) w = 1;
  if (order_returned_ == order_.size() && w < (uint64_t(1) << 63) && order_.size() > 2 * w) {
    order_.erase(order_.begin(), order_.end() - std::ptrdiff_t(w));
    order_returned_ = w;
  }
  if (f > cfg_.max_window) {
    uint64_t floor = f - cfg_.max_window;
    while (!trusted_by_height_.empty() && trusted_by_height_.begin()->first < floor) {
      for (const Hash& h : trusted_by_height_.begin()->second) trusted_.erase(h);
      trusted_by_height_.erase(trusted_by_height_.begin());
    }
  }
}

std::vector<Hash> Braid::drain_ordered() {
  // 1. Stale parked blocks.
  if (cfg_.pending_max_tip_lag != 0 && !parked_.empty()) {
    if (auto t = tip_height()) {
      std::vector<Hash> stale;
      for (const auto& [h, v] : parked_) {
        (void)v;
        if (is_stale(h, *t)) stale.push_back(h);
      }
      for (const Hash& h : stale) unpark_take(h);
      if (!stale.empty()) {
        prune_waiting();
        dropped_below_final_ += stale.size();
      }
    }
  }
  // 2. Final height.
  std::optional<uint64_t> final_height = computed_final();
  if (final_height) {
    const uint64_t f = *final_height;
    // 3. Pruning, at the first final height and then every 32 heights.
    uint64_t next_prune = last_prune_final_ > std::numeric_limits<uint64_t>::max() - 32
                              ? std::numeric_limits<uint64_t>::max()
                              : last_prune_final_ + 32;
    if (last_prune_final_ == 0 || f >= next_prune) prune(f);
    // 4. Parked blocks at or below the final height can never be accepted.
    std::vector<Hash> dead;
    for (const auto& [h, v] : parked_)
      if (v.height <= f) dead.push_back(h);
    for (const Hash& h : dead) unpark_take(h);
    dropped_below_final_ += dead.size();
    prune_waiting();
    // 5. Drain loop.
    while (!ready_.empty()) {
      ReadyKey key = *ready_.begin();
      if (key.height > f) break;
      ready_.erase(ready_.begin());
      auto rit = records_.find(key.hash);
      if (rit != records_.end() && !rit->second.emitted) {
        rit->second.emitted = true;
        auto u = undrained_heights_.find(key.height);
        if (u != undrained_heights_.end() && --u->second == 0) undrained_heights_.erase(u);
      }
      order_.push_back(key.hash);
      fold(order_acc_, key.hash);
      set_trusted(key.hash, key.height);
      auto ch = children_.find(key.hash);
      if (ch == children_.end()) continue;
      for (const Hash& c : ch->second) {
        auto cr = records_.find(c);
        if (cr == records_.end()) continue;
        BlockRec& r = cr->second;
        if (r.emitted || r.pending_parents == 0) continue;
        if (--r.pending_parents == 0) ready_.insert(ReadyKey{r.height, r.producer, r.hash});
      }
    }
  }
  // 6. Hand out what was not handed out yet.
  std::vector<Hash> out(order_.begin() + std::ptrdiff_t(order_returned_), order_.end());
  order_returned_ = order_.size();
  return out;
}

}  // namespace ormek_deruvarav
