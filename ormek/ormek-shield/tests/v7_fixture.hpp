// Small v7 witnesses for the circuit and wallet tests: notes of one spend key placed at
// chosen positions of an otherwise empty pool, with their paths and the pool root.
#pragma once

#include <map>
#include <vector>

#include "ormek_shield/spend_full_v7.hpp"
#include "ormek_shield/tree_v7.hpp"
#include "ormek_shield/v7_params.hpp"

namespace v7test {

using namespace ormek_shield;

inline Digest4 dg(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  return Digest4{{Felt(a), Felt(b), Felt(c), Felt(d)}};
}

// A pool of 2^15 leaves holding `leaves` (position -> leaf) and padding elsewhere.
class Pool {
 public:
  explicit Pool(std::map<uint64_t, Digest4> leaves) : leaves_(std::move(leaves)) {}
  Digest4 node(size_t level, uint64_t index) const {
    if (level == 0) {
      auto it = leaves_.find(index);
      return it == leaves_.end() ? note_v7::padding_leaf() : it->second;
    }
    // Subtrees without any placed leaf are the empty-subtree roots.
    const uint64_t lo = index << level, hi = (index + 1) << level;
    auto it = leaves_.lower_bound(lo);
    if (it == leaves_.end() || it->first >= hi) return note_v7::empty_subtree(level);
    return note_v7::merge(node(level - 1, 2 * index), node(level - 1, 2 * index + 1));
  }
  Digest4 root() const { return node(15, 0); }
  MerklePathV7 path(uint64_t position) const {
    MerklePathV7 p;
    p.leaf = node(0, position);
    for (size_t l = 0; l < 15; ++l) {
      const uint64_t idx = position >> l;
      p.siblings.push_back(node(l, idx ^ 1));
      p.directions.push_back((idx & 1) != 0);
    }
    return p;
  }

 private:
  std::map<uint64_t, Digest4> leaves_;
};

inline NoteV7 note(uint64_t value, uint64_t salt, std::array<uint64_t, 4> key = {11, 12, 13, 14}) {
  return NoteV7::create(value, {salt, salt + 1, salt + 2, salt + 3}, key).value();
}

inline OutputNoteV7 out(uint64_t value, uint64_t salt) {
  return OutputNoteV7{dg(salt, salt * 3 + 1, 7, 9), dg(100 + salt, 5, 6, salt), Felt(value)};
}

inline std::array<uint8_t, 32> seed_of(uint8_t b) {
  std::array<uint8_t, 32> s{};
  s.fill(b);
  return s;
}

}  // namespace v7test
