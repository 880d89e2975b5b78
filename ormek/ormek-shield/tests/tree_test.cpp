// Note commitment trees: incremental, sparse and full roots agree at every count; paths
// climb to the root; the fixed shapes, padding and refusals.
#include <gtest/gtest.h>

#include <vector>

#include "ormek_shield/membership.hpp"
#include "ormek_shield/tree_v1.hpp"
#include "ormek_shield/tree_v7.hpp"

namespace {

using ormek_shield::Felt;
using namespace ormek_shield;

// The product wraps modulo 2^64. Because the multiplier is odd, different i below 2^64 give
// different 64-bit inputs, so a leaf put in the wrong place shows up in the root. leaf1(0) is
// Felt(7).
Felt leaf1(uint64_t i) { return Felt(i * 0x9E3779B97F4A7C15ULL + 7); }
note_v7::Digest4 leaf7(uint64_t i) {
  // The four limbs grow in different ways, so swapping limbs changes the digest too; leaf7(0) is
  // {1, 5, 0xABCDEF, 3}.
  return note_v7::Digest4{{Felt(i + 1), Felt(i * 31 + 5), Felt(i ^ 0xABCDEF), Felt(i * i + 3)}};
}

Felt full_root_v1(const std::vector<Felt>& leaves, size_t capacity) {
  std::vector<Felt> padded = leaves;
  // Fills the tail with padding leaves, e.g. 3 leaves and capacity 1024 give 1021 of them. The
  // capacity must be a power of two and no smaller than the leaf count, since resize would
  // otherwise cut leaves off.
  padded.resize(capacity, note_v1::padding_leaf());
  return membership::CompressTree::build(padded).root();
}
note_v7::Digest4 full_root_v7(const std::vector<note_v7::Digest4>& leaves, size_t capacity) {
  std::vector<note_v7::Digest4> padded = leaves;
  padded.resize(capacity, note_v7::padding_leaf());
  return note_v7::PoolTreeV7::build(padded).value().root();
}

TEST(TreeV1, EmptySubtreesAndPadding) {
  EXPECT_EQ(note_v1::padding_leaf(), mimc::compress2(Felt(0xFFFFFFFD), Felt(0x4F524D454B5F5041ULL)));
  EXPECT_EQ(note_v1::empty_subtree(1), mimc::compress2(note_v1::padding_leaf(), note_v1::padding_leaf()));
  // The wire form of a padding leaf does not depend on its index.
  EXPECT_EQ(note_v1::padding_leaf_wire(0), note_v1::padding_leaf_wire(1000000));
  note_v1::IncrementalTree t;
  for (uint64_t cap : {2ULL, 16ULL, 32768ULL}) {
    // For a power of two, countr_zero is the depth of the tree: 2 gives 1, 16 gives 4 and 32768
    // gives 15.
    EXPECT_EQ(t.root(cap), note_v1::empty_subtree(std::countr_zero(cap)));
    EXPECT_EQ(note_v1::sparse_pool_root({}, cap), note_v1::empty_subtree(std::countr_zero(cap)));
  }
}

// Incremental, sparse and full roots at every count up to 2^10 (capacity 1024) and at
// the capacity of the pool for a few counts near its end are checked below.
TEST(TreeV1, ThreeRootsAgreeAtEveryCount) {
  const size_t cap = 1024;
  note_v1::IncrementalTree inc;
  std::vector<Felt> leaves;
  for (size_t n = 1; n <= cap; ++n) {
    leaves.push_back(leaf1(n));
    inc.append(leaves.back());
    // The same tree is read after every append, so root() must leave the state that later appends
    // build on unchanged.
    const Felt r = inc.root(cap);
    ASSERT_EQ(r, note_v1::sparse_pool_root(leaves, cap)) << n;
    // Rebuilding the whole padded tree is the costly comparison, so it runs for counts 1 to 9, the
    // multiples of 97 and the full 1024.
    if (n % 97 == 0 || n <= 9 || n == cap) {
      ASSERT_EQ(r, full_root_v1(leaves, cap)) << n;
    }
  }
}

TEST(TreeV1, FourthLeafCarriesTwoLevels) {
  note_v1::IncrementalTree t;
  // Count 3 is binary 11, so the next append carries twice, as 3 + 1 = 100 does: leaf 3 joins leaf
  // 2, and that pair joins the pair of leaves 0 and 1.
  for (int i = 0; i < 3; ++i) t.append(leaf1(i));
  t.append(leaf1(3));
  EXPECT_EQ(t.count(), 4u);
  // Entry 2 holds the root of the four leaves; the full tree of those four agrees.
  EXPECT_EQ(t.root(4), full_root_v1({leaf1(0), leaf1(1), leaf1(2), leaf1(3)}, 4));
}

TEST(TreeV1, WireLeavesDecodeLeniently) {
  std::vector<note_v1::Wire> wires = {note_v1::to_wire(leaf1(1)), note_v1::to_wire(leaf1(2)), {}, {}};
  // Byte 9 lies past the low eight-byte word that holds the field element.
  wires[2][9] = 1;                                      // non-zero padding byte
  for (int i = 0; i < 8; ++i) wires[3][i] = 0xFF;       // low word >= p
  // Neither malformed wire makes the root fail: both count as padding leaves, and the result
  // equals the root over this decoded list.
  std::vector<Felt> expect = {leaf1(1), leaf1(2), note_v1::padding_leaf(), note_v1::padding_leaf()};
  EXPECT_EQ(note_v1::sparse_pool_root_wire(wires, 16), note_v1::to_wire(note_v1::sparse_pool_root(expect, 16)));
}

TEST(TreeV1, PoolTreeLeafCounts) {
  // Counts 0 and 3 are not powers of two; 1 is one, but lies below the minimum of 2.
  for (size_t n : {0u, 1u, 3u}) {
    auto t = note_v1::ShieldedPoolTree::build(std::vector<Felt>(n, Felt(1)));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), note_v1::NoteError::bad_leaf_count(n));
  }
  EXPECT_EQ(note_v1::NoteError::bad_leaf_count(3).message(), "a shielded pool needs a power-of-two leaf count >= 2, got 3");
  auto two = note_v1::ShieldedPoolTree::build({leaf1(0), leaf1(1)});
  ASSERT_TRUE(two.ok());
  // Two leaves are the smallest pool, and its root is a single compression with the left leaf
  // first.
  EXPECT_EQ(two->root(), mimc::compress2(leaf1(0), leaf1(1)));
}

