// libFuzzer target for the court Merkle tree against a small reference written from the
// tree's definition (recursive, on copies): for 0 to 40 leaves drawn from the input, every
// proof of `prove` equals the reference's and verifies, `root` equals the reference root,
// and a proof read from the input verifies exactly when the reference's fold of it does.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include <vesk_blake3/blake3.hpp>

#include "ormek_court/merkle.hpp"

using namespace ormek_court;

namespace {

Hash32 h2(const Hash32& a, const Hash32& b) {
  uint8_t buf[64];
  std::copy(a.begin(), a.end(), buf);
  std::copy(b.begin(), b.end(), buf + 32);
  return vesk_blake3::hash(vesk_core::ByteSpan(buf, 64));
}

std::vector<Hash32> up(std::vector<Hash32> level) {
  if (level.size() % 2) level.push_back(level.back());
  std::vector<Hash32> next;
  for (size_t i = 0; i < level.size(); i += 2) next.push_back(h2(level[i], level[i + 1]));
  return next;
}

Hash32 ref_root(std::vector<Hash32> level) {
  if (level.empty()) return Hash32{};
  while (level.size() > 1) level = up(level);
  return level[0];
}

std::optional<MerkleProof> ref_prove(std::vector<Hash32> level, size_t index) {
  if (index >= level.size()) return std::nullopt;
  MerkleProof p{static_cast<uint32_t>(index), static_cast<uint32_t>(level.size()), {}};
  size_t pos = index;
  while (level.size() > 1) {
    if (level.size() % 2) level.push_back(level.back());
    p.siblings.push_back(level[pos ^ 1]);
    level = up(level);
    pos /= 2;
  }
  return p;
}

bool ref_verify(const Hash32& leaf, const MerkleProof& p, const Hash32& root) {
  if (p.index >= p.total) return false;
  size_t depth = 0;
  while ((uint64_t{1} << depth) < p.total) ++depth;
  if (p.siblings.size() != depth) return false;
  Hash32 acc = leaf;
  uint64_t pos = p.index;
  for (const auto& s : p.siblings) {
    acc = pos % 2 == 0 ? h2(acc, s) : h2(s, acc);
    pos /= 2;
  }
  return acc == root;
}

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  const size_t n = r.byte() % 41;
  std::vector<Hash32> leaves(n);
  for (auto& l : leaves) {
    l.fill(r.byte());
    l[0] = r.byte();
  }
  const Hash32 root = merkle::root(leaves);
  if (root != ref_root(leaves)) std::abort();
  const auto all = merkle::prove_all(leaves);
  if (all.size() != n) std::abort();
  for (size_t i = 0; i <= n; ++i) {
    const auto p = merkle::prove(leaves, i);
    if (p != ref_prove(leaves, i)) std::abort();
    if (p && (!merkle::verify(leaves[i], *p, root) || all[i] != *p)) std::abort();
  }
  // A proof from the input: a genuine one edited, or one made up.
  MerkleProof q;
  const uint8_t mode = r.byte();
  if (n && (mode & 1)) q = *ref_prove(leaves, r.byte() % n);
  if (mode & 2) q.index = r.byte() % 48;
  if (mode & 4) q.total = r.byte() % 48;
  if (mode & 8) q.siblings.push_back(n ? leaves[r.byte() % n] : Hash32{});
  if ((mode & 16) && !q.siblings.empty()) q.siblings.erase(q.siblings.begin() + r.byte() % q.siblings.size());
  if ((mode & 32) && q.siblings.size() > 1) std::swap(q.siblings.front(), q.siblings.back());
  Hash32 leaf = n ? leaves[r.byte() % n] : Hash32{};
  if (mode & 64) leaf[r.byte() % 32] ^= 1;
  if (merkle::verify(leaf, q, root) != ref_verify(leaf, q, root)) std::abort();
  return 0;
}
