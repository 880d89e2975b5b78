// A block tree for tests: blocks named by a byte, each with a parent; best chain = the
// highest leaf above a base (ties: smaller hash).
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "vesk_grandpa/types.hpp"

namespace vesk_grandpa::test {

// Written high byte first, so comparing bytes from the front orders hashes like their numbers:
// H(5) comes before H(0x800006). The fixed last byte keeps H(0) distinct from an all-zero Hash.
inline Hash H(uint32_t n) {
  Hash h{};
  h[0] = uint8_t(n >> 24);
  h[1] = uint8_t(n >> 16);
  h[2] = uint8_t(n >> 8);
  h[3] = uint8_t(n);
  h[31] = 0xAA;
  return h;
}
inline VoterId Id(uint8_t n) {
  VoterId v{};
  v[0] = n;
  return v;
}

class TestChain : public Chain {
 public:
  // Genesis names itself as parent; has_parent = false is what stops a walk there.
  explicit TestChain(Hash genesis = H(0)) { blocks_[genesis] = {genesis, 0, false}; }
  void add(const Hash& h, const Hash& parent) {
    // The parent must already be present, or at() throws.
    blocks_[h] = {parent, blocks_.at(parent).number + 1, true};
  }
  // Adds a linear chain of `len` blocks on `parent`, named first, first+1, ...
  Hash extend(const Hash& parent, uint32_t first, uint32_t len) {
    Hash p = parent;
    for (uint32_t i = 0; i < len; ++i) {
      add(H(first + i), p);
      p = H(first + i);
    }
    return p;
  }
  uint64_t number(const Hash& h) const { return blocks_.at(h).number; }
  Block block(const Hash& h) const { return {h, number(h)}; }
  bool has(const Hash& h) const { return blocks_.count(h) != 0; }

  // Lists the blocks strictly between the two, newest first: base 3 and block 6 give {5, 4}, a
  // direct child an empty list. Unrelated or equal blocks give nullopt.
  std::optional<std::vector<Hash>> ancestry(const Hash& base, const Hash& block) const override {
    if (!has(base) || !has(block) || base == block) return std::nullopt;
    std::vector<Hash> out;
    Hash cur = block;
    for (;;) {
      const auto& e = blocks_.at(cur);
      if (!e.has_parent) return std::nullopt;
      if (e.parent == base) return out;
      // At or below base's height without having met it, the walk is on another branch.
      if (number(e.parent) <= number(base)) return std::nullopt;
      out.push_back(e.parent);
      cur = e.parent;
    }
  }
  std::optional<Block> best_chain_containing(const Hash& base) const override {
    if (!has(base)) return std::nullopt;
    Block best = block(base);
    for (auto& [h, e] : blocks_) {
      if (e.number < best.number) continue;
      // ancestry() rejects equal blocks, so base is let through separately.
      if (h != base && !ancestry(base, h)) continue;
      if (e.number > best.number || (e.number == best.number && h < best.hash)) best = {h, e.number};
    }
    return best;
  }

 private:
  struct Entry {
    Hash parent;
    uint64_t number;
    bool has_parent;
  };
  std::map<Hash, Entry> blocks_;
};

// Two votes alike but for the block, given different salts, make an equivocation.
inline SignedMessage vote(Kind k, const Block& b, uint8_t voter, uint8_t salt = 0) {
  SignedMessage m;
  m.message = {k, b.hash, b.number};
  m.id = Id(voter);
  m.signature[0] = salt;
  return m;
}

}  // namespace vesk_grandpa::test
