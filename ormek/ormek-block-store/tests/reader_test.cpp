/*
 * Exercises the read side of the store: marker and index lookups, the forward hash walk, row
 * decoding, recent listings and search. Odd or damaged values are put straight into the database
 * through the fixture, past the store's own write paths, and then read through store.reader(). The
 * walk is held against the point read as its reference, and listings and searches run over
 * generated chains.
 */
#include <gtest/gtest.h>

#include "support.hpp"

using namespace ormek_block_store;
using bs_test::StoreFixture;


TEST(BlockReaderTest, BestHeightAndHashAtHeight) {
  StoreFixture f;
  EXPECT_EQ(f.store.reader().best_height(), 0u);
  // Seven non-zero bytes are too short to hold a height and read as 0, not as a partial number.
  ASSERT_TRUE(f.db().put(ByteSpan(kBestKey.data(), 2), Bytes(7, 1)).ok());
  EXPECT_EQ(f.store.reader().best_height(), 0u);
  Bytes forty(40, 0);
  // Byte 7 is the lowest of the big-endian height, so this reads as 9; the 32 bytes after it do
  // not affect it.
  forty[7] = 9;
  ASSERT_TRUE(f.db().put(ByteSpan(kBestKey.data(), 2), forty).ok());
  EXPECT_EQ(f.store.reader().best_height(), 9u);
  f.index(3, "any length at all");
  EXPECT_EQ(f.store.reader().hash_at_height(3), "any length at all");
  auto k = height_key(4);
  const uint8_t bad[] = {0xFF, 0xFE};
  ASSERT_TRUE(f.db().put(ByteSpan(k.data(), 9), ByteSpan(bad, 2)).ok());
  EXPECT_FALSE(f.store.reader().hash_at_height(4));
}

// The walk answers every height as the point read does: gaps, a value that is not UTF-8,
// skipped heights, heights past the index, and a height indexed after the walk began.
TEST(BlockReaderTest, HashWalkAnswersAsPointReads) {
  StoreFixture f;
  for (uint64_t h : {2, 3, 5, 6, 9, 40}) f.index(h, "hash-" + std::to_string(h));
  f.index(7, "");
  const auto k = height_key(8);
  // 0xC3 opens a two-byte sequence and 0x28 cannot continue it, so this is not UTF-8.
  const uint8_t bad[] = {0xC3, 0x28};
  ASSERT_TRUE(f.db().put(ByteSpan(k.data(), 9), ByteSpan(bad, 2)).ok());
  // Other key families on both sides of the index.
  const uint8_t low[] = {0x00, 0x7A};
  ASSERT_TRUE(f.db().put(ByteSpan(low, 2), as_bytes("row")).ok());
  ASSERT_TRUE(f.db().put(ByteSpan(kBestKey.data(), 2), Bytes(40, 0)).ok());
  const BlockReader reader = f.store.reader();
  for (uint64_t first : {0, 1, 2, 4, 41}) {
    auto walk = reader.hashes_from(first);
    // Steps over the height after each multiple of 3: from 0 it asks 0, 2, 3, 5, 6, 8, 9, so the
    // walk must pass the entry at 7 without handing it out for 8.
    for (uint64_t h = first; h <= 45; h += (h % 3 == 0 ? 2 : 1)) {
      if (h == 30 && first == 1) f.index(30, "late");  // after the walk's start
      EXPECT_EQ(walk.at(h), reader.hash_at_height(h)) << first << " " << h;
    }
  }
  auto walk = reader.hashes_from(10);
  f.index(12, "after");
  EXPECT_EQ(walk.at(12), "after");
  EXPECT_EQ(walk.at(40), "hash-40");
  EXPECT_FALSE(walk.at(41));
}

