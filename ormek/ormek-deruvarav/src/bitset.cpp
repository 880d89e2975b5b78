#include "ormek_deruvarav/bitset.hpp"

#include <algorithm>
#include <bit>

namespace ormek_deruvarav {
namespace {
inline size_t words_for(size_t n) { return (n + 63) / 64; }
}  // namespace

// ---- VertexBitfield ---------------------------------------------------------------

size_t VertexBitfield::count() const noexcept {
  size_t c = 0;
  for (uint64_t w : words) c += size_t(std::popcount(w));
  return c;
}

VertexBitfield VertexBitfield::anticone(const VertexBitfield& past, const VertexBitfield& future, uint32_t index,
                                        const VertexBitfield& active) {
  size_t n = std::min({past.words.size(), future.words.size(), active.words.size()});
  VertexBitfield out = zeros(n);
  for (size_t k = 0; k < n; ++k) out.words[k] = active.words[k] & ~past.words[k] & ~future.words[k];
  out.clear(index);
  return out;
}

// ---- VertexIndexMap ---------------------------------------------------------------

uint32_t VertexIndexMap::get_or_insert(const Hash& hash) {
  auto it = index_of_.find(hash);
  if (it != index_of_.end()) return it->second;
  uint32_t i;
  if (!free_.empty()) {
    i = free_.front();
    free_.pop_front();
    hashes_[i] = hash;
  } else {
    i = next_++;
    if (hashes_.size() == i) hashes_.push_back(hash);
    else hashes_[i] = hash;
    active_.widen(words_for(next_));
  }
  index_of_.emplace(hash, i);
  active_.set(i);
  return i;
}

void VertexIndexMap::remove(const Hash& hash) {
  auto it = index_of_.find(hash);
  if (it == index_of_.end()) return;
  uint32_t i = it->second;
  index_of_.erase(it);
  free_.push_back(i);
  active_.clear(i);
}

VertexBitfield VertexIndexMap::active_bitfield() const {
  VertexBitfield b = VertexBitfield::zeros(words_for(next_));
  for (size_t k = 0; k < b.words.size() && k < active_.words.size(); ++k) b.words[k] = active_.words[k];
  return b;
}

// ---- BitfieldDag ------------------------------------------------------------------

uint32_t BitfieldDag::add_vertex(const Hash& hash, std::span<const Hash> parents, uint64_t height) {
  uint32_t i = index_.get_or_insert(hash);
  size_t m = std::max<size_t>(index_.next(), size_t(i) + 1);
  size_t w = words_for(m);
  if (slots_ <= i) {
    while (past_.size() <= i) past_.push_back(VertexBitfield::zeros(w));
    while (parents_.size() <= i) parents_.push_back(VertexBitfield::zeros(w));
    slots_ = size_t(i) + 1;
    for (auto& col : future_cols_) col.resize(slots_, 0);
  }
  if (heights_.size() <= i) heights_.resize(size_t(i) + 1, 0);
  if (capacity_ < m) {
    // Every bitset already holds at least words_for(capacity_) words, so only a change
    // in the word count needs a pass over all of them.
    if (words_for(capacity_) < w) {
      for (auto& b : past_) b.widen(w);
      for (auto& b : parents_) b.widen(w);
    }
    capacity_ = m;
  }
  while (future_cols_.size() < w) future_cols_.emplace_back(slots_, 0);
  heights_[i] = height;

  VertexBitfield p = VertexBitfield::zeros(words_for(index_.next()));
  VertexBitfield& par = parents_[i];
  for (const Hash& ph : parents) {
    auto j = index_.find(ph);
    if (!j) continue;
    par.set(*j);
    p.set(*j);
    const auto& pj = past_[*j].words;
    size_t n = std::min(pj.size(), p.words.size());
    for (size_t k = 0; k < n; ++k) p.words[k] |= pj[k];
  }
  uint64_t* col = future_cols_[i >> 6].data();
  const uint64_t bit = uint64_t(1) << (i & 63);
  for (size_t k = 0; k < p.words.size(); ++k) {
    uint64_t word = p.words[k];
    if (word == ~uint64_t(0)) {
      uint64_t* run = col + k * 64;  // a full word: 64 ancestors in a row
      for (size_t a = 0; a < 64; ++a) run[a] |= bit;
      continue;
    }
    while (word) {
      size_t a = k * 64 + size_t(std::countr_zero(word));
      word &= word - 1;
      col[a] |= bit;
    }
  }
  past_[i] = std::move(p);
  return i;
}

std::optional<VertexBitfield> BitfieldDag::future(uint32_t i) const {
  if (i >= slots_) return std::nullopt;
  VertexBitfield f = VertexBitfield::zeros(future_cols_.size());
  for (size_t k = 0; k < future_cols_.size(); ++k) f.words[k] = future_cols_[k][i];
  return f;
}

std::optional<VertexBitfield> BitfieldDag::anticone(const Hash& hash) const {
  auto i = index_.find(hash);
  if (!i || *i >= slots_) return std::nullopt;
  return VertexBitfield::anticone(past_[*i], *future(*i), *i, index_.active());
}

// ThreadSanitizer instruments a clone's resolver, which the loader runs before the
// sanitizer's runtime is up (the program dies before main): that build has one version.
#if defined(__SANITIZE_THREAD__)
#define ORMEK_POPCNT_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORMEK_POPCNT_CLONES
#endif
#endif
#ifndef ORMEK_POPCNT_CLONES
#define ORMEK_POPCNT_CLONES __attribute__((target_clones("popcnt", "default")))
#endif

namespace {
// The counting kernel, built for CPUs with and without the popcount instruction.
ORMEK_POPCNT_CLONES size_t count_anticone_in(
    const uint64_t* act, const uint64_t* past, const std::vector<std::vector<uint64_t>>& fut, uint32_t i,
    const uint64_t* mask, size_t n) {
  size_t c = 0;
  for (size_t k = 0; k < n; ++k) c += size_t(__builtin_popcountll(act[k] & ~past[k] & ~fut[k][i] & mask[k]));
  return c;
}
}  // namespace

std::optional<size_t> BitfieldDag::anticone_count_in(uint32_t i, const VertexBitfield& mask,
                                                     std::vector<uint32_t>* members) const {
  if (i >= slots_) return std::nullopt;
  const auto& a = index_.active().words;
  const auto& p = past_[i].words;
  size_t n = std::min({a.size(), p.size(), future_cols_.size(), mask.words.size()});
  size_t c = count_anticone_in(a.data(), p.data(), future_cols_, i, mask.words.data(), n);
  bool self = (i >> 6) < n && mask.get(i) && index_.active().get(i);
  if (self) --c;  // the vertex itself is not in its anticone
  if (members) {
    for (size_t k = 0; k < n; ++k) {
      uint64_t word = a[k] & ~p[k] & ~future_cols_[k][i] & mask.words[k];
      while (word) {
        uint32_t v = uint32_t(k * 64 + size_t(std::countr_zero(word)));
        word &= word - 1;
        if (v != i) members->push_back(v);
      }
    }
  }
  return c;
}

std::optional<std::vector<Hash>> BitfieldDag::past_diff_hashes(const Hash& hash, const Hash& other) const {
  if (index_.live() == 0) return std::nullopt;
  auto a = index_.find(hash);
  auto b = index_.find(other);
  if (!a || !b || *a >= past_.size()) return std::nullopt;
  VertexBitfield copy = past_[*a];
  if (*b < past_.size()) {
    const auto& pb = past_[*b].words;
    size_t n = std::min(pb.size(), copy.words.size());
    for (size_t k = 0; k < n; ++k) copy.words[k] &= ~pb[k];
  }
  copy.clear(*b);
  return hashes_of_bits(index_.hashes(), copy);
}

std::vector<Hash> BitfieldDag::hashes_of_bits(const std::vector<Hash>& hashes, const VertexBitfield& words) {
  std::vector<Hash> out;
  for (size_t k = 0; k < words.words.size(); ++k) {
    uint64_t word = words.words[k];
    while (word) {
      size_t i = k * 64 + size_t(std::countr_zero(word));
      word &= word - 1;
      if (i >= hashes.size()) return out;
      out.push_back(hashes[i]);
    }
  }
  return out;
}

size_t BitfieldDag::cleanup_below_height(uint64_t threshold, std::vector<uint32_t>* freed) {
  // Collected in index order, so the free list (and with it every later index
  // assignment) is the same on every run.
  std::vector<uint32_t> gone;
  const auto& act = index_.active().words;
  for (size_t k = 0; k < act.size(); ++k) {
    uint64_t word = act[k];
    while (word) {
      size_t i = k * 64 + size_t(std::countr_zero(word));
      word &= word - 1;
      if (i < heights_.size() && heights_[i] < threshold) gone.push_back(uint32_t(i));
    }
  }
  if (gone.empty()) return 0;
  VertexBitfield mask = VertexBitfield::zeros(words_for(index_.next()));
  for (uint32_t i : gone) {
    mask.set(i);
    if (i < past_.size()) std::fill(past_[i].words.begin(), past_[i].words.end(), 0);
    if (i < slots_)
      for (auto& col : future_cols_) col[i] = 0;
    if (i < parents_.size()) std::fill(parents_[i].words.begin(), parents_[i].words.end(), 0);
  }
  // Only the mask words that hold a freed bit need a pass; freed indexes come back in
  // runs (they are reused oldest first), so these are few.
  std::vector<size_t> hot;
  for (size_t k = 0; k < mask.words.size(); ++k)
    if (mask.words[k]) hot.push_back(k);
  auto clear_masked = [&](std::vector<VertexBitfield>& sets) {
    for (auto& b : sets)
      for (size_t k : hot)
        if (k < b.words.size()) b.words[k] &= ~mask.words[k];
  };
  clear_masked(past_);
  clear_masked(parents_);
  for (size_t k : hot) {
    if (k >= future_cols_.size()) continue;
    const uint64_t keep = ~mask.words[k];
    for (uint64_t& word : future_cols_[k]) word &= keep;
  }
  for (uint32_t i : gone) index_.remove(index_.hashes()[i]);
  if (freed) *freed = gone;
  return gone.size();
}

uint64_t BitfieldDag::bitset_bytes() const noexcept {
  uint64_t words = uint64_t(future_cols_.size()) * slots_;
  for (const auto& b : past_) words += b.words.size();
  for (const auto& b : parents_) words += b.words.size();
  return words * 8;
}

}  // namespace ormek_deruvarav
