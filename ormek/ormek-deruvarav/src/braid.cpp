// Acceptance and parking: insert, try_accept, the parking primitives, missing-parent
// queries, trusted anchors and membership.
#include <algorithm>
#include <deque>
#include <limits>

#include "ormek_deruvarav/braid.hpp"

namespace ormek_deruvarav {

Braid::Braid(BraidConfig cfg) : cfg_(cfg) {
  if (cfg_.ghostdag_k) ghostdag_.emplace(*cfg_.ghostdag_k);
}

Braid Braid::new_with_base(BraidConfig cfg, const Hash& base_hash, uint64_t base_height) {
  Braid b(cfg);
  b.anchor_trusted(base_hash, base_height);
  b.blue_score_offset_ =
      base_height == std::numeric_limits<uint64_t>::max() ? base_height : base_height + 1;
  return b;
}

InsertOutcome Braid::insert(BlockView view) {
  if (records_.count(view.hash) || parked_.count(view.hash)) return InsertOutcome::duplicate();
  auto reject = [&](std::string_view why) {
    ++rejected_;
    return InsertOutcome::rejected(why);
  };
  if (view.hash == view.parent) return reject(reason::kSelfParent);
  if (view.merge_parents.size() > cfg_.max_merge_parents) return reject(reason::kTooManyMergeParents);
  if (view.height == 0 && !view.merge_parents.empty()) return reject(reason::kRootWithMergeParents);
  for (size_t i = 0; i < view.merge_parents.size(); ++i) {
    const Hash& m = view.merge_parents[i];
    if (m == view.hash) return reject(reason::kSelfMergeParent);
    if (m == view.parent) return reject(reason::kMergeDuplicatesSpine);
    for (size_t j = 0; j < i; ++j)
      if (view.merge_parents[j] == m) return reject(reason::kDuplicateMergeParent);
  }

  if (auto f = computed_final(); f && view.height <= *f) {
    if (cfg_.cert_fork_choice && waiting_.count(view.hash)) {
      anchor_trusted(view.hash, view.height);
      uint64_t k = cascade_unpark(view.hash);
      if (k > 0) return InsertOutcome::accepted(k);
    }
    ++refused_at_door_;
    return InsertOutcome::below_final(*f);
  }

  Hash hash = view.hash;
  AcceptOutcome r = accept_impl(view);
  switch (r.kind) {
    case AcceptOutcome::Kind::Accepted:
      return InsertOutcome::accepted(cascade_unpark(hash) + 1);
    case AcceptOutcome::Kind::Invalid:
      return reject(r.reason);
    case AcceptOutcome::Kind::WindowFull:
      return reject(reason::kWindowOverflow);
    case AcceptOutcome::Kind::MissingParents:
      break;
  }
  if (parked_.size() >= cfg_.max_pending && !evict_oldest_parked()) return reject(reason::kPendingOverflow);
  for (const Hash& m : r.missing) append_waiting(m, hash);
  park(std::move(view));
  return InsertOutcome::parked(std::move(r.missing));
}

AcceptOutcome Braid::try_accept(BlockView view) { return accept_impl(view); }

// Takes the view's merge-parent list only when the block is accepted, so callers can
// still park the view on MissingParents.
AcceptOutcome Braid::accept_impl(BlockView& view) {
  std::vector<Hash> parents;
  if (view.height != 0) {
    parents.reserve(1 + view.merge_parents.size());
    parents.push_back(view.parent);
    parents.insert(parents.end(), view.merge_parents.begin(), view.merge_parents.end());
  }
  AcceptOutcome out;
  for (const Hash& p : parents)
    if (!known_height(p)) out.missing.push_back(p);
  if (!out.missing.empty()) {
    out.kind = AcceptOutcome::Kind::MissingParents;
    return out;
  }
  if (view.height != 0) {
    uint64_t ph = *known_height(view.parent);
    uint64_t expect = ph == std::numeric_limits<uint64_t>::max() ? ph : ph + 1;  // saturating
    if (expect != view.height) {
      out.kind = AcceptOutcome::Kind::Invalid;
      out.reason = reason::kBadHeight;
      return out;
    }
  }
  if (records_.size() >= cfg_.max_window) {
    out.kind = AcceptOutcome::Kind::WindowFull;
    return out;
  }

  std::vector<Hash> local;
  local.reserve(parents.size());
  for (const Hash& p : parents)
    if (records_.count(p)) local.push_back(p);
  dag_.add_vertex(view.hash, local, view.height);
  if (ghostdag_) ghostdag_->compute(dag_, view.hash, local);

  uint64_t pending = 0;
  for (const Hash& p : local) {
    children_[p].push_back(view.hash);
    if (!records_.find(p)->second.emitted) ++pending;
  }
  if (pending == 0) ready_.insert(ReadyKey{view.height, view.producer, view.hash});

  BlockRec rec;
  rec.hash = view.hash;
  rec.parent = view.parent;
  rec.merge_parents = std::move(view.merge_parents);
  rec.height = view.height;
  rec.producer = view.producer;
  rec.difficulty = view.difficulty;
  rec.pending_parents = pending;
  rec.emitted = false;
  // A block built on a refused block cannot apply either; it waits with its parent.
  if (const BlockRec* pr = record(rec.parent); pr && view.height != 0) rec.barred = pr->barred;
  Hash hash = rec.hash;
  // A record cannot be parked again while it is one, so the index of the waiting lists
  // that may still name it is no longer needed (the drain that prunes it also clears
  // every list of hashes that are not parked).
  waiting_keys_.erase(rec.hash);
  ++undrained_heights_[rec.height];
  records_by_height_[rec.height].push_back(hash);
  records_.emplace(hash, std::move(rec));

  uint64_t g = generation_;
  generation_ = g + 1;
  bool anchor_is_record = cert_anchor_ && records_.count(cert_anchor_->second);
  const bool barred = records_.at(hash).barred;
  if (tip_cache_state_ != TipState::Empty && tip_cache_gen_ == g && !anchor_is_record) {
    if (tip_cache_state_ == TipState::Tip) {
      if (!barred && heavier(hash, tip_cache_hash_)) tip_cache_hash_ = hash;
    } else if (records_.size() == 1 && !barred) {
      tip_cache_state_ = TipState::Tip;
      tip_cache_hash_ = hash;
    }
    tip_cache_gen_ = g + 1;
  }
  return out;  // Accepted
}

void Braid::park(BlockView view) {
  std::optional<uint64_t> t = tip_height();
  Hash hash = view.hash;
  uint64_t height = view.height;
  auto [it, fresh] = parked_.insert_or_assign(hash, std::move(view));
  (void)it;
  if (!fresh) return;
  ++parked_heights_[height];
  parked_tip_[hash] = t.value_or(height);
  ++park_seq_;
  parked_seq_[hash] = park_seq_;
  parked_by_seq_.emplace(park_seq_, hash);
}

std::optional<BlockView> Braid::unpark_take(const Hash& hash) {
  auto it = parked_.find(hash);
  if (it == parked_.end()) return std::nullopt;
  BlockView v = std::move(it->second);
  parked_.erase(it);
  parked_tip_.erase(hash);
  if (auto s = parked_seq_.find(hash); s != parked_seq_.end()) {
    parked_by_seq_.erase(s->second);
    parked_seq_.erase(s);
  }
  if (auto h = parked_heights_.find(v.height); h != parked_heights_.end()) {
    if (--h->second == 0) parked_heights_.erase(h);
  }
  return v;
}

uint64_t Braid::cascade_unpark(const Hash& h) {
  auto w = waiting_.find(h);
  if (w == waiting_.end()) return 0;
  std::deque<Hash> queue(w->second.begin(), w->second.end());
  waiting_.erase(w);
  uint64_t count = 0;
  while (!queue.empty()) {
    Hash c = queue.front();
    queue.pop_front();
    if (!parked_.count(c)) continue;  // evicted, or already handled earlier in this queue
    // The final height is read while c still counts as parked: the parked set holds
    // finality just below c, and reading it after unparking would let it jump past c
    // and drop the very child its parent's arrival came to rescue.
    std::optional<uint64_t> f = computed_final();
    std::optional<BlockView> v = unpark_take(c);
    if (f && v->height <= *f) {
      ++dropped_below_final_;
      continue;
    }
    AcceptOutcome r = accept_impl(*v);
    switch (r.kind) {
      case AcceptOutcome::Kind::Invalid:
      case AcceptOutcome::Kind::WindowFull:
        ++cascade_rejected_;
        break;
      case AcceptOutcome::Kind::MissingParents:
        for (const Hash& m : r.missing) append_waiting(m, c);
        park(std::move(*v));
        break;
      case AcceptOutcome::Kind::Accepted:
        if (auto cw = waiting_.find(c); cw != waiting_.end()) {
          queue.insert(queue.end(), cw->second.begin(), cw->second.end());
          waiting_.erase(cw);
        }
        ++count;
        break;
    }
  }
  return count;
}

bool Braid::evict_oldest_parked() {
  if (parked_by_seq_.empty()) return false;
  Hash victim = parked_by_seq_.begin()->second;  // sequence numbers are unique
  unpark_take(victim);
  remove_from_waiting(victim);
  ++evicted_;
  return true;
}

void Braid::append_waiting(const Hash& key, const Hash& child) {
  waiting_[key].push_back(child);
  waiting_keys_[child].push_back(key);
}

// Removes every occurrence of `child` from every waiting list, dropping emptied lists.
void Braid::remove_from_waiting(const Hash& child) {
  auto wk = waiting_keys_.find(child);
  if (wk == waiting_keys_.end()) return;
  for (const Hash& key : wk->second) {
    auto w = waiting_.find(key);
    if (w == waiting_.end()) continue;
    auto& list = w->second;
    list.erase(std::remove(list.begin(), list.end(), child), list.end());
    if (list.empty()) waiting_.erase(w);
  }
  waiting_keys_.erase(wk);
}

// Every waiting list keeps only hashes that are still parked; emptied lists go.
void Braid::prune_waiting() {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Hash& c) { return !parked_.count(c); }),
               list.end());
    if (list.empty()) it = waiting_.erase(it);
    else ++it;
  }
  // Nothing that is not parked appears in any list any more.
  for (auto it = waiting_keys_.begin(); it != waiting_keys_.end();) {
    if (!parked_.count(it->first)) it = waiting_keys_.erase(it);
    else ++it;
  }
}

