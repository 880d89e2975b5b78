// BitfieldDag: the braid's reachability index. Every accepted block is a vertex with a
// small integer index; each vertex keeps its past (ancestors), future (descendants) and
// direct parents as dense bitsets over those indexes, so anticones and mergesets are
// word-wise expressions. Indexes of pruned blocks are reused (oldest freed first), so
// the bitsets stay as wide as the live window, not the whole chain.
//
// Which index a block gets is internal: lists of hashes come out in ascending index
// order and their users sort or count them. Not thread-safe; owned by one braid.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "ormek_deruvarav/view.hpp"

namespace ormek_deruvarav {

// A bitset over vertex indexes: bit i is bit (i mod 64) of word (i div 64). Bits
// beyond the words count as clear; operations between two bitsets run over the
// shorter one.
struct VertexBitfield {
  std::vector<uint64_t> words;
  size_t bits = 0;  // always 64 * words.size()

  static VertexBitfield zeros(size_t nwords) { return {std::vector<uint64_t>(nwords, 0), nwords * 64}; }
  bool get(size_t i) const noexcept {
    size_t w = i >> 6;
    return w < words.size() && ((words[w] >> (i & 63)) & 1);
  }
  // Precondition: i < bits.
  void set(size_t i) noexcept { words[i >> 6] |= uint64_t(1) << (i & 63); }
  void clear(size_t i) noexcept {
    size_t w = i >> 6;
    if (w < words.size()) words[w] &= ~(uint64_t(1) << (i & 63));
  }
  void widen(size_t nwords) {
    if (words.size() < nwords) { words.resize(nwords, 0); bits = nwords * 64; }
  }
  size_t count() const noexcept;
  // Anticone kernel: active AND NOT past AND NOT future over the shortest of the three,
  // with bit `index` cleared.
  static VertexBitfield anticone(const VertexBitfield& past, const VertexBitfield& future, uint32_t index,
                                 const VertexBitfield& active);
  bool operator==(const VertexBitfield&) const = default;
};

class VertexIndexMap {
 public:
  // The hash's index, registering it first (reusing the oldest freed index) when new.
  uint32_t get_or_insert(const Hash& hash);
  // Unregisters the hash and frees its index; an unknown hash is ignored.
  void remove(const Hash& hash);
  // ceil(next / 64) words with the bit of every live index set.
  VertexBitfield active_bitfield() const;
  std::optional<uint32_t> find(const Hash& hash) const {
    auto it = index_of_.find(hash);
    if (it == index_of_.end()) return std::nullopt;
    return it->second;
  }
  uint32_t next() const noexcept { return next_; }
  size_t live() const noexcept { return index_of_.size(); }
  const std::vector<Hash>& hashes() const noexcept { return hashes_; }
  const std::deque<uint32_t>& free_list() const noexcept { return free_; }
  const HashMap<uint32_t>& index_of() const noexcept { return index_of_; }
  // The live set, kept up to date (the same bits active_bitfield() builds, possibly
  // with more trailing zero words).
  const VertexBitfield& active() const noexcept { return active_; }

 private:
  std::vector<Hash> hashes_;
  std::deque<uint32_t> free_;
  HashMap<uint32_t> index_of_;
  uint32_t next_ = 0;
  VertexBitfield active_;
};

class BitfieldDag {
 public:
  // Registers a block with its parents (unregistered ones are skipped) and height;
  // returns its index. Re-adding a registered hash rebuilds its past and height.
  uint32_t add_vertex(const Hash& hash, std::span<const Hash> parents, uint64_t height);
  // The block's anticone among the live vertices; nullopt when unregistered.
  std::optional<VertexBitfield> anticone(const Hash& hash) const;
  // Hashes in the past of `hash` that are neither in the past of `other` nor `other`
  // itself, in ascending index order; nullopt when either hash is unregistered.
  std::optional<std::vector<Hash>> past_diff_hashes(const Hash& hash, const Hash& other) const;
  // For every set bit of `words` below hashes.size(), in ascending order, that hash.
  static std::vector<Hash> hashes_of_bits(const std::vector<Hash>& hashes, const VertexBitfield& words);
  // Removes every live vertex whose height is below `threshold`; returns how many.
  // `freed`, when given, receives the freed indexes in the order they were freed.
  size_t cleanup_below_height(uint64_t threshold, std::vector<uint32_t>* freed = nullptr);

  // Number of blocks in the anticone of vertex `index` whose bit is set in `mask`,
  // without building the anticone; nullopt when the anticone cannot be formed. With
  // `members`, also appends their indexes in ascending order.
  std::optional<size_t> anticone_count_in(uint32_t index, const VertexBitfield& mask,
                                          std::vector<uint32_t>* members = nullptr) const;

  const VertexIndexMap& index() const noexcept { return index_; }
  const std::vector<VertexBitfield>& past() const noexcept { return past_; }
  // The future (descendants) of vertex i; nullopt when i has no slot.
  std::optional<VertexBitfield> future(uint32_t i) const;
  const std::vector<VertexBitfield>& parents() const noexcept { return parents_; }
  const std::vector<uint64_t>& heights() const noexcept { return heights_; }
  size_t capacity() const noexcept { return capacity_; }
  // Bytes (8 per word) held by every past, future and parents bitset.
  uint64_t bitset_bytes() const noexcept;

 private:
  VertexIndexMap index_;
  std::vector<VertexBitfield> past_;
  // Futures are kept word-major: future_cols_[k][a] is word k of vertex a's future.
  // Adding a vertex sets its bit in the future of every ancestor, and in this layout
  // those writes all land in one contiguous array instead of one per ancestor.
  std::vector<std::vector<uint64_t>> future_cols_;
  size_t slots_ = 0;  // vertex slots every past, future and parents array has
  std::vector<VertexBitfield> parents_;
  std::vector<uint64_t> heights_;
  size_t capacity_ = 0;
};

}  // namespace ormek_deruvarav
