/*
 * Checks root building, proving and verifying against each other, against digests fixed in advance
 * and against ormek_state::event_log_merkle_root. The usual path is leaves to merkle::root, then
 * merkle::prove for an index, then merkle::verify with the leaf, the proof and that root. A proof
 * lists its siblings from the leaf level upwards, and the bits of its index say on which side each
 * one is hashed. The refusal tests start from a proof that verifies and then damage it.
 */
#include "ormek_court/merkle.hpp"

#include <gtest/gtest.h>

#include <random>

#include <ormek_state/roots.hpp>
#include <vesk_core/hex.hpp>

#include "ormek_court/court_json.hpp"

namespace ormek_court {
namespace {

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// Leaves 1..n with every byte equal to the leaf's number.
std::vector<Hash32> leaves(size_t n) {
  // The number is cut to one byte, so the leaves are distinct and non-zero up to n = 255; a 256th
  // leaf would be all zeros.
  std::vector<Hash32> v;
  for (size_t i = 0; i < n; ++i) v.push_back(filled(static_cast<uint8_t>(i + 1)));
  return v;
}

std::string hex(const Hash32& h) { return vesk_core::hex_encode(h); }

// No leaves give the zero hash, and there is nothing to prove. One leaf is its own root without
// hashing, so its proof has no siblings, and an added one must be refused even when it equals the
// leaf.
TEST(Merkle, EmptyAndSingle) {
  EXPECT_EQ(merkle::root({}), Hash32{});
  EXPECT_FALSE(merkle::prove({}, 0).has_value());
  const auto one = leaves(1);
  EXPECT_EQ(merkle::root(one), one[0]);
  auto p = merkle::prove(one, 0);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (MerkleProof{0, 1, {}}));
  EXPECT_TRUE(merkle::verify(one[0], *p, one[0]));
  p->siblings.push_back(one[0]);
  EXPECT_FALSE(merkle::verify(one[0], *p, one[0]));
}

// Roots by b3sum over the concatenated children, by a separate script.
TEST(Merkle, ThreeAndFiveLeavesKnownAnswers) {
  const auto three = leaves(3);
  const Hash32 hab = merkle::node(three[0], three[1]);
  EXPECT_EQ(hex(hab), "8d67bc7836d128b108be2c965538f37bbcee3e7503e35e58fbb0446432e05206");
  EXPECT_EQ(merkle::root(three), merkle::node(hab, merkle::node(three[2], three[2])));
  EXPECT_EQ(hex(merkle::root(three)), "8f1e05321b379bd83eb719907756cfcaf2bd619e80a322dd90eff16942270b5c");
  const auto pc = merkle::prove(three, 2);
  ASSERT_TRUE(pc.has_value());
  // Leaf 2 has no neighbour, so its first sibling is itself. One level up it stands at position 1,
  // so hab is hashed on its left.
  EXPECT_EQ(*pc, (MerkleProof{2, 3, {three[2], hab}}));

  // Five leaves shrink as 5, 3, 2, 1, so a proof has three siblings. The last node is doubled on
  // two levels: index 4 gets its own leaf, then the node over that leaf twice, then the node over
  // the first four.
  const auto five = leaves(5);
  EXPECT_EQ(hex(merkle::root(five)), "927d3f9fe5a4358169dd440c03a208f22e6b26c90f30239e138676ef169bc081");
  const Hash32 r5 = merkle::root(five);
  for (uint32_t i = 0; i < 5; ++i) {
    auto p = merkle::prove(five, i);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->siblings.size(), 3u);
    EXPECT_TRUE(merkle::verify(five[i], *p, r5));
  }
  EXPECT_FALSE(merkle::prove(five, 5).has_value());
}

TEST(Merkle, MalformedProofsFail) {
  const auto five = leaves(5);
  const Hash32 r = merkle::root(five);
  const MerkleProof good = *merkle::prove(five, 2);
  struct Case {
    const char* what;
    MerkleProof p;
  };
  std::vector<Case> cases;
  {
    MerkleProof p = good;
    p.siblings.pop_back();
    cases.push_back({"two siblings for total 5", p});
  }
  {
    MerkleProof p = good;
    p.siblings.push_back(r);
    cases.push_back({"four siblings for total 5", p});
  }
  {
    MerkleProof p = good;
    p.index = 5;
    cases.push_back({"index equal to total", p});
  }
  {
    MerkleProof p = good;
    p.index = 9;
    p.total = 5;
    cases.push_back({"index beyond total", p});
  }
  {
    MerkleProof p = good;
    std::swap(p.siblings[0], p.siblings[1]);
    cases.push_back({"siblings swapped", p});
  }
  {
    MerkleProof p = good;
    // 3 is still below the total and the length still fits, so this case must fail through the
    // hashing: leaf 4 goes before leaf 3 instead of after it.
    p.index = 3;
    cases.push_back({"index flipped even to odd", p});
  }
  {
    MerkleProof p = good;
    p.total = 0;
    p.index = 0;
    p.siblings.clear();
    cases.push_back({"total 0", p});
  }
  for (const Case& c : cases) EXPECT_FALSE(merkle::verify(five[2], c.p, r)) << c.what;
  // The untouched proof still passes, which shows that the refusals above come from the edits.
  EXPECT_TRUE(merkle::verify(five[2], good, r));
}

