// The court's binary Merkle tree over 32-byte digests: the chain's event-log tree exactly
// (node = BLAKE3(left || right), odd level's last node doubled, leaves not hashed again),
// so a record's proof checks against a block header's event-log root. Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <vesk_core/bytes.hpp>

namespace ormek_court {

using vesk_core::Hash32;

// Inclusion proof of one leaf: its position, the number of leaves and the sibling on each
// level, leaf level first.
struct MerkleProof {
  uint32_t index = 0;
  uint32_t total = 0;
  std::vector<Hash32> siblings;

  friend bool operator==(const MerkleProof&, const MerkleProof&) = default;
};

class CourtJson;

// {"index":..,"total":..,"siblings":[[32 numbers],..]}: the form records carry.
void write_json(CourtJson& w, const MerkleProof& proof);

namespace merkle {

// BLAKE3 of the 64 bytes a || b.
Hash32 node(const Hash32& a, const Hash32& b) noexcept;

// 32 zero bytes for no leaves, the leaf itself for one. The same function as the chain's
// event-log root (it is that function).
Hash32 root(std::span<const Hash32> leaves);

// The proof of leaves[index], or nothing when index >= leaves.size() (or the tree has
// 2^32 leaves or more).
std::optional<MerkleProof> prove(std::span<const Hash32> leaves, uint64_t index);

// All proofs of one tree, built from a single pass over its levels; proofs[i] equals
// prove(leaves, i). Empty for no leaves or 2^32 leaves or more.
std::vector<MerkleProof> prove_all(std::span<const Hash32> leaves);

// True when leaf with proof folds up to root exactly: index < total, and the sibling count
// is the tree's depth (0 for one leaf, ceil(log2 total) otherwise). Never fails otherwise.
bool verify(const Hash32& leaf, const MerkleProof& proof, const Hash32& root) noexcept;

}  // namespace merkle
}  // namespace ormek_court
