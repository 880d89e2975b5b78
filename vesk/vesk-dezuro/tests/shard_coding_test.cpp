#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "test_util.hpp"
#include "vesk_dezuro/dezuro.hpp"

namespace vesk_dezuro::dezuro {
namespace {

using test::artifact;
using test::kKeyMaterial;
using test::text;

const Hash32 kProducer = test::h("producer");

ShardSet make(size_t len, uint32_t shard_size = 4096) {
  return shard_file(artifact(len), shard_size, text(kKeyMaterial), kProducer);
}

Bytes decipher(const FileBlock& b, const Shard& s) {
  Bytes plain = s.bytes;
  keystream_xor(vesk_blake3::hash(text(kKeyMaterial)), b.nonce, s.index, plain);
  return plain;
}

vesk_core::Result<Bytes, DezuroError> rebuild(const ShardSet& set, const std::vector<Shard>& shards) {
  return reassemble(set.block, shards, text(kKeyMaterial));
}

struct Layout {
  size_t len;
  uint32_t shard_size;
  uint32_t k;
  uint32_t shard_size_out;
};

class ShardLayout : public ::testing::TestWithParam<Layout> {};

// The set's shape, its padding and parity before enciphering, and its round trip.
TEST_P(ShardLayout, ShapePaddingParityAndRoundTrip) {
  const Layout c = GetParam();
  const Bytes data = artifact(c.len);
  const ShardSet set = shard_file(data, c.shard_size, text(kKeyMaterial), kProducer);
  const FileBlock& b = set.block;
  EXPECT_EQ(b.version, 1);
  EXPECT_EQ(b.k, c.k);
  EXPECT_EQ(b.n, c.k + 1);
  EXPECT_EQ(b.len, c.len);
  EXPECT_EQ(b.shard_size, c.shard_size_out);
  EXPECT_EQ(b.producer, kProducer);
  EXPECT_EQ(b.content_root, vesk_blake3::hash(data));
  ASSERT_EQ(set.shards.size(), size_t(c.k) + 1);

  Bytes padded = data;
  padded.resize(size_t(c.k) * c.shard_size_out, 0);
  Bytes parity(c.shard_size_out, 0);
  std::vector<Hash32> cids;
  for (uint32_t j = 0; j <= c.k; ++j) {
    const Shard& s = set.shards[j];
    EXPECT_EQ(s.index, j);
    EXPECT_EQ(s.is_parity, j == c.k);
    EXPECT_EQ(s.bytes.size(), c.shard_size_out);
    EXPECT_EQ(s.cid, vesk_blake3::hash(s.bytes));
    cids.push_back(s.cid);
    const Bytes plain = decipher(b, s);
    if (j < c.k) {
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), padded.begin() + size_t(j) * c.shard_size_out)) << j;
      for (size_t t = 0; t < plain.size(); ++t) parity[t] ^= plain[t];
    } else {
      EXPECT_EQ(plain, parity);
    }
  }
  EXPECT_EQ(b.shard_merkle_root, shard_merkle_root(cids));

  auto back = rebuild(set, set.shards);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShardLayout,
                         ::testing::Values(Layout{1, 4096, 1, 4096}, Layout{4096, 4096, 1, 4096},
                                           Layout{4097, 4096, 2, 4096}, Layout{65536, 4096, 16, 4096},
                                           Layout{0, 4096, 1, 4096}, Layout{3, 0, 3, 1},
                                           Layout{0, 0, 1, 1}, Layout{10, 3, 4, 3}));

TEST(ShardCoding, OneByteSetHasEqualPlainShardsButDistinctCids) {
  const ShardSet set = make(1);
  const Bytes d = decipher(set.block, set.shards[0]);
  EXPECT_EQ(d, decipher(set.block, set.shards[1]));
  EXPECT_EQ(d[0], artifact(1)[0]);
  EXPECT_TRUE(std::all_of(d.begin() + 1, d.end(), [](uint8_t v) { return v == 0; }));
  EXPECT_NE(set.shards[0].cid, set.shards[1].cid);
}

TEST(ShardCoding, EmptyArtifactReassemblesToNothing) {
  const ShardSet set = make(0);
  const Bytes d = decipher(set.block, set.shards[0]);
  EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](uint8_t v) { return v == 0; }));
  for (const auto& shards : {set.shards, std::vector<Shard>{set.shards[1]}}) {
    auto back = rebuild(set, shards);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->empty());
  }
}