TEST(BlockReaderTest, RowsFromStoredBlocksAndJson) {
  StoreFixture f;
  auto h = bs_test::full_header(0);
  h.producer[0] = 0xAB;
  h.producer[1] = 0xCD;
  h.producer[2] = 0xEF;
  ASSERT_TRUE(f.store.put_block(h).value());
  const std::string hash = block_hash_text(h);
  auto row = f.store.reader().row_for_hash(77, hash);
  ASSERT_TRUE(row);
  // The block's own height 0 wins over the hint of 77.
  EXPECT_EQ(*row, (BlockRow{hash, "abcdef", hash, 0, 3, true}));

  // A hash_hex that no longer matches (upper case): listed, not verified.
  std::string upper = hash;
  for (auto& c : upper) c = char(std::toupper(c));
  auto bytes = encode_stored_block({h, upper, 0}).value();
  ASSERT_TRUE(f.db().put(as_bytes("U"), bytes).ok());
  EXPECT_FALSE(f.store.reader().row_for_hash(std::nullopt, "U")->verified);

  struct Case {
    std::string json;
    std::optional<uint64_t> hint;
    std::optional<BlockRow> want;
  };
  // The height is "h" if it is a non-negative integer, else the hint, else 0: "5" with hint 9
  // gives 9, and -5 without a hint gives 0. The hash is "hash" if it is a string, else the row
  // key. Trailing blanks are accepted, but other trailing text means no row at all.
  const Case cases[] = {
      {R"({"h":5,"hash":"abc","ts":1})", 9, BlockRow{"abc", "", "k", 5, 0, false}},
      {R"({"h":"5","hash":"abc"})", 9, BlockRow{"abc", "", "k", 9, 0, false}},
      {R"({"h":-5,"hash":"abc"})", std::nullopt, BlockRow{"abc", "", "k", 0, 0, false}},
      {R"({"h":1.5,"hash":7})", 4, BlockRow{"k", "", "k", 4, 0, false}},
      {"{}  \n", 2, BlockRow{"k", "", "k", 2, 0, false}},
      {"[1]", std::nullopt, BlockRow{"k", "", "k", 0, 0, false}},
      {R"({"h":5} x)", 9, std::nullopt},
      {"not json", 9, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(f.db().put(as_bytes("k"), as_bytes(c.json)).ok());
    EXPECT_EQ(f.store.reader().row_for_hash(c.hint, "k"), c.want) << c.json;
  }
  EXPECT_FALSE(f.store.reader().dezuro_verify("missing"));
}

TEST(BlockReaderTest, RecentFromHonoursItsBudgetAndBase) {
  StoreFixture f;
  auto c = bs_test::chain(0, 29);
  ASSERT_EQ(f.store.put_blocks_bulk_trusted(c), 30u);
  auto r = f.store.reader();
  auto rows = r.recent_from(29, 5);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows.front().height, 29u);
  EXPECT_EQ(rows.back().height, 25u);
  EXPECT_TRUE(r.recent_from(29, 0).empty());
  // 38 down to 30 hold nothing: a limit of 1 looks at 8 heights (38..31) and finds nothing.
  EXPECT_TRUE(r.recent_from(38, 1).empty());
  // Eight heights again, but 29 is the last of them and holds a block.
  EXPECT_EQ(r.recent_from(36, 1).size(), 1u);  // 36 down to 29
  f.store.base = 20;
  EXPECT_EQ(f.store.reader().recent_from(24, 100).size(), 5u);  // 24 down to the base at 20
  EXPECT_EQ(f.store.reader().recent_from(20, 100).size(), 1u);
}

TEST(BlockReaderTest, Search) {
  StoreFixture f;
  auto c = bs_test::chain(0, 499);
  ASSERT_EQ(f.store.put_blocks_bulk_trusted(c), 500u);
  auto r = f.store.reader();
  EXPECT_TRUE(r.search("", 499).empty());
  EXPECT_TRUE(r.search(" \t", 499).empty());
  EXPECT_TRUE(r.search("12 ab", 499).empty());
  auto plus = r.search("+7", 499);
  // A sign is allowed in a height, and no hex hash contains "+", so the height match stands alone.
  ASSERT_EQ(plus.size(), 1u);
  EXPECT_EQ(plus[0].height, 7u);
  auto seven = r.search("7", 499);
  ASSERT_EQ(seven.size(), kSearchMaxRows);
  EXPECT_EQ(seven[0].height, 7u);
  // Starts at 1 because the first row matched by height and its hash need not contain a 7. It must
  // not turn up a second time as a hash match.
  for (size_t i = 1; i < seven.size(); ++i) {
    EXPECT_NE(seven[i].hash.find('7'), std::string::npos);
    EXPECT_NE(seven[i].hash, seven[0].hash);
  }
  const std::string h450 = block_hash_text(c[450]);
  auto exact = r.search(h450, 499);
  ASSERT_GE(exact.size(), 1u);
  EXPECT_EQ(exact[0].hash, h450);
  std::string upper = h450;
  for (auto& ch : upper) ch = char(std::toupper(ch));
  auto by_walk = r.search(upper, 499);
  // The upper-case text is no row key, so the match comes from the walk, which ignores case. From
  // 499 it reaches down to 100, and 450 lies within that.
  ASSERT_EQ(by_walk.size(), 1u);
  EXPECT_EQ(by_walk[0].height, 450u);
  EXPECT_TRUE(r.search(block_hash_text(c[50]).substr(0, 5) + "Z", 499).empty());
  // The walk covers 400 heights only: the upper-case hash of height 50 is out of reach.
  std::string up50 = block_hash_text(c[50]);
  for (auto& ch : up50) ch = char(std::toupper(ch));
  EXPECT_TRUE(r.search(up50, 499).empty());
}
