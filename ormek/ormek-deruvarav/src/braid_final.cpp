// Finality, certification and the summaries the node's status output and API read.
#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_set>

#include "ormek_deruvarav/braid.hpp"

namespace ormek_deruvarav {
namespace {
inline uint64_t sub0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
}  // namespace

std::optional<uint64_t> Braid::depth_final(const Hash& tip, uint64_t h) const {
  std::optional<uint64_t> v;
  if (ghostdag_ && cfg_.final_blue_depth) {
    uint64_t d = *cfg_.final_blue_depth;
    if (ghostdag_->empty()) {
      if (d == 0) v = h;
    } else {
      uint64_t tip_score = ghostdag_->blue_score(tip);
      if (tip_score >= d) {
        uint64_t target = tip_score - d;
        Hash cur = tip;
        uint64_t cur_h = h;
        // The selected-parent chain runs strictly into the past; the bound only guards
        // against a corrupted store.
        for (size_t steps = 0; steps <= ghostdag_->size(); ++steps) {
          const BlockGhostdagData* e = ghostdag_->get(cur);
          if (!e || e->blue_score <= target) {
            v = cur_h;
            break;
          }
          if (!e->selected_parent) break;
          auto kh = known_height(*e->selected_parent);
          if (!kh) break;
          cur = *e->selected_parent;
          cur_h = *kh;
        }
      }
    }
  } else if (h >= cfg_.final_depth) {
    v = h - cfg_.final_depth;
  }
  if (v && !parked_heights_.empty()) {
    uint64_t p = parked_heights_.begin()->first;
    uint64_t w = cfg_.max_window;
    if (parked_.size() >= cfg_.max_pending) w = std::min(w, cfg_.saturated_self_heal_window);
    v = std::min(*v, std::max(sub0(h, w), sub0(p, 1)));
  }
  return v;
}

std::optional<uint64_t> Braid::quorum_final(const Hash& tip) const {
  const uint64_t q = *cfg_.final_quorum;
  HashSet seen;
  Hash cur = tip;
  for (size_t steps = 0; steps <= records_.size(); ++steps) {
    const BlockRec* r = record(cur);
    if (!r) return std::nullopt;
    if (seen.size() >= q) return r->height;
    if (r->parent == r->hash) return std::nullopt;
    seen.insert(r->producer);
    cur = r->parent;
  }
  return std::nullopt;  // the spine loops back on itself
}

std::optional<uint64_t> Braid::computed_final() const {
  std::optional<Hash> tip = selected_tip();
  const BlockRec* t = tip ? record(*tip) : nullptr;
  std::optional<uint64_t> result;
  auto take = [&](std::optional<uint64_t> v) {
    if (v && (!result || *v > *result)) result = v;
  };
  if (cfg_.depth_finality && t) take(depth_final(*tip, t->height));
  if (certified_) {
    if (!t) return std::nullopt;
    uint64_t c = certified_->first;
    if (c <= t->height) {
      uint64_t val = c;
      uint64_t g = cfg_.cert_pending_grace;
      if (g != 0 && !parked_heights_.empty()) {
        uint64_t m = sub0(parked_heights_.begin()->first, 9);
        if (m <= c) val = std::max(sub0(c, g), m);
      }
      take(val);
    }
  }
  if (cfg_.final_quorum && *cfg_.final_quorum > 1 && tip) take(quorum_final(*tip));
  return result;
}

CertifyOutcome Braid::set_certified(uint64_t h, const Hash& x) {
  if (certified_ && certified_->first >= h) return CertifyOutcome::AlreadyCovered;
  std::optional<Hash> tip = selected_tip();
  const BlockRec* t = tip ? record(*tip) : nullptr;
  if (!t || t->height < h) return CertifyOutcome::AheadOfTip;

  auto raise_anchor = [&] {
    if (!cert_anchor_ || cert_anchor_->first < h) {
      cert_anchor_ = std::make_pair(h, x);
      ++generation_;
    }
  };
  for (const BlockRec* r = t; r;) {
    if (r->height == h) {
      if (r->hash == x) {
        certified_ = std::make_pair(h, x);
        if (cfg_.cert_fork_choice) raise_anchor();
        return CertifyOutcome::Raised;
      }
      break;
    }
    if (r->height < h) break;
    r = record(r->parent);
  }

  const BlockRec* xr = record(x);
  if (!cfg_.cert_fork_choice || !xr || xr->height != h) return CertifyOutcome::NotOnSpine;

  std::optional<uint64_t> f = computed_final();
  if (f && *f != 0) {
    std::optional<Hash> s = spine_block_at(*f);
    const BlockRec* r = xr;
    while (r && r->height > *f) r = record(r->parent);
    if (!r || r->height != *f || !s || r->hash != *s) return CertifyOutcome::ConflictsWithFinal;
  }
  raise_anchor();
  certified_ = std::make_pair(h, x);
  return CertifyOutcome::Followed;
}

std::optional<std::vector<Hash>> Braid::anchored_candidates() const {
  if (!cert_anchor_ || !records_.count(cert_anchor_->second)) return std::nullopt;
  std::vector<Hash> out{cert_anchor_->second};
  HashSet listed{cert_anchor_->second};
  for (size_t i = 0; i < out.size(); ++i) {
    const Hash l = out[i];
    auto ch = children_.find(l);
    if (ch == children_.end()) continue;
    for (const Hash& c : ch->second) {
      const BlockRec* r = record(c);
      if (r && r->parent == l && listed.insert(c).second) out.push_back(c);
    }
  }
  return out;
}

std::optional<uint64_t> Braid::pending_floor_height() const {
  if (parked_heights_.empty()) return std::nullopt;
  return parked_heights_.begin()->first;
}

bool Braid::is_on_spine(const Hash& x) const {
  const BlockRec* xr = record(x);
  if (!xr) return false;
  std::optional<Hash> tip = selected_tip();
  if (!tip) return false;
  const uint64_t h = xr->height;
  if (*tip == x) return true;
  Hash cur = *tip;
  if (!ghostdag_) {
    for (;;) {
      const BlockRec* r = record(cur);
      if (!r || r->height <= h) return false;
      if (r->parent == x) return true;
      cur = r->parent;
    }
  }
  for (;;) {
    auto kh = known_height(cur);
    if (!kh || *kh <= h) return false;
    const BlockGhostdagData* e = ghostdag_->get(cur);
    if (!e || !e->selected_parent) return false;
    if (*e->selected_parent == x) return true;
    cur = *e->selected_parent;
  }
}

std::optional<Hash> Braid::spine_block_at(uint64_t h) const {
  std::optional<Hash> tip = selected_tip();
  if (!tip) return std::nullopt;
  for (const BlockRec* r = record(*tip); r; r = record(r->parent)) {
    if (r->height == h) return r->hash;
    if (r->height < h) return std::nullopt;
  }
  return std::nullopt;
}

std::vector<BlockSummary> Braid::recent_summary(size_t n) const {
  std::vector<Hash> l;
  size_t from = order_.size() > n ? order_.size() - n : 0;
  l.assign(order_.begin() + std::ptrdiff_t(from), order_.end());
  std::vector<Hash> suffix = suffix_order();
  l.insert(l.end(), suffix.begin(), suffix.end());
  if (l.size() > n) l.erase(l.begin(), l.end() - std::ptrdiff_t(n));

  std::optional<Hash> tip = ghostdag_ ? selected_tip() : std::nullopt;
  std::vector<BlockSummary> out;
  out.reserve(l.size());
  for (const Hash& h : l) {
    const BlockRec* r = record(h);
    if (!r) continue;
    BlockSummary s;
    s.hash = r->hash;
    s.parent = r->parent;
    s.merge_parents = r->merge_parents;
    s.height = r->height;
    s.producer = r->producer;
    if (ghostdag_) {
      if (const BlockGhostdagData* e = ghostdag_->get(h)) {
        uint64_t sum = e->blue_score + blue_score_offset_;
        s.blue_score = sum < e->blue_score ? std::numeric_limits<uint64_t>::max() : sum;
      }
      if (tip) s.is_blue = ghostdag_->is_blue(dag_, *tip, h);
    }
    out.push_back(std::move(s));
  }
  return out;
}

BraidStats Braid::stats() const {
  BraidStats s;
  for (const auto& [h, r] : records_) {
    (void)r;
    auto c = children_.find(h);
    if (c == children_.end() || c->second.empty()) ++s.tips;
  }
  s.records = records_.size();
  s.ready = ready_.size();
  s.parked = parked_.size();
  s.order_len = order_.size();
  s.final_height = computed_final().value_or(0);
  if (auto p = pending_floor_height()) {
    if (auto f = computed_final()) s.finality_margin = sub0(sub0(*p, *f), 1);
    else s.finality_margin = sub0(*p, 1);
  }
  s.refused_at_door = refused_at_door_;
  s.dropped_below_final = dropped_below_final_;
  s.dropped_total = refused_at_door_ + dropped_below_final_;
  s.rejected = rejected_;
  s.cascade_rejected = cascade_rejected_;
  s.evicted = evicted_;
  s.bitset_bytes = dag_.bitset_bytes();
  return s;
}

}  // namespace ormek_deruvarav
