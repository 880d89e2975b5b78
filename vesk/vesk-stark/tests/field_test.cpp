/*
 * Tests the arithmetic under the prover and verifier against slower independent references:
 * 128-bit integers for the base field, direct polynomial evaluation for the transforms, and
 * tampered proofs for the Merkle tree. Random inputs come from generators with fixed seeds, so a
 * failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <random>

#include "vesk_stark/field.hpp"
#include "vesk_stark/merkle.hpp"
#include "vesk_stark/ntt.hpp"

namespace vesk_stark {
namespace {

using u128 = unsigned __int128;
constexpr uint64_t P = kModulus;

TEST(Field, ArithmeticMatchesWideIntegers) {
  std::mt19937_64 rng(1);
  // Values near 0, 2^32 and the modulus are where carries and borrows occur in reduction. The last
  // entry is P - 1 written in hex.
  const uint64_t edge[] = {0, 1, 2, P - 1, P - 2, 0xFFFFFFFFULL, 0x100000000ULL, P >> 1, 0xFFFFFFFF00000000ULL};
  std::vector<uint64_t> vals(std::begin(edge), std::end(edge));
  for (int i = 0; i < 200; ++i) vals.push_back(rng() % P);
  for (uint64_t a : vals)
    for (uint64_t b : vals) {
      const Felt x = Felt::from_canonical(a), y = Felt::from_canonical(b);
      ASSERT_EQ((x + y).value(), uint64_t((u128(a) + b) % P));
      // P is added before the subtraction so the unsigned reference cannot wrap: a = 0, b = 1
      // gives P - 1.
      ASSERT_EQ((x - y).value(), uint64_t((u128(a) + P - b) % P));
      ASSERT_EQ((x * y).value(), uint64_t((u128(a) * b) % P));
    }
  EXPECT_EQ(Felt(~0ULL).value(), 0xFFFFFFFEULL);  // 2^64 - 1 reduces to 2^32 - 2
  EXPECT_EQ(Felt(P).value(), 0u);
  // Zero has no inverse, so it is skipped.
  for (uint64_t a : vals)
    if (a) {
      ASSERT_EQ((Felt::from_canonical(a) * Felt::from_canonical(a).inverse()).value(), 1u);
    }
}

TEST(Field, ExtensionsAreFieldsOverIrreduciblePolynomials) {
  // 7 is neither a square nor a cube, so u^2 - 7 and u^3 - 7 are irreducible.
  EXPECT_EQ(Felt(7).pow((P - 1) / 2).value(), P - 1);
  // By Euler's criterion, a power other than 1 here means 7 has no cube root in the field; the
  // line above does the same for square roots with -1.
  EXPECT_NE(Felt(7).pow((P - 1) / 3).value(), 1u);
  std::mt19937_64 rng(2);
  for (int i = 0; i < 50; ++i) {
    // rng() may return values at or above P, which the Felt constructor reduces. Braced
    // initialisers are evaluated left to right, so the draw order is fixed.
    Ext2 a{Felt(rng()), Felt(rng())}, b{Felt(rng()), Felt(rng())};
    Ext3 c{Felt(rng()), Felt(rng()), Felt(rng())}, d{Felt(rng()), Felt(rng()), Felt(rng())};
    EXPECT_EQ(a * a.inverse(), Ext2::one());
    EXPECT_EQ(c * c.inverse(), Ext3::one());
    EXPECT_EQ(a * b, b * a);
    EXPECT_EQ((c * d) * c, c * (d * c));
    EXPECT_EQ(pow7(a), a.pow(7));
    EXPECT_EQ(pow7(c), c.pow(7));
  }
  // u^2 = 7 and u^3 = 7.
  EXPECT_EQ((Ext2{Felt(), Felt::one()}).square(), Ext2::from_base(Felt(7)));
  EXPECT_EQ((Ext3{Felt(), Felt::one(), Felt()}).pow(3), Ext3::from_base(Felt(7)));
  // No element is zero, but two have a zero coordinate, so an inverse that relied on one
  // particular coordinate being nonzero would fail.
  std::vector<Ext2> xs = {Ext2{Felt(3), Felt(4)}, Ext2{Felt(5), Felt()}, Ext2{Felt(), Felt(9)}};
  auto ys = xs;
  batch_inverse<Ext2>(ys);
  for (size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(xs[i] * ys[i], Ext2::one());
}

TEST(Field, RootsOfUnityHaveExactOrder) {
  for (unsigned k : {1u, 3u, 8u, 32u}) {
    const Felt w = root_of_unity(k);
    // An order that divides 2^k but not 2^(k-1) is exactly 2^k. The largest case, 32, is the limit
    // for this field, as P - 1 = 2^32 * (2^32 - 1).
    EXPECT_EQ(w.pow(uint64_t(1) << k).value(), 1u);
    EXPECT_NE(w.pow(uint64_t(1) << (k - 1)).value(), 1u);
  }
}

TEST(Ntt, MatchesNaiveEvaluationAndRoundTrips) {
  std::mt19937_64 rng(3);
  for (size_t n : {1u, 2u, 8u, 64u}) {
    std::vector<Ext2> coeffs(n);
    for (auto& c : coeffs) c = Ext2{Felt(rng()), Felt(rng())};
    auto ev = coeffs;
    ntt<Ext2>(ev);
    const Felt w = root_of_unity(std::countr_zero(n));
    // Also pins the output order: entry i is the value at w^i, with no bit-reversed order left
    // over. For n = 1 the polynomial is a constant.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(ev[i], (eval_poly<Ext2, Ext2>(coeffs, Ext2::from_base(w.pow(i)))));
    intt<Ext2>(ev);
    EXPECT_EQ(ev, coeffs);
    auto cos = coset_evaluate<Ext2>(coeffs, Felt(7), 4);
    const Felt wl = root_of_unity(std::countr_zero(4 * n));
    // A step of 3 shares no factor with the power-of-two length, so the samples do not stay on one
    // smaller subgroup.
    for (size_t i = 0; i < cos.size(); i += 3)
      ASSERT_EQ(cos[i], (eval_poly<Ext2, Ext2>(coeffs, Ext2::from_base(Felt(7) * wl.pow(i)))));
    coset_interpolate<Ext2>(cos, Felt(7));
    // Interpolating 4n points of a polynomial with n coefficients must leave the upper 3n at zero.
    // For n = 2, entries 2 to 7 are zero.
    for (size_t i = 0; i < cos.size(); ++i) ASSERT_EQ(cos[i], i < n ? coeffs[i] : Ext2::zero());
  }
}

TEST(Merkle, BatchProofsAuthenticateExactlyTheirLeaves) {
  std::vector<Digest> leaves(32);
  for (size_t i = 0; i < leaves.size(); ++i) {
    // i * 77 + 1 differs for every i, so no two leaves share a digest and a mixed-up index cannot
    // pass unnoticed.
    Felt v(i * 77 + 1);
    leaves[i] = hash_row(&v, 1);
  }
  MerkleTree t(leaves);
  // Covers both edges, a sibling pair, a scattered set and the full set of leaves.
  const std::vector<std::vector<size_t>> sets = {{0}, {31}, {0, 1}, {3, 4, 5, 17, 30}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}};
  for (const auto& s : sets) {
    auto proof = t.prove_batch(s);
    std::vector<Digest> lh;
    for (size_t i : s) lh.push_back(leaves[i]);
    EXPECT_TRUE(MerkleTree::verify_batch(t.root(), 32, s, lh, proof));
    auto bad = lh;
    bad[0][0] ^= 1;
    EXPECT_FALSE(MerkleTree::verify_batch(t.root(), 32, s, bad, proof));
    // Flipping, duplicating or dropping a node needs at least one node in the proof.
    if (!proof.empty()) {
      auto p2 = proof;
      p2.back()[5] ^= 0x80;
      EXPECT_FALSE(MerkleTree::verify_batch(t.root(), 32, s, lh, p2));
      p2 = proof;
      p2.push_back(proof[0]);  // an extra node is refused
      EXPECT_FALSE(MerkleTree::verify_batch(t.root(), 32, s, lh, p2));
      p2 = proof;
      p2.pop_back();
      EXPECT_FALSE(MerkleTree::verify_batch(t.root(), 32, s, lh, p2));
    }
  }
  // Unsorted or out-of-range indices are refused.
  EXPECT_FALSE(MerkleTree::verify_batch(t.root(), 32, std::vector<size_t>{4, 3}, std::vector<Digest>{leaves[4], leaves[3]}, t.prove_batch(std::vector<size_t>{3, 4})));
  // Index 32 is one past the last leaf of a tree with 32 leaves.
  EXPECT_FALSE(MerkleTree::verify_batch(t.root(), 32, std::vector<size_t>{32}, std::vector<Digest>{leaves[0]}, {}));
}

}  // namespace
}  // namespace vesk_stark
