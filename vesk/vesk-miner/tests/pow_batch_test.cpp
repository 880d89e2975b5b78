// The lane-A batch forms (scalar, AVX2, AVX-512) and the nonce scan against words made
// with the reference `b3sum` tool (Debian's b3sum 1.2.0) and against each other.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "vesk_blake3/blake3.hpp"
#include "vesk_miner/pow.hpp"

namespace {

using vesk_core::Bytes;
namespace pow = vesk_miner::pow;

Bytes header_of(size_t n) {
  Bytes h(n);
  for (size_t i = 0; i < n; ++i) h[i] = uint8_t((i * 7 + 3) % 256);
  return h;
}

// `b3sum --length 8` over header_of(len) | (base + i) LE, read little-endian, i = 0..15.
struct BatchVector {
  size_t len;
  uint64_t base;
  std::array<uint64_t, 16> words;
};
const BatchVector kBatches[] = {
    // The wrap: 2^64 - 3, -2, -1, 0, 1, 2, ...
    {32, 0xfffffffffffffffdull,
     {0xd2e967bc9fa4340dull, 0xdbfbb36d826c577bull, 0xa76e3b0ec3eb3c1aull, 0x4f217cd7e6c02034ull,
      0xb383ac971a6d6750ull, 0xb961afec6992b479ull, 0x17279f338fa59f87ull, 0x46c3b4bf4a8a4cd7ull,
      0x7a9dcbc7dce743a9ull, 0xd8f2f75c8c88d877ull, 0x12126367427cd663ull, 0x4419fea97bc0ab7cull,
      0x0bc9f0bc94f4bb66ull, 0x2d012782f7eae294ull, 0x91847027b18634c0ull, 0x02ead9c71621eab7ull}},
    // A nonce that straddles three message words.
    {13, 0x0123456789abcdefull,
     {0xecde257ba7c7296bull, 0x1dfb00ad42f466a5ull, 0x34a87da720eb7a10ull, 0x866fbcfa56acf72cull,
      0xd29a2a6c6435b3efull, 0x7ca63c76cbab56b1ull, 0x8d5a0367ead10f72ull, 0x1bd9c38675237e75ull,
      0x5fa906cc130fbde0ull, 0x0735eb5f516793a3ull, 0xfe3bcb24825400f5ull, 0x0d5b0fde44ff17b4ull,
      0x6306eba351e10f07ull, 0x89ea80b60f084f17ull, 0xff40d22f8f99a55cull, 0x1c5c4a69baeca389ull}},
    // The longest header the block holds, wrapping after lane 7.
    {56, 0xfffffffffffffff8ull,
     {0xc2153a947b4cd1e4ull, 0x0dd65c93a13cfedfull, 0x0b353bfb156fadbfull, 0x2a38dd7763d295e5ull,
      0x11e8062831f5335eull, 0x26d3429df9e952afull, 0xa809bc4606c89167ull, 0x9feb98215482de34ull,
      0xe113d24ad9ad7f60ull, 0xe3393097e105da65ull, 0xd086d93dc1d19c00ull, 0xc433478fa589d623ull,
      0x3e4fc9c9e24944c2ull, 0x31617a83e83a1800ull, 0xa70101134a4a8c9cull, 0x01361649f2d2d07full}},
};

TEST(LaneABatch, EveryFormGivesTheReferenceWords) {
  for (const auto& v : kBatches) {
    const Bytes h = header_of(v.len);
    for (unsigned half = 0; half < 2; ++half) {
      const uint64_t base = v.base + 8 * half;
      std::array<uint64_t, 8> want;
      std::copy_n(v.words.begin() + 8 * half, 8, want.begin());
      EXPECT_EQ(pow::blake4_words_x8(h, base), want) << "len " << v.len;
      EXPECT_EQ(pow::blake4_words_x8_scalar(h, base), want) << "len " << v.len;
      if (pow::has_avx2()) {
        EXPECT_EQ(pow::blake4_words_x8_avx2(h, base), want) << "len " << v.len;
      }
      for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(pow::lane_a_word(h, base + i), want[i]);
    }
    if (pow::has_avx512()) {
        EXPECT_EQ(pow::blake4_words_x16_avx512(h, v.base), v.words) << "len " << v.len;
      }
  }
}

TEST(LaneABatch, FormsAgreeOnRandomHeadersOfEveryLength) {
  std::mt19937_64 rng(20261227);
  for (size_t len = 0; len <= 70; ++len) {
    Bytes h(len);
    for (auto& b : h) b = uint8_t(rng());
    const uint64_t base = rng();
    const auto scalar = pow::blake4_words_x8_scalar(h, base);
    for (unsigned i = 0; i < 8; ++i) ASSERT_EQ(scalar[i], pow::lane_a_word(h, base + i)) << len;
    if (pow::has_avx2()) {
        EXPECT_EQ(pow::blake4_words_x8_avx2(h, base), scalar) << len;
      }
    if (pow::has_avx512()) {
      const auto wide = pow::blake4_words_x16_avx512(h, base);
      for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(wide[i], pow::lane_a_word(h, base + i)) << len;
    }
  }
}

TEST(LaneABatch, Compress8IsTheBlake3CompressionOfOneRootBlock) {
  std::mt19937_64 rng(7);
  for (size_t len = 0; len <= 64; ++len) {
    uint8_t block[64] = {};
    for (size_t i = 0; i < len; ++i) block[i] = uint8_t(rng());
    std::array<uint32_t, 16> full;
    vesk_blake3::compress(vesk_blake3::IV, block, uint8_t(len), 0,
                          vesk_blake3::CHUNK_START | vesk_blake3::CHUNK_END | vesk_blake3::ROOT, full);
    const auto out = pow::compress8(vesk_core::ByteSpan(block, len));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], full[i]) << "len " << len << " word " << i;
  }
  // A header and nonce laid out by hand: the lane-A word is output words 0 and 1.
  Bytes b = header_of(32);
  for (int i = 0; i < 8; ++i) b.push_back(0xff);
  const auto out = pow::compress8(b);
  EXPECT_EQ(uint64_t(out[0]) | uint64_t(out[1]) << 32, 0xa76e3b0ec3eb3c1aull);
}