TEST(Merkle, RootIsTheChainsEventLogRootAndProofsAgree) {
  // The seed is fixed and the standard defines this generator's output, so a failing size fails
  // again on the next run.
  std::mt19937_64 rng(7);
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 31u, 64u, 100u, 257u}) {
    std::vector<Hash32> v(n);
    for (auto& h : v)
      for (auto& b : h) b = static_cast<uint8_t>(rng());
    const Hash32 r = merkle::root(v);
    EXPECT_EQ(r, ormek_state::event_log_merkle_root(v)) << n;
    const auto all = merkle::prove_all(v);
    // Stops the test on a wrong count, since all[i] below could read past the end.
    ASSERT_EQ(all.size(), n);
    for (size_t i = 0; i < n; ++i) {
      const auto p = merkle::prove(v, i);
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(*p, all[i]) << n << " " << i;
      EXPECT_TRUE(merkle::verify(v[i], *p, r)) << n << " " << i;
    }
  }
}

// The tree alone cannot tell a duplicated last leaf from a real one: index 5 of a claimed
// total 6 folds to the root of five leaves. Callers that know a block's event count must
// require proof.total to equal it (the packet check does).
TEST(Merkle, PhantomIndexNeedsTheCallersTotal) {
  const auto five = leaves(5);
  const Hash32 r = merkle::root(five);
  // Index 4 goes left, left, right and index 5 goes right, left, right. They differ at the leaf
  // level, where the sibling equals the leaf, so both orders hash alike. With total 5, index 5 is
  // out of range, and that alone refuses it.
  MerkleProof phantom = *merkle::prove(five, 4);
  phantom.index = 5;
  phantom.total = 6;
  EXPECT_TRUE(merkle::verify(five[4], phantom, r));
  phantom.total = 5;
  EXPECT_FALSE(merkle::verify(five[4], phantom, r));
}

// Every single-bit change of a valid proof, its leaf or its root is refused.
TEST(Merkle, EveryBitFlipIsRefused) {
  const auto seven = leaves(7);
  const Hash32 r = merkle::root(seven);
  for (uint32_t i = 0; i < 7; ++i) {
    const MerkleProof good = *merkle::prove(seven, i);
    ASSERT_TRUE(merkle::verify(seven[i], good, r));
    for (size_t s = 0; s < good.siblings.size(); ++s)
      for (int bit = 0; bit < 256; ++bit) {
        MerkleProof p = good;
        // Bit 13, for example, is byte 1 with mask 0x20.
        p.siblings[s][bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(merkle::verify(seven[i], p, r)) << i << " " << s << " " << bit;
      }
    for (int bit = 0; bit < 256; ++bit) {
      Hash32 leaf = seven[i], root = r;
      leaf[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      root[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(merkle::verify(leaf, good, r));
      EXPECT_FALSE(merkle::verify(seven[i], good, root));
    }
    for (int bit = 0; bit < 32; ++bit) {
      MerkleProof p = good;
      // A flip either moves the index past the total or swaps a left and a right step. For index
      // 6, bit 0 gives 7, which must fall to the range check: that leaf is its own sibling, so the
      // hashes would still agree.
      p.index ^= 1u << bit;
      EXPECT_FALSE(merkle::verify(seven[i], p, r)) << i << " index bit " << bit;
    }
  }
}

TEST(Merkle, ProofJsonForm) {
  const auto three = leaves(3);
  CourtJson w;
  write_json(w, *merkle::prove(three, 2));
  // Both strings open here without their closing bracket, which the expected text below adds.
  // Hashes are written as arrays of decimal bytes, so leaf 3 is thirty-two 3s.
  std::string c = "[", ab = "[";
  const Hash32 hab = merkle::node(three[0], three[1]);
  for (int i = 0; i < 32; ++i) {
    c += (i ? ",3" : "3");
    ab += (i ? "," : "") + std::to_string(hab[i]);
  }
  EXPECT_EQ(w.text(), "{\"index\":2,\"total\":3,\"siblings\":[" + c + "]," + ab + "]]}");
  CourtJson one;
  write_json(one, MerkleProof{0, 1, {}});
  EXPECT_EQ(one.text(), "{\"index\":0,\"total\":1,\"siblings\":[]}");
}

}  // namespace
}  // namespace ormek_court