// Every subset of a k = 3 set: one missing shard of any kind is rebuilt, two are not.
TEST(ShardCoding, RecoveryMatrix) {
  const ShardSet set = make(3 * 4096 - 100);
  const Bytes data = artifact(3 * 4096 - 100);
  const uint32_t n = set.block.n;
  for (uint32_t mask = 0; mask < (1u << n); ++mask) {
    std::vector<Shard> given;
    for (uint32_t j = 0; j < n; ++j)
      if (mask & (1u << j)) given.push_back(set.shards[j]);
    const uint32_t data_missing = set.block.k - uint32_t(std::count_if(given.begin(), given.end(),
                                                                       [](const Shard& s) { return !s.is_parity; }));
    const bool parity = (mask >> set.block.k) & 1;
    auto back = rebuild(set, given);
    if (data_missing == 0 || (data_missing == 1 && parity)) {
      ASSERT_TRUE(back.ok()) << mask;
      EXPECT_EQ(*back, data) << mask;
    } else {
      ASSERT_FALSE(back.ok()) << mask;
      EXPECT_EQ(back.error(), DezuroError::InsufficientShards) << mask;
    }
  }
}

TEST(ShardCoding, SingleDataShardRebuiltFromParityAlone) {
  const ShardSet set = make(1000);
  auto back = rebuild(set, {set.shards[1]});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, artifact(1000));
}

TEST(ShardCoding, OtherKeyMaterialIsAContentMismatch) {
  const ShardSet set = make(5000);
  auto back = reassemble(set.block, set.shards, text("another key"));
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error(), DezuroError::ContentMismatch);
  EXPECT_EQ(error_text(back.error()), "ContentMismatch");
  EXPECT_EQ(error_text(DezuroError::InsufficientShards), "InsufficientShards");
}

TEST(ShardCoding, LaterShardOfAnIndexCountsAndHighIndexIsParity) {
  const ShardSet set = make(9000);  // k = 3
  const ShardSet other = shard_file(artifact(9000), 4096, text("another key"), kProducer);
  // An earlier wrong shard of index 1 is replaced by the right one after it.
  std::vector<Shard> given = {set.shards[0], other.shards[1], set.shards[1], set.shards[2]};
  EXPECT_TRUE(rebuild(set, given).ok());
  // The other way round the wrong one counts.
  given = {set.shards[0], set.shards[1], other.shards[1], set.shards[2]};
  EXPECT_EQ(rebuild(set, given).error(), DezuroError::ContentMismatch);

  // The parity shard's flag is not consulted: cleared, it still rebuilds shard 0. An index
  // above k is a parity too (deciphered under its own index, so the bytes no longer match).
  Shard parity = set.shards[3];
  parity.is_parity = false;
  given = {set.shards[1], set.shards[2], parity};
  EXPECT_TRUE(rebuild(set, given).ok());
  Shard high = set.shards[3];
  high.index = 77;
  given = {set.shards[1], set.shards[2], high};
  EXPECT_EQ(rebuild(set, given).error(), DezuroError::ContentMismatch);
  // A data shard whose flag says parity still fills its slot.
  Shard flagged = set.shards[0];
  flagged.is_parity = true;
  given = {flagged, set.shards[1], set.shards[2]};
  EXPECT_TRUE(rebuild(set, given).ok());
}

TEST(ShardCoding, ShuffledOrderGivesTheSameBytes) {
  const ShardSet set = make(65536);
  std::vector<Shard> given = set.shards;
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(given.begin(), given.end(), rng);
    auto back = rebuild(set, given);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, artifact(65536));
    // With one shard dropped too.
    std::vector<Shard> fewer(given.begin() + 1, given.end());
    EXPECT_TRUE(rebuild(set, fewer).ok());
  }
}

