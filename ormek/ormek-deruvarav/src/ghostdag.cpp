/*
 * Colours blocks blue or red and stores, per block hash, the selected parent, blue score, blue
 * work and the set of vertex indexes that are blue as seen from that block. compute() extends the
 * selected parent's entry with the mergeset, so parents need their entries before children, and
 * the block itself must already be in the dag. Because the blue sets are keyed by dag index,
 * clear_indexes() wipes the bits of given indexes from all entries, so that a block reusing an
 * index does not inherit a colour.
 */
#include "ormek_deruvarav/ghostdag.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <tuple>

namespace ormek_deruvarav {
namespace {

[[noreturn]] void precondition_failed() {
  std::fputs("dag.add_vertex(block, ..) must already have run\n", stderr);
  std::abort();
}

// Unsigned overflow shows as a sum smaller than an operand; the result then sticks at the maximum.
inline u128 sat_add(u128 a, u128 b) {
  u128 s = a + b;
  return s < a ? std::numeric_limits<u128>::max() : s;
}

// Rounds up: 64 vertices fit in 1 word, 65 need 2.
inline size_t words_for(size_t n) { return (n + 63) / 64; }

}  // namespace

const BlockGhostdagData& GhostdagStore::compute(const BitfieldDag& dag, const Hash& hash,
                                                std::span<const Hash> parents) {
  auto v = dag.index().find(hash);
  if (!v) precondition_failed();
  const size_t nwords = words_for(dag.index().next());
  BlockGhostdagData out;

  if (parents.empty()) {
    out.blues = VertexBitfield::zeros(nwords);
    out.blues.set(*v);
    auto& slot = entries_[hash];
    slot = std::move(out);
    return slot;
  }

  // Selected parent: highest blue score, ties to the smaller hash.
  Hash sp = parents[0];
  uint64_t sp_score = blue_score(sp);
  for (size_t i = 1; i < parents.size(); ++i) {
    uint64_t s = blue_score(parents[i]);
    if (s > sp_score || (s == sp_score && parents[i] < sp)) {
      sp = parents[i];
      sp_score = s;
    }
  }
  out.selected_parent = sp;
  const BlockGhostdagData* spe = get(sp);

  // Mergeset, sorted by (blue score, hash): a unique key per block.
  std::vector<Hash> mergeset = dag.past_diff_hashes(hash, sp).value_or(std::vector<Hash>{});
  std::vector<std::pair<uint64_t, Hash>> keyed;
  keyed.reserve(mergeset.size());
  for (const Hash& h : mergeset) keyed.emplace_back(blue_score(h), h);
  std::sort(keyed.begin(), keyed.end());

  // Works on a copy, so the selected parent's own entry keeps its colours.
  VertexBitfield b = spe ? spe->blues : VertexBitfield::zeros(nwords);
  b.widen(nwords);

  const uint32_t k = k_;
  for (const auto& [score, c] : keyed) {
    (void)score;
    bool red = false;
    auto ci = dag.index().find(c);
    // A = blues in the anticone of c. Unformable anticone counts as empty.
    std::vector<uint32_t> a_members;
    if (ci) {
      // A = the blues in the anticone of c; an anticone that cannot be formed is empty.
      size_t count = dag.anticone_count_in(*ci, b).value_or(0);
      if (count > size_t(k)) red = true;
      else dag.anticone_count_in(*ci, b, &a_members);
    }
    if (!red) {
      for (uint32_t bi : a_members) {
        size_t blues_in_anticone = dag.anticone_count_in(bi, b).value_or(0);
        // Accepting c would add one more blue to the anticone of bi: with k = 3, a bi that already
        // has 3 gives 3 + 1 > 3 and turns c red.
        if (uint64_t(blues_in_anticone) + 1 > uint64_t(k)) {
          red = true;
          break;
        }
      }
    }
    if (red) {
      out.mergeset_reds.push_back(c);
    } else {
      if (ci) {
        b.widen(words_for(size_t(*ci) + 1));
        // c joins b at once, so later candidates are tested against it and the sort order affects
        // the colouring.
        b.set(*ci);
      }
      out.mergeset_blues.push_back(c);
    }
  }

  uint64_t nblues = out.mergeset_blues.size();
  // The 1 counts the selected parent: parent score 5 with two blue merges gives 5 + 1 + 2 = 8.
  out.blue_score = (spe ? spe->blue_score + 1 : 1) + nblues;
  u128 work = spe ? spe->blue_work : 0;
  work = sat_add(work, 1);
  for (uint64_t i = 0; i < nblues; ++i) work = sat_add(work, 1);
  out.blue_work = work;
  b.widen(words_for(size_t(*v) + 1));
  b.set(*v);
  out.blues = std::move(b);
  auto& slot = entries_[hash];
  slot = std::move(out);
  return slot;
}

bool GhostdagStore::is_blue(const BitfieldDag& dag, const Hash& tip, const Hash& block) const {
  auto i = dag.index().find(block);
  if (!i) return false;
  const BlockGhostdagData* e = get(tip);
  return e && e->blues.get(*i);
}

void GhostdagStore::forget(std::span<const Hash> hashes) {
  for (const Hash& h : hashes) entries_.erase(h);
}

void GhostdagStore::clear_indexes(std::span<const uint32_t> indexes) {
  if (indexes.empty()) return;
  uint32_t top = *std::max_element(indexes.begin(), indexes.end());
  VertexBitfield mask = VertexBitfield::zeros(words_for(size_t(top) + 1));
  for (uint32_t i : indexes) mask.set(i);
  // Lists the nonzero mask words once, so each entry visits just those; an entry may be narrower
  // than the mask, hence the bounds check.
  std::vector<size_t> hot;
  for (size_t w = 0; w < mask.words.size(); ++w)
    if (mask.words[w]) hot.push_back(w);
  for (auto& [h, e] : entries_) {
    (void)h;
    for (size_t w : hot)
      if (w < e.blues.words.size()) e.blues.words[w] &= ~mask.words[w];
  }
}

}  // namespace ormek_deruvarav
