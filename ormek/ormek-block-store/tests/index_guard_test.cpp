// No write path replaces an indexed height's hash unseen; a new chain starts a clean index;
// header-only legacy rows are filled in by full blocks.
#include <gtest/gtest.h>

#include "support.hpp"

using namespace ormek_block_store;
using bs_test::StoreFixture;
using ormek_header::OrmekBlockHeaderV0;

namespace {

enum class Path { Batch, Bulk, Ingest, BatchDurable };

const char* name(Path p) {
  switch (p) {
    case Path::Batch: return "batch";
    case Path::Bulk: return "bulk";
    case Path::Ingest: return "sst ingest";
    case Path::BatchDurable: return "durable batch";
  }
  return "?";
}

uint64_t write(BlockStore& s, Path p, std::span<const OrmekBlockHeaderV0> hs) {
  switch (p) {
    case Path::Batch: return s.put_blocks_batch(hs);
    case Path::Bulk: return s.put_blocks_bulk_trusted(hs);
    case Path::Ingest:
      s.sst_ingest = true;
      return s.commit_bulk_trusted_durable(hs, false).value();
    case Path::BatchDurable: return s.commit_batch_durable(hs, false).value();
  }
  return 0;
}

}  // namespace

// Index entries above the best (after a reset, after put_block filled in a missing entry)
// were taken as free by the cached test and overwritten by every batch path.
TEST(IndexGuard, EntriesAboveTheBestAreReadBeforeAWrite) {
  for (Path p : {Path::Batch, Path::Bulk, Path::Ingest, Path::BatchDurable}) {
    for (bool after_reset : {true, false}) {
      SCOPED_TRACE(std::string(name(p)) + (after_reset ? ", after a reset" : ", entry put_block filled in"));
      StoreFixture f;
      f.store.link_cache.enabled = true;
      auto c = bs_test::chain(0, 9);
      uint64_t h = 5;
      if (after_reset) {
        ASSERT_EQ(f.store.put_blocks_bulk_trusted(c), 10u);
        f.store.reset_watermarks();
        ASSERT_EQ(f.store.best_height, 0u);
      } else {
        // Best 2; a row at 7 without its entry, which put_block fills in below the best.
        ASSERT_EQ(f.store.put_blocks_batch(std::span(c).first(3)), 3u);
        ASSERT_TRUE(f.db().put(as_bytes(block_hash_text(c[7])),
                               encode_stored_block({c[7], block_hash_text(c[7]), 0}).value()).ok());
        f.store.set_base(7);
        ASSERT_TRUE(f.store.put_block(c[7]).value());
        ASSERT_EQ(f.store.best_height, 2u);
        f.store.base = 0;
        h = 7;
      }
      // A block of another chain at that height, linked to the stored parent.
      auto fork = bs_test::bare_header(h, 7);
      fork.parent_hash = c[h - 1].hash();
      EXPECT_EQ(write(f.store, p, std::vector<OrmekBlockHeaderV0>{fork}), 0u);
      EXPECT_EQ(f.store.reader().hash_at_height(h), block_hash_text(c[h]));
      ASSERT_FALSE(f.lines->empty());
      EXPECT_NE(f.lines->back().find(block_hash_text(c[h]).substr(0, 16)), std::string::npos)
          << f.lines->back();
    }
  }
}

// Heights the cache has seen still answer without a read, and a wide or sparse batch is
// tested like a close one.
TEST(IndexGuard, CacheAnswersWhatItSawAndSparseBatchesAreRead) {
  StoreFixture f;
  f.store.link_cache.enabled = true;
  auto c = bs_test::chain(0, 199);
  ASSERT_EQ(f.store.put_blocks_bulk_trusted(c), 200u);
  // The cache has seen 50 with c[50]'s hash: a block with that hash is written again even
  // though the index now says otherwise.
  f.index(50, "elsewhere");
  EXPECT_EQ(f.store.put_blocks_bulk_trusted(std::vector<OrmekBlockHeaderV0>{c[50]}), 1u);
  f.store.link_cache.map.clear();
  // Sparse heights (a read each), then a close stretch (one ordered walk over it).
  std::vector<OrmekBlockHeaderV0> sparse, close;
  for (uint64_t h : {0ull, 3ull, 100ull, 101ull, 199ull}) sparse.push_back(bs_test::bare_header(h, 9));
  for (uint64_t h = 1000; h < 1100; ++h) sparse.push_back(bs_test::bare_header(h, 9));
  for (uint64_t h = 100; h < 200; ++h) close.push_back(bs_test::bare_header(h, 8));
  for (uint64_t h = 300; h < 305; ++h) close.push_back(bs_test::bare_header(h, 8));
  close.push_back(bs_test::bare_header(301, 7));  // and a fork within the batch
  EXPECT_EQ(f.store.put_blocks_bulk_trusted(sparse), 100u);
  EXPECT_NE(f.lines->back().find("rejected 5 trusted-bulk"), std::string::npos) << f.lines->back();
  EXPECT_EQ(f.store.put_blocks_bulk_trusted(close), 5u);
  EXPECT_NE(f.lines->back().find("rejected 101 trusted-bulk"), std::string::npos) << f.lines->back();
  for (uint64_t h : {0ull, 3ull, 100ull, 101ull, 150ull, 199ull})
    EXPECT_EQ(f.store.reader().hash_at_height(h), block_hash_text(c[h])) << h;
  EXPECT_EQ(f.store.reader().hash_at_height(301), block_hash_text(bs_test::bare_header(301, 8)));
}

