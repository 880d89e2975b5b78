// BlockView: the braid's view of a block header, the six facts the braid works with.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vesk_core/bytes.hpp"

namespace ormek_header {
struct OrmekBlockHeaderV0;
}

namespace ormek_deruvarav {

// A 32-byte block id or producer identity. Wherever an order is needed, hashes compare
// as unsigned byte strings, first byte most significant (std::array's operator<).
using Hash = vesk_core::Hash32;

struct BlockView {
  Hash hash{};                       // the header's canonical hash
  Hash parent{};                     // spine parent (the header's parent_hash)
  std::vector<Hash> merge_parents;   // header order, duplicates kept
  uint64_t height = 0;
  Hash producer{};
  uint64_t difficulty = 0;

  // The view of a header: its canonical hash and five copied fields. Validates nothing;
  // the braid's rules apply at insert.
  static BlockView from(const ormek_header::OrmekBlockHeaderV0& header);

  bool operator==(const BlockView&) const = default;
};

// Hash functor for maps keyed by 32-byte hashes. Keyed with a per-process random
// seed so that peers cannot pick hashes that collide in our tables; nothing in the
// braid depends on the iteration order of such a map.
struct HashKey {
  // Deliberately not noexcept: libstdc++ then stores each node's hash code, so lookups
  // and rehashing never recompute it.
  size_t operator()(const Hash& h) const;
};
// Equality of two hashes as four 64-bit words.
struct HashEq {
  bool operator()(const Hash& a, const Hash& b) const noexcept {
    uint64_t x[4], y[4];
    std::memcpy(x, a.data(), 32);
    std::memcpy(y, b.data(), 32);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
  }
};
template <class V>
using HashMap = std::unordered_map<Hash, V, HashKey, HashEq>;
using HashSet = std::unordered_set<Hash, HashKey, HashEq>;

}  // namespace ormek_deruvarav
