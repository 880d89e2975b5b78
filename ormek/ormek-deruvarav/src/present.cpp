// The braid word of a height window: one strand per distinct producer; every merge onto
// another producer's block pulls the two strands next to each other.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "ormek_deruvarav/braid.hpp"

namespace ormek_deruvarav {

BraidPresentation Braid::braid_word(uint64_t from, uint64_t to) const {
  BraidPresentation out;
  if (to < from) return out;

  // First drained entry at or above the window (entries without a trusted height count
  // as below it), by bisection over the drained order.
  auto below = [&](const Hash& h) {
    auto t = trusted_.find(h);
    return t == trusted_.end() || t->second < from;
  };
  size_t lo = 0, hi = order_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (below(order_[mid])) lo = mid + 1;
    else hi = mid;
  }
  std::vector<const BlockRec*> selected;
  auto consider = [&](const Hash& h) {
    const BlockRec* r = record(h);
    if (r && r->height >= from && r->height <= to) selected.push_back(r);
  };
  for (size_t i = lo; i < order_.size(); ++i) consider(order_[i]);
  for (const Hash& h : suffix_order()) consider(h);

  std::vector<uint64_t> heights;
  heights.reserve(selected.size());
  for (const BlockRec* r : selected) heights.push_back(r->height);
  std::sort(heights.begin(), heights.end());
  out.layers = uint64_t(std::unique(heights.begin(), heights.end()) - heights.begin());

  for (const BlockRec* r : selected) out.producers.push_back(r->producer);
  std::sort(out.producers.begin(), out.producers.end());
  out.producers.erase(std::unique(out.producers.begin(), out.producers.end()), out.producers.end());
  out.strands = out.producers.size();

  HashMap<size_t> strand_of;
  for (size_t s = 0; s < out.producers.size(); ++s) strand_of.emplace(out.producers[s], s);
  auto strand = [&](const Hash& producer) {
    auto it = strand_of.find(producer);
    if (it == strand_of.end()) {
      std::fputs("no entry found for key\n", stderr);
      std::abort();
    }
    return it->second;
  };
  // pos[s]: 0-based position of strand s; at[p]: strand at position p.
  std::vector<size_t> pos(out.strands), at(out.strands);
  for (size_t s = 0; s < out.strands; ++s) pos[s] = at[s] = s;

  for (const BlockRec* b : selected) {
    const size_t k = strand(b->producer);
    for (const Hash& m : b->merge_parents) {
      const BlockRec* mr = record(m);
      if (!mr || mr->height < from || mr->height > to) continue;
      const size_t j = strand(mr->producer);
      if (j == k) continue;
      while ((pos[k] > pos[j] ? pos[k] - pos[j] : pos[j] - pos[k]) >= 2) {
        size_t pk = pos[k];
        size_t pn = pos[j] > pk ? pk + 1 : pk - 1;
        size_t other = at[pn];
        size_t q = std::min(pk, pn) + 1;  // positions count from 1
        out.word.push_back(b->producer < out.producers[other] ? int32_t(q) : -int32_t(q));
        std::swap(at[pk], at[pn]);
        pos[k] = pn;
        pos[other] = pk;
      }
    }
  }
  return out;
}

}  // namespace ormek_deruvarav