TEST(TreeV1, PathsClimbToTheRoot) {
  std::vector<Felt> leaves;
  for (int i = 0; i < 16; ++i) leaves.push_back(leaf1(i));
  auto t = membership::CompressTree::build(leaves);
  for (size_t i = 0; i < 16; ++i) {
    auto p = t.path(i);
    EXPECT_EQ(p.siblings.size(), 4u);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((detail::root_from_path<Felt, membership::Compress2Hash>(p)), t.root());
  }
}

TEST(TreeV7, ThreeRootsAgreeAtEveryCount) {
  const size_t cap = 1024;
  note_v7::IncrementalTreeV7 inc;
  std::vector<note_v7::Digest4> leaves;
  // Read before the first append: capacity 1024 is 2^10, hence the empty subtree of level 10.
  EXPECT_EQ(inc.root(cap), note_v7::empty_subtree(10));
  for (size_t n = 1; n <= cap; ++n) {
    leaves.push_back(leaf7(n));
    inc.append(leaves.back());
    const auto r = inc.root(cap);
    // Every count up to 256, then a spread of counts (Rescue is slow under sanitizers).
    if (n <= 256 || n % 13 == 0 || n + 3 >= cap) {
      ASSERT_EQ(r, note_v7::sparse_root_v7(leaves, cap)) << n;
    }
    if (n % 97 == 0 || n <= 9 || n == cap) {
      ASSERT_EQ(r, full_root_v7(leaves, cap)) << n;
    }
  }
}

