/*
 * Exercises the block tree that voting relies on: inserting blocks, parking those whose parent is
 * unknown, answering ancestry and best-chain queries, and pruning on finality. Each test builds
 * its own tree from a root and feeds it through insert_or_park, whose result tells whether the
 * block is now in the tree. Parked blocks join once their missing ancestor arrives, so the tests
 * insert out of order on purpose.
 */
#include <gtest/gtest.h>

#include "ormek_grandpa/spine_tree.hpp"

namespace ormek_grandpa {
namespace {

// Big-endian, so comparing hashes compares n; the tie-break in BestChain relies on H(1) being
// smaller than H(99).
Hash H(uint32_t n) {
  Hash h{};
  h[0] = uint8_t(n >> 24);
  h[1] = uint8_t(n >> 16);
  h[2] = uint8_t(n >> 8);
  h[3] = uint8_t(n);
  return h;
}
const Hash R = H(1000000), A = H(1), B = H(2), C = H(3), X = H(99);

TEST(SpineTree, InsertAndPark) {
  auto t = SpineTree::with_root(R, 100);
  EXPECT_TRUE(t.insert_or_park(A, R, 101));
  EXPECT_TRUE(t.insert_or_park(A, R, 101));
  EXPECT_FALSE(t.insert_or_park(B, R, 105));  // wrong number: refused, not parked
  EXPECT_EQ(t.parked_count(), 0u);

  auto u = SpineTree::with_root(R, 100);
  EXPECT_FALSE(u.insert_or_park(C, B, 103));
  EXPECT_FALSE(u.insert_or_park(B, A, 102));
  EXPECT_FALSE(u.insert_or_park(B, A, 102));  // parked once
  // C waits for B, which itself waits for A, so the walk ends at A, the first block not held at
  // all.
  EXPECT_EQ(u.missing_root(C), A);
  EXPECT_EQ(u.missing_root(R), std::nullopt);
  // Inserting A releases B and then C, in a chain.
  EXPECT_TRUE(u.insert_or_park(A, R, 101));
  EXPECT_TRUE(u.contains(B));
  EXPECT_TRUE(u.contains(C));
  EXPECT_EQ(u.parked_count(), 0u);
}

TEST(SpineTree, ParkingIsBounded) {
  auto t = SpineTree::with_root(R, 0);
  for (uint32_t i = 0; i < SpineTree::kMaxParked; ++i) ASSERT_FALSE(t.insert_or_park(H(10 + i), H(5000000 + i), 7));
  EXPECT_EQ(t.parked_count(), SpineTree::kMaxParked);
  const Hash orphan = H(4000000);
  EXPECT_FALSE(t.insert_or_park(orphan, H(4000001), 7));
  // With the parking space full the orphan was not kept, so it is itself the missing block, not
  // its parent.
  EXPECT_EQ(t.missing_root(orphan), orphan);
}

TEST(SpineTree, AncestryQuery) {
  auto t = SpineTree::with_root(R, 0);
  t.insert_or_park(A, R, 1);
  t.insert_or_park(B, A, 2);
  t.insert_or_park(C, B, 3);
  t.insert_or_park(X, R, 1);
  // Both ends are left out and the order runs from the descendant down. A direct child gives an
  // empty list, while a block with itself gives no result.
  EXPECT_EQ(*t.ancestry(R, C), (std::vector<Hash>{B, A}));
  EXPECT_EQ(*t.ancestry(R, A), std::vector<Hash>{});
  EXPECT_FALSE(t.ancestry(R, R));
  EXPECT_FALSE(t.ancestry(C, R));
  EXPECT_FALSE(t.ancestry(X, C));
}

TEST(SpineTree, BestChain) {
  auto t = SpineTree::with_root(R, 0);
  t.insert_or_park(A, R, 1);
  t.insert_or_park(X, R, 1);
  EXPECT_EQ(t.best_chain_containing(R)->hash, A);  // equal numbers: smaller hash
  t.insert_or_park(B, X, 2);
  EXPECT_EQ(t.best_chain_containing(R)->hash, B);  // longer fork wins
  EXPECT_EQ(t.best_chain_containing(A)->hash, A);  // a leaf is its own best
  EXPECT_FALSE(t.best_chain_containing(C));
}

TEST(SpineTree, PruneFinalized) {
  auto t = SpineTree::with_root(H(0x70000000), 0);
  Hash prev = H(0x70000000);
  for (uint32_t n = 1; n <= 1005; ++n) {
    ASSERT_TRUE(t.insert_or_park(H(n), prev, n));
    prev = H(n);
  }
  ASSERT_TRUE(t.insert_or_park(H(0x60000000), H(990), 991));   // fork below F
  ASSERT_TRUE(t.insert_or_park(H(0x60000001), H(1000), 1001));  // fork above F
  t.insert_or_park(H(0x50000000), H(0x50000001), 999);          // parked below F
  t.insert_or_park(H(0x50000002), H(0x50000003), 1003);         // parked above F
  auto copy = t;
  t.prune_finalized(H(0x12345), 64);  // not in the tree: no change
  EXPECT_EQ(t.size(), copy.size());
  t.prune_finalized(H(1000), 64);
  // Keeps 64 blocks below the finalised one: 1000 - 64 = 936 becomes the root.
  EXPECT_EQ(t.root()->number, 936u);
  EXPECT_EQ(t.root()->hash, H(936));
  EXPECT_FALSE(t.contains(H(935)));
  // Its number, 991, is above the new root, but it branches off at 990 and so cannot descend from
  // block 1000.
  EXPECT_FALSE(t.contains(H(0x60000000)));
  EXPECT_TRUE(t.contains(H(0x60000001)));
  EXPECT_TRUE(t.contains(H(1005)));
  EXPECT_EQ(t.parked_count(), 1u);
  EXPECT_EQ(t.missing_root(H(0x50000002)), H(0x50000003));
  EXPECT_FALSE(t.ancestry(H(935), H(1000)));
}

}  // namespace
}  // namespace ormek_grandpa