TEST(LaneAScan, FindsTheLowestMeetingNonceInEveryForm) {
  const Bytes h = header_of(32);
  struct Case {
    uint64_t start, count;
  } cases[] = {{0, 1000}, {0xfffffffffffffffdull, 37}, {12345, 16}, {99, 7}, {5, 1}};
  for (const auto& c : cases) {
    // The range's smallest word, and the first nonce holding it.
    uint64_t min_word = UINT64_MAX, at = 0;
    for (uint64_t i = 0; i < c.count; ++i) {
      const uint64_t w = pow::lane_a_word(h, c.start + i);
      if (w < min_word) min_word = w, at = c.start + i;
    }
    for (pow::Form f : {pow::Form::scalar, pow::Form::avx2, pow::Form::avx512}) {
      const auto found = pow::scan(h, c.start, c.count, min_word, f);
      ASSERT_TRUE(found.has_value()) << pow::form_name(f) << " start " << c.start;
      EXPECT_EQ(*found, (pow::Find{at, min_word})) << pow::form_name(f);
      if (min_word > 0) {
        EXPECT_FALSE(pow::scan(h, c.start, c.count, min_word - 1, f).has_value()) << pow::form_name(f);
      }
      // Every word meets the largest target: the first nonce wins.
      EXPECT_EQ(pow::scan(h, c.start, c.count, UINT64_MAX, f)->nonce, c.start);
      EXPECT_FALSE(pow::scan(h, c.start, 0, UINT64_MAX, f).has_value());
    }
  }
}

}  // namespace