// A genesis change kept the old chain's index: the new chain's blocks met its entries at
// every shared height and were refused for ever.
TEST(IndexGuard, GenesisChangeStartsACleanIndex) {
  bs_test::TempDir d("genesis");
  auto old_chain = bs_test::chain(0, 9);
  std::vector<OrmekBlockHeaderV0> new_chain;
  {
    vesk_core::Hash32 parent{};
    parent[0] = 0xEE;
    for (uint64_t h = 0; h <= 9; ++h) {
      auto x = bs_test::bare_header(h, 3);
      x.parent_hash = parent;
      parent = x.hash();
      new_chain.push_back(x);
    }
  }
  {
    auto s = BlockStore::open_blocking(d.path).value();
    ASSERT_EQ(s.commit_batch_durable(old_chain, true).value(), 10u);
    EXPECT_FALSE(s.note_genesis(block_hash_text(old_chain[1])));
    EXPECT_TRUE(s.note_genesis(block_hash_text(new_chain[1])));
    for (uint64_t h = 0; h <= 9; ++h) {
      EXPECT_FALSE(s.has_height(h)) << h;
      EXPECT_EQ(s.aside_hash_at_height(block_hash_text(old_chain[1]), h), block_hash_text(old_chain[h]));
      EXPECT_TRUE(s.get_block(block_hash_text(old_chain[h])));  // the old rows stay readable
    }
    EXPECT_EQ(s.commit_batch_durable(new_chain, true).value(), 10u);
    EXPECT_EQ(s.synced, 10u);
  }
  auto s = BlockStore::open(d.path).value();
  EXPECT_EQ(s.genesis, block_hash_text(new_chain[1]));
  EXPECT_EQ(s.best_hash, block_hash_text(new_chain[9]));
  for (uint64_t h = 0; h <= 9; ++h) {
    EXPECT_EQ(s.get_stored_at_height(h)->hash_hex, block_hash_text(new_chain[h]));
    EXPECT_EQ(s.aside_hash_at_height(block_hash_text(old_chain[1]), h), block_hash_text(old_chain[h]));
  }
  // The moved entries are no index: the window scan and a rebuilt index ignore them.
  auto scan = s.scan_window<int>(0, 20, [](ByteSpan) { return std::optional<int>(1); }).value();
  EXPECT_EQ(scan.heights, 10u);
}

// put_block counted a header-only legacy row as the stored block: it was never filled in
// and the next height was refused "parent not yet stored".
TEST(IndexGuard, FullBlockReplacesAHeaderOnlyRow) {
  StoreFixture f;
  auto c = bs_test::chain(0, 3);
  ASSERT_TRUE(f.store.put_block(c[0]).value());
  ASSERT_TRUE(f.store.put_block_raw(1, block_hash_text(c[1])).value());
  EXPECT_FALSE(f.store.get_block(block_hash_text(c[1])));
  EXPECT_TRUE(f.store.put_block(c[1]).value());
  EXPECT_EQ(f.store.get_stored_at_height(1)->header, c[1]);
  EXPECT_EQ(f.store.get_stored_at_height(1)->stored_at, 1234u);
  EXPECT_TRUE(f.store.put_block(c[2]).value());
  EXPECT_FALSE(f.store.put_block(c[2]).value());  // a stored block is still not rewritten
  EXPECT_EQ(f.store.best_height, 2u);

  // The import's stand-in for an unusable hash names no block: the real block takes the height.
  f.index(3, legacy_fallback_hash(3));
  EXPECT_FALSE(f.store.get_stored_at_height(3));
  EXPECT_TRUE(f.store.put_block(c[3]).value());
  EXPECT_EQ(f.store.reader().hash_at_height(3), block_hash_text(c[3]));
  // Only the stand-in of its own height: "dezuro-h-3" at 4 is another text.
  f.index(4, legacy_fallback_hash(3));
  auto x = bs_test::chain(4, 4, c[3].hash());
  EXPECT_EQ(f.store.put_blocks_batch(x), 0u);
}

TEST(IndexGuard, LegacyFallbackForm) {
  EXPECT_EQ(legacy_fallback_hash(6), "dezuro-h-6");
  EXPECT_TRUE(is_legacy_fallback("dezuro-h-6", 6));
  EXPECT_TRUE(is_legacy_fallback("dezuro-h-18446744073709551615", UINT64_MAX));
  for (const char* t : {"dezuro-h-7", "dezuro-h-06", "dezuro-h-", "dezuro-h-6 ", "Dezuro-h-6", ""})
    EXPECT_FALSE(is_legacy_fallback(t, 6)) << t;
}
