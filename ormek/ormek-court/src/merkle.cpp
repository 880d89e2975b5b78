/*
 * Builds and checks inclusion proofs for a binary hash tree in which an odd last node is paired
 * with itself. prove and prove_all walk the levels from the leaves upward, collecting the sibling
 * at each one, and verify replays that walk from a leaf to the root. All of them combine nodes
 * through `node`, so the root being checked must follow the same pairing.
 */
#include "ormek_court/merkle.hpp"

#include <bit>
#include <cstring>

#include <ormek_state/roots.hpp>
#include <vesk_blake3/blake3.hpp>

#include "ormek_court/court_json.hpp"

namespace ormek_court {

void write_json(CourtJson& w, const MerkleProof& proof) {
  w.begin_object().key("index").num(proof.index).key("total").num(proof.total);
  w.key("siblings").bytes32_list(proof.siblings).end_object();
}

namespace merkle {

namespace {

// An exclusive limit: index and total are stored in 32 bits, so 2^32 leaves would no longer fit.
constexpr uint64_t kMaxLeaves = uint64_t{1} << 32;

// Depth of a tree of `total` leaves: the smallest d with 2^d >= total.
uint32_t depth_of(uint64_t total) noexcept {
  // Five leaves give bit_width(4) = 3, matching the levels 5, 3, 2, 1; four give bit_width(3) = 2.
  return total <= 1 ? 0u : static_cast<uint32_t>(std::bit_width(total - 1));
}

// The next level up, the odd last node paired with itself.
void fold_level(std::vector<Hash32>& level) {
  const size_t n = level.size();
  const size_t up = (n + 1) / 2;
  for (size_t i = 0; i < up; ++i) {
    const Hash32& l = level[2 * i];
    const Hash32& r = 2 * i + 1 < n ? level[2 * i + 1] : level[2 * i];
    // Folding in place works because slot i is never ahead of the pair 2i, 2i + 1 still to be
    // read.
    level[i] = node(l, r);
  }
  level.resize(up);
}

}  // namespace

// Order matters: swapping a and b hashes different bytes, which is why verify tracks left and
// right.
Hash32 node(const Hash32& a, const Hash32& b) noexcept {
  uint8_t buf[64];
  std::memcpy(buf, a.data(), 32);
  std::memcpy(buf + 32, b.data(), 32);
  return vesk_blake3::hash(vesk_core::ByteSpan(buf, sizeof buf));
}

Hash32 root(std::span<const Hash32> leaves) { return ormek_state::event_log_merkle_root(leaves); }

std::optional<MerkleProof> prove(std::span<const Hash32> leaves, uint64_t index) {
  if (index >= leaves.size() || leaves.size() >= kMaxLeaves) return std::nullopt;
  MerkleProof proof;
  proof.index = static_cast<uint32_t>(index);
  proof.total = static_cast<uint32_t>(leaves.size());
  proof.siblings.reserve(depth_of(leaves.size()));
  std::vector<Hash32> level(leaves.begin(), leaves.end());
  uint64_t p = index;
  while (level.size() > 1) {
    // Flipping the lowest bit gives the neighbour. For index 2 of 3 that is 3, past the end, so
    // the node is its own sibling; one level up, position 1 takes node 0.
    const uint64_t s = p ^ 1;
    proof.siblings.push_back(s < level.size() ? level[s] : level[p]);
    fold_level(level);
    p >>= 1;
  }
  return proof;
}

// Folds each level once for all leaves instead of once per proof. Both an empty and an oversized
// input give an empty result.
std::vector<MerkleProof> prove_all(std::span<const Hash32> leaves) {
  std::vector<MerkleProof> proofs;
  if (leaves.empty() || leaves.size() >= kMaxLeaves) return proofs;
  const uint32_t total = static_cast<uint32_t>(leaves.size());
  const uint32_t depth = depth_of(total);
  proofs.resize(total);
  for (uint32_t i = 0; i < total; ++i) {
    proofs[i].index = i;
    proofs[i].total = total;
    proofs[i].siblings.reserve(depth);
  }
  std::vector<Hash32> level(leaves.begin(), leaves.end());
  for (uint32_t d = 0; level.size() > 1; ++d) {
    for (uint32_t i = 0; i < total; ++i) {
      const uint64_t p = uint64_t{i} >> d;
      const uint64_t s = p ^ 1;
      proofs[i].siblings.push_back(s < level.size() ? level[s] : level[p]);
    }
    fold_level(level);
  }
  return proofs;
}

bool verify(const Hash32& leaf, const MerkleProof& proof, const Hash32& root) noexcept {
  if (proof.index >= proof.total) return false;
  // Fixes the path length by the total, so a shortened or padded sibling list fails before any
  // hashing.
  if (proof.siblings.size() != depth_of(proof.total)) return false;
  Hash32 acc = leaf;
  uint32_t p = proof.index;
  for (const Hash32& s : proof.siblings) {
    // An even position is a left child, an odd one a right child.
    acc = (p & 1) == 0 ? node(acc, s) : node(s, acc);
    p >>= 1;
  }
  return acc == root;
}

}  // namespace merkle
}  // namespace ormek_court