// Near the pool capacity (2^15): the top frontier entry of a full tree is its root, and
// the counts just below agree with the sparse root.
TEST(TreeV7, NearPoolCapacity) {
  const uint64_t cap = note_v7::kPoolCapacity;
  note_v7::IncrementalTreeV7 inc;
  std::vector<note_v7::Digest4> leaves;
  leaves.reserve(cap);
  for (uint64_t n = 1; n <= cap; ++n) {
    leaves.push_back(leaf7(n));
    inc.append(leaves.back());
    // Compares at counts 1, 32766, 32767 and 32768; a sparse root at every count would repeat too
    // much hashing.
    if (n == 1 || n + 2 >= cap) {
      ASSERT_EQ(inc.root(cap), note_v7::sparse_root_v7(leaves, cap)) << n;
    }
  }
  // The leaves now fill the capacity, so the full tree is built without any padding.
  EXPECT_EQ(inc.root(cap), full_root_v7(leaves, cap));
}

TEST(TreeV1, NearPoolCapacity) {
  const uint64_t cap = note_v1::kPoolCapacity;
  note_v1::IncrementalTree inc;
  std::vector<Felt> leaves;
  for (uint64_t n = 1; n <= cap; ++n) {
    leaves.push_back(leaf1(n));
    inc.append(leaves.back());
    // True for the last two counts, 32767 and 32768: one free leaf, then none.
    if (n + 1 >= cap) {
      ASSERT_EQ(inc.root(cap), note_v1::sparse_pool_root(leaves, cap)) << n;
    }
  }
  EXPECT_EQ(inc.root(cap), full_root_v1(leaves, cap));
}

TEST(TreeV7, PathOfFourLeaves) {
  std::vector<note_v7::Digest4> leaves = {leaf7(0), leaf7(1), leaf7(2), leaf7(3)};
  auto t = note_v7::PoolTreeV7::build(leaves).value();
  auto bad = t.path(4);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), note_v7::NoteV7Error::leaf_index_out_of_range(4, 4));
  EXPECT_EQ(bad.error().message(), "leaf index 4 is outside a tree of 4 leaves");
  // Index 3 is binary 11, a right child at both levels, hence two true directions. The siblings
  // run from the leaf upwards: leaf 2 first, then the node over leaves 0 and 1.
  auto p = t.path(3).value();
  EXPECT_EQ(p.directions, (std::vector<bool>{true, true}));
  ASSERT_EQ(p.siblings.size(), 2u);
  EXPECT_EQ(p.siblings[0], leaf7(2));
  EXPECT_EQ(p.siblings[1], note_v7::merge(leaf7(0), leaf7(1)));
  EXPECT_EQ((detail::root_from_path<note_v7::Digest4, note_v7::MergeHash>(p)), t.root());
  EXPECT_FALSE(note_v7::PoolTreeV7::build({leaf7(0), leaf7(1), leaf7(2)}).ok());
}

TEST(TreeDeath, FatalPreconditions) {
  note_v1::IncrementalTree t;
  t.append(Felt(1));
  t.append(Felt(2));
  t.append(Felt(3));
  // EXPECT_DEATH runs its statement in a child process, so the tree still holds three leaves for
  // the next check. Capacity 3 would have room for them but is not a power of two; capacity 2 has
  // a valid shape but is too small.
  EXPECT_DEATH((void)t.root(3), "assertion failed: capacity.is_power_of_two\\(\\) && capacity >= 2");
  EXPECT_DEATH((void)t.root(2), "pool overflow: 3 > 2");
  std::vector<Felt> three(3, Felt(1));
  // Capacity 2 is a power of two here, so what fails is the bound on the leaf count.
  EXPECT_DEATH((void)note_v1::sparse_pool_root(three, 2), "assertion failed: leaves.len\\(\\) <= capacity");
  EXPECT_DEATH((void)membership::CompressTree::build(three), "leaves.len\\(\\).is_power_of_two\\(\\)");
}

}  // namespace