std::vector<Hash> Braid::missing_parents() const {
  std::vector<Hash> out;
  if (parked_.empty()) return out;
  for (const auto& [m, list] : waiting_) {
    if (records_.count(m) || trusted_.count(m) || parked_.count(m)) continue;
    bool any = std::any_of(list.begin(), list.end(), [&](const Hash& c) { return parked_.count(c) != 0; });
    if (any) out.push_back(m);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::pair<Hash, std::vector<std::pair<Hash, uint64_t>>>> Braid::missing_parent_report(
    size_t limit) const {
  using Pairs = std::vector<std::pair<Hash, uint64_t>>;
  std::vector<std::pair<Hash, Pairs>> out;
  for (const Hash& m : missing_parents()) {
    Pairs pairs;
    for (const Hash& c : waiting_.at(m)) {
      auto p = parked_.find(c);
      if (p != parked_.end()) pairs.emplace_back(c, p->second.height);
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const auto& a, const auto& b) { return std::tie(a.second, a.first) < std::tie(b.second, b.first); });
    out.emplace_back(m, std::move(pairs));
  }
  auto first_height = [](const Pairs& p) {
    return p.empty() ? std::numeric_limits<uint64_t>::max() : p.front().second;
  };
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    uint64_t ha = first_height(a.second), hb = first_height(b.second);
    if (ha != hb) return ha < hb;
    return a.first < b.first;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

void Braid::anchor_trusted(const Hash& hash, uint64_t height) {
  if (records_.count(hash) || trusted_.count(hash)) return;
  set_trusted(hash, height);
}

void Braid::set_trusted(const Hash& hash, uint64_t height) {
  auto [it, fresh] = trusted_.try_emplace(hash, height);
  if (!fresh) {
    if (it->second == height) return;
    auto old = trusted_by_height_.find(it->second);
    if (old != trusted_by_height_.end()) {
      auto& list = old->second;
      list.erase(std::find(list.begin(), list.end(), hash));
      if (list.empty()) trusted_by_height_.erase(old);
    }
    it->second = height;
  }
  trusted_by_height_[height].push_back(hash);
}

bool Braid::contains(const Hash& hash) const { return records_.count(hash) || trusted_.count(hash); }

std::optional<uint64_t> Braid::known_height(const Hash& hash) const {
  if (auto r = records_.find(hash); r != records_.end()) return r->second.height;
  if (auto t = trusted_.find(hash); t != trusted_.end()) return t->second;
  return std::nullopt;
}

std::optional<uint64_t> Braid::tip_height() const {
  auto t = selected_tip();
  if (!t) return std::nullopt;
  auto r = records_.find(*t);
  if (r == records_.end()) return std::nullopt;
  return r->second.height;
}

}  // namespace ormek_deruvarav