// A shard whose bytes no longer hash to its cid is left out, so parity rebuilds it; two such
// shards cannot be rebuilt; an earlier intact copy of the same index still counts.
TEST(ShardCoding, CorruptedShardIsRebuiltFromParity) {
  const ShardSet set = make(9000);
  std::vector<Shard> given = set.shards;
  given[1].bytes[17] ^= 0x40;
  auto back = rebuild(set, given);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, artifact(9000));

  given[2].bytes.pop_back();  // truncated
  EXPECT_EQ(rebuild(set, given).error(), DezuroError::InsufficientShards);

  given = {set.shards[0], set.shards[1], set.shards[2]};
  Shard bad = set.shards[1];
  bad.bytes[0] ^= 1;
  given.push_back(bad);
  EXPECT_TRUE(rebuild(set, given).ok());

  // A tampered shard whose cid was recomputed passes the check and surfaces at the end.
  bad.cid = vesk_blake3::hash(bad.bytes);
  given = {set.shards[0], bad, set.shards[2], set.shards[3]};
  EXPECT_EQ(rebuild(set, given).error(), DezuroError::ContentMismatch);
}

// A damaged block cannot make reassembly reserve memory by its numbers.
TEST(ShardCoding, HostileBlockNumbersReserveNothing) {
  const ShardSet set = make(5000);
  FileBlock b = set.block;
  b.k = 0xFFFFFFFF;
  EXPECT_EQ(reassemble(b, set.shards, text(kKeyMaterial)).error(), DezuroError::InsufficientShards);
  b = set.block;
  b.len = UINT64_MAX;  // the concatenation is shorter: returned whole, then hashed
  EXPECT_EQ(reassemble(b, set.shards, text(kKeyMaterial)).error(), DezuroError::ContentMismatch);
  b = set.block;
  b.k = 0;  // no data slots: the empty result against the root
  EXPECT_EQ(reassemble(b, set.shards, text(kKeyMaterial)).error(), DezuroError::ContentMismatch);
  EXPECT_EQ(reassemble(set.block, {}, text(kKeyMaterial)).error(), DezuroError::InsufficientShards);
}

// Shards of unequal lengths: the rebuilt slot takes the parity's length and folds in each
// other slot over the common prefix; a concatenation shorter than len is returned whole.
TEST(ShardCoding, UnequalShardLengthsRebuildOverTheCommonPrefix) {
  const Hash32 key = vesk_blake3::hash(text(kKeyMaterial));
  const Bytes d0 = {1, 2, 3, 4, 5}, parity = {0x10, 0x20, 0x30};
  const Bytes want = {1, 2, 3, 4, 5, 0x11, 0x22, 0x33};
  FileBlock b;
  b.k = 2;
  b.len = 100;
  b.nonce = test::h("nonce");
  b.content_root = vesk_blake3::hash(want);
  auto enc = [&](Bytes v, uint32_t index) {
    keystream_xor(key, b.nonce, index, v);
    Shard s;
    s.index = index;
    s.cid = vesk_blake3::hash(v);
    s.bytes = std::move(v);
    return s;
  };
  const std::vector<Shard> shards = {enc(d0, 0), enc(parity, 2)};
  auto back = reassemble(b, shards, text(kKeyMaterial));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, want);
}

TEST(Keystream, IsItsOwnInverseAndDependsOnIndex) {
  const Hash32 key = test::h("k"), nonce = test::h("n");
  const Bytes plain = artifact(5000);
  Bytes a = plain, b = plain;
  keystream_xor(key, nonce, 0, a);
  keystream_xor(key, nonce, 1, b);
  EXPECT_NE(a, plain);
  EXPECT_NE(a, b);
  keystream_xor(key, nonce, 0, a);
  EXPECT_EQ(a, plain);
  Bytes none;
  keystream_xor(key, nonce, 0, none);
  EXPECT_TRUE(none.empty());
}

TEST(MerkleRoot, SmallCounts) {
  const Hash32 c0 = test::h("0"), c1 = test::h("1"), c2 = test::h("2");
  auto pair = [](const Hash32& l, const Hash32& r) {
    uint8_t buf[64];
    std::copy(l.begin(), l.end(), buf);
    std::copy(r.begin(), r.end(), buf + 32);
    return vesk_blake3::hash(vesk_core::ByteSpan(buf, 64));
  };
  EXPECT_EQ(shard_merkle_root({}), Hash32{});
  const Hash32 one[] = {c0};
  EXPECT_EQ(shard_merkle_root(one), c0);
  const Hash32 two[] = {c0, c1};
  EXPECT_EQ(shard_merkle_root(two), pair(c0, c1));
  const Hash32 three[] = {c0, c1, c2};
  EXPECT_EQ(shard_merkle_root(three), pair(pair(c0, c1), pair(c2, c2)));
}

}  // namespace
}  // namespace vesk_dezuro::dezuro
