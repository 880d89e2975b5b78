#include "ormek_grandpa/spine_tree.hpp"

#include <unordered_set>

namespace ormek_grandpa {

SpineTree SpineTree::with_root(const Hash& hash, uint64_t number) {
  SpineTree t;
  t.nodes_.emplace(hash, Node{std::nullopt, number});
  return t;
}

std::optional<Block> SpineTree::root() const {
  for (const auto& [h, n] : nodes_)
    if (!n.parent) return Block{h, n.number};
  return std::nullopt;
}

std::optional<uint64_t> SpineTree::number_of(const Hash& h) const {
  auto it = nodes_.find(h);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.number;
}

bool SpineTree::insert_one(const Hash& hash, const Hash& parent, uint64_t number) {
  if (nodes_.empty()) return false;
  if (nodes_.count(hash)) return true;
  auto p = nodes_.find(parent);
  if (p == nodes_.end() || p->second.number + 1 != number) return false;
  nodes_.emplace(hash, Node{parent, number});
  children_[parent].push_back(hash);
  return true;
}

bool SpineTree::insert(const Hash& hash, const Hash& parent, uint64_t number) {
  if (!insert_one(hash, parent, number)) return false;
  std::vector<Hash> stack{hash};
  while (!stack.empty()) {
    Hash p = stack.back();
    stack.pop_back();
    auto it = parked_.find(p);
    if (it == parked_.end()) continue;
    auto list = std::move(it->second);
    parked_.erase(it);
    for (const auto& [child, num] : list) {
      if (parked_count_ > 0) --parked_count_;
      parked_parent_.erase(child);
      if (insert_one(child, p, num)) stack.push_back(child);
    }
  }
  return true;
}

bool SpineTree::insert_or_park(const Hash& hash, const Hash& parent, uint64_t number) {
  if (!nodes_.empty()) {
    if (nodes_.count(hash)) return true;
    if (nodes_.count(parent)) return insert(hash, parent, number);
  }
  if (parked_count_ >= kMaxParked) return false;
  if (parked_parent_.count(hash)) return false;
  parked_[parent].push_back({hash, number});
  parked_parent_[hash] = parent;
  ++parked_count_;
  return false;
}

std::optional<Hash> SpineTree::missing_root(const Hash& hash) const {
  if (nodes_.count(hash)) return std::nullopt;
  if (parked_count_ == 0) return hash;
  Hash cur = hash;
  Hash last = hash;
  for (uint64_t i = 0; i < kMaxParked + 1; ++i) {
    auto it = parked_parent_.find(cur);
    if (it == parked_parent_.end()) return cur;
    const Hash& p = it->second;
    if (!nodes_.empty() && nodes_.count(p)) return std::nullopt;
    last = p;
    cur = p;
  }
  return last;
}

void SpineTree::prune_finalized(const Hash& finalized, uint64_t depth) {
  auto fit = nodes_.find(finalized);
  if (fit == nodes_.end()) return;
  const uint64_t f = fit->second.number;
  const uint64_t threshold = depth > f ? 0 : f - depth;
  std::unordered_set<Hash, vesk_grandpa::HashKey> keep;
  Hash cur = finalized;
  Hash new_root = finalized;
  for (;;) {
    keep.insert(cur);
    new_root = cur;
    const Node& n = nodes_.at(cur);
    if (!n.parent || n.number <= threshold || !nodes_.count(*n.parent)) break;
    cur = *n.parent;
  }
  std::vector<Hash> stack{finalized};
  while (!stack.empty()) {
    Hash h = stack.back();
    stack.pop_back();
    auto c = children_.find(h);
    if (c == children_.end()) continue;
    for (const Hash& ch : c->second)
      if (keep.insert(ch).second) stack.push_back(ch);
  }
  for (auto it = nodes_.begin(); it != nodes_.end();) it = keep.count(it->first) ? std::next(it) : nodes_.erase(it);
  if (!nodes_.empty()) nodes_.at(new_root).parent.reset();
  for (auto it = children_.begin(); it != children_.end();) {
    if (!keep.count(it->first)) {
      it = children_.erase(it);
      continue;
    }
    auto& list = it->second;
    std::erase_if(list, [&](const Hash& h) { return !keep.count(h); });
    ++it;
  }
  uint64_t left = 0;
  parked_parent_.clear();
  for (auto it = parked_.begin(); it != parked_.end();) {
    std::erase_if(it->second, [&](const auto& e) { return e.second <= f; });
    if (it->second.empty()) {
      it = parked_.erase(it);
      continue;
    }
    for (const auto& e : it->second) parked_parent_[e.first] = it->first;
    left += it->second.size();
    ++it;
  }
  parked_count_ = std::min(parked_count_, left);
}

std::optional<std::vector<Hash>> SpineTree::ancestry(const Hash& base, const Hash& block) const {
  auto b = nodes_.find(base);
  if (b == nodes_.end()) return std::nullopt;
  const uint64_t bn = b->second.number;
  std::vector<Hash> out;
  Hash cur = block;
  for (;;) {
    auto c = nodes_.find(cur);
    if (c == nodes_.end() || !c->second.parent) return std::nullopt;
    const Hash& p = *c->second.parent;
    if (p == base) return out;
    auto pn = nodes_.find(p);
    if (pn == nodes_.end() || pn->second.number <= bn) return std::nullopt;
    out.push_back(p);
    cur = p;
  }
}

std::optional<Block> SpineTree::best_chain_containing(const Hash& base) const {
  auto b = nodes_.find(base);
  if (b == nodes_.end()) return std::nullopt;
  std::optional<Block> best;
  for (const auto& [h, n] : nodes_) {
    if (n.number < b->second.number) continue;
    auto c = children_.find(h);
    if (c != children_.end() && !c->second.empty()) continue;
    if (best && (n.number < best->number || (n.number == best->number && !(h < best->hash)))) continue;
    if (h != base && !ancestry(base, h)) continue;
    best = Block{h, n.number};
  }
  return best;
}

}  // namespace ormek_grandpa
