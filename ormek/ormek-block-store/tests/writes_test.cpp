/*
 * Exercises the store's write paths: single writes, batches and raw index writes. Each test builds
 * its own fixture, feeds it headers from test helpers, then compares the returned value with the
 * store's best block, its synced mark, the rows read back and the last log line. Refused blocks
 * come back as false or as a lower count, not as an error, so the log text tells which rule
 * refused them. Several tests delete a height index entry to bring about a state that ordinary
 * writes would not leave.
 */
#include <gtest/gtest.h>

#include "support.hpp"

using namespace ormek_block_store;
using bs_test::StoreFixture;
using ormek_header::OrmekBlockHeaderV0;

TEST(PutBlock, StoresRowIndexBestAndAdvances) {
  StoreFixture f;
  auto c = bs_test::chain(0, 2);
  for (const auto& h : c) ASSERT_TRUE(f.store.put_block(h).value());
  // The best block is the highest one written, while synced is one past it: heights 0 to 2 give
  // best 2 and synced 3.
  EXPECT_EQ(f.store.best_height, 2u);
  EXPECT_EQ(f.store.best_hash, block_hash_text(c[2]));
  EXPECT_EQ(f.store.synced, 3u);
  auto b = f.store.get_stored_at_height(1);
  ASSERT_TRUE(b);
  // A single write stamps the row with a non-zero time, 1234 under this fixture; batch writes are
  // told apart below by their 0.
  EXPECT_EQ(b->stored_at, 1234u);
  EXPECT_EQ(b->header, c[1]);
}

TEST(PutBlock, FullyStoredOrIndexOnlyMissing) {
  StoreFixture f;
  auto c = bs_test::chain(0, 1);
  ASSERT_TRUE(f.store.put_block(c[0]).value());
  ASSERT_TRUE(f.store.put_block(c[1]).value());
  // An unchanged log size shows that repeating a fully stored block writes nothing at all, beyond
  // returning false.
  const uint64_t wal = f.db().wal_bytes();
  EXPECT_FALSE(f.store.put_block(c[1]).value());
  EXPECT_EQ(f.db().wal_bytes(), wal);

  // Only the height entry goes; the row under the block's hash stays. That half-stored state must
  // be repaired by the next put, which therefore returns true.
  auto k = height_key(1);
  ASSERT_TRUE(f.db().del(ByteSpan(k.data(), k.size())).ok());
  f.store.synced = 1;
  // A best height above the repaired one, with a marker hash, shows that filling in height 1 does
  // not pull the best block back from 9. The synced mark still moves from 1 to 2.
  f.store.best_height = 9;
  f.store.best_hash = "keep";
  EXPECT_TRUE(f.store.put_block(c[1]).value());
  EXPECT_TRUE(f.store.has_height(1));
  EXPECT_EQ(f.store.best_hash, "keep");
  EXPECT_EQ(f.store.synced, 2u);
}

TEST(PutBlock, LinkageRefusals) {
  StoreFixture f;
  // With the base at 10, height 10 is the lowest block and needs no stored parent, but 11 does.
  f.store.base = 10;
  auto c = bs_test::chain(10, 12);
  EXPECT_FALSE(f.store.put_block(c[1]).value());
  ASSERT_EQ(f.lines->size(), 1u);
  EXPECT_EQ(f.lines->back(),
            "[store] rejected unlinked header at h=11: parent h=10 not yet stored (strict downward-linkage: "
            "refusing out-of-order squatter)");
  EXPECT_TRUE(f.store.put_block(c[0]).value());  // at the base: no parent test
  EXPECT_TRUE(f.store.put_block(c[1]).value());
  EXPECT_TRUE(f.store.put_block(c[2]).value());
  // Heights 10, 11 and 12 are now stored, so the mark stands one past 12.
  EXPECT_EQ(f.store.synced, 13u);

  // Another block at 11 whose parent is right but whose stored child names c[1]: refused.
  auto other = c[1];
  // Changing the timestamp gives the block a new hash and leaves its parent hash alone, so the
  // parent test passes and the child test decides.
  other.timestamp_ms += 1;
  const std::string idx11 = block_hash_text(c[1]);
  auto k = height_key(11);
  // With the entry for 11 still there, the block would be a fork overwrite. Removing it leaves 12
  // as the only stored neighbour that can object.
  ASSERT_TRUE(f.db().del(ByteSpan(k.data(), k.size())).ok());
  EXPECT_FALSE(f.store.put_block(other).value());
  const std::string oh = block_hash_text(other);
  EXPECT_EQ(f.lines->back(), "[store] rejected unlinked header at h=11: child h=12 expects parent=" +
                                 idx11.substr(0, 16) + " but incoming hash=" + oh.substr(0, 16));
  // A fork overwrite at an indexed height.
  auto fork = c[2];
  // The entry for 12 is present this time, so a different hash at that height is refused as an
  // overwrite even though its parent is right.
  fork.timestamp_ms += 1;
  EXPECT_FALSE(f.store.put_block(fork).value());
  EXPECT_EQ(f.lines->back(), "[store] rejected height-index fork overwrite at h=12: existing=" +
                                 block_hash_text(c[2]).substr(0, 16) + " incoming=" +
                                 block_hash_text(fork).substr(0, 16));
}

TEST(PutBlock, LinkageIgnoresHexCase) {
  StoreFixture f;
  auto c = bs_test::chain(0, 1);
  ASSERT_TRUE(f.store.put_block(c[0]).value());
  // The stored parent hash is lower or mixed case text, so a comparison byte by byte would report
  // a conflict here. Both spellings name the same parent, and no conflict may result.
  std::string upper = block_hash_text(c[0]);
  for (auto& ch : upper) ch = char(std::toupper(ch));
  EXPECT_FALSE(f.store.linkage_conflict(1, block_hash_text(c[1]), upper));
}

TEST(PutBlocksBatch, BadParentInTheMiddle) {
  StoreFixture f;
  auto below = bs_test::chain(9, 9);
  f.store.base = 9;
  ASSERT_TRUE(f.store.put_block(below[0]).value());
  // Passing the hash of block 9 as the first parent lets 10 link to the stored chain, so the
  // altered header is the first one that can fail.
  auto c = bs_test::chain(10, 19, below[0].hash());
  c[2].parent_hash[0] ^= 1;  // 12 names a wrong parent (so 13..19 lose their parent too)
  // Earlier lines are dropped so that the count below covers the batch alone.
  f.lines->clear();
  // Ten headers go in; 10 and 11 are kept, and 12 to 19 make the 8 conflicts of the message. The
  // accepted part is still written.
  EXPECT_EQ(f.store.put_blocks_batch(c), 2u);
  EXPECT_TRUE(f.store.has_height(11));
  EXPECT_FALSE(f.store.has_height(12));
  // A batch logs one summary naming its first conflict, not a line for each refused header.
  ASSERT_EQ(f.lines->size(), 1u);
  EXPECT_EQ(f.lines->back(), "[store] rejected 8 batch header conflict(s); first h=12: detail=batch parent h=11 hash=" +
                                 block_hash_text(c[1]).substr(0, 16) + " but incoming parent_hash=" +
                                 hash_text_of(c[2].parent_hash).substr(0, 16) +
                                 " incoming=" + block_hash_text(c[2]).substr(0, 16));
  EXPECT_EQ(f.store.best_height, 11u);
  EXPECT_EQ(f.store.get_stored_at_height(11)->stored_at, 0u);
}

TEST(PutBlocksBatch, DuplicatesAndForksWithinTheBatch) {
  StoreFixture f;
  auto a = bs_test::bare_header(0, 1);
  auto b = bs_test::bare_header(0, 2);
  // Both headers claim height 0 with different hashes. The first in the batch wins, and the second
  // is refused with the winner's hash as the detail.
  EXPECT_EQ(f.store.put_blocks_batch(std::vector<OrmekBlockHeaderV0>{a, b}), 1u);
  EXPECT_NE(f.lines->back().find("detail=" + block_hash_text(a) + " "), std::string::npos);
  // A repeat of the same header is no conflict, neither against the store nor within the batch,
  // and each copy counts towards the result.
  EXPECT_EQ(f.store.put_blocks_batch(std::vector<OrmekBlockHeaderV0>{a, a}), 2u);
  EXPECT_EQ(f.store.best_hash, block_hash_text(a));

  // All refused: nothing written, best unchanged.
  f.store.best_height = 0;
  // The log size is taken after the earlier writes, so equality proves that a batch with no
  // accepted header writes nothing.
  const uint64_t wal = f.db().wal_bytes();
  EXPECT_EQ(f.store.put_blocks_batch(std::vector<OrmekBlockHeaderV0>{b}), 0u);
  EXPECT_EQ(f.db().wal_bytes(), wal);
  EXPECT_EQ(f.store.put_blocks_batch(std::vector<OrmekBlockHeaderV0>{}), 0u);
}

TEST(PutBlocksBatch, RewritesStoredBlocksWithZeroStoredAt) {
  StoreFixture f;
  auto c = bs_test::chain(0, 3);
  for (const auto& h : c) ASSERT_TRUE(f.store.put_block(h).value());
  EXPECT_EQ(f.store.get_stored_at_height(2)->stored_at, 1234u);
  // Unlike a single put, a batch does not skip blocks it already holds: all four count as written
  // and their rows lose the earlier time.
  EXPECT_EQ(f.store.put_blocks_batch(c), 4u);
  EXPECT_EQ(f.store.get_stored_at_height(2)->stored_at, 0u);
}

TEST(PutBlocksBatch, LinkCacheLinksAboveTheFrontierWithoutReads) {
  StoreFixture f;
  f.store.link_cache.enabled = true;
  auto c = bs_test::chain(0, 9);
  // The split puts heights 0 to 4 in one batch and 5 to 9 in the next, so 5 must find its parent
  // outside its own batch.
  std::vector<OrmekBlockHeaderV0> first(c.begin(), c.begin() + 5), second(c.begin() + 5, c.end());
  EXPECT_EQ(f.store.put_blocks_batch(first), 5u);
  EXPECT_EQ(f.store.link_cache.map.size(), 5u);
  // The index entry of 4 is gone, but the cache still links 5 to it.
  auto k = height_key(4);
  ASSERT_TRUE(f.db().del(ByteSpan(k.data(), k.size())).ok());
  EXPECT_EQ(f.store.put_blocks_batch(second), 5u);
  // This chain starts at 10 without being given the hash of 9, so its parent is wrong. The detail
  // shows that the second batch was cached too.
  auto bad = bs_test::chain(10, 10);
  EXPECT_EQ(f.store.put_blocks_batch(bad), 0u);
  EXPECT_NE(f.lines->back().find("detail=cached parent h=9 hash="), std::string::npos);
}

TEST(PutBlocksBatch, WorkerPlan) {
  struct Case {
    size_t n, procs, workers;
  };
  // The expected counts fit at most 16 workers with chunk sizes rounded up: 100 headers over 16
  // make chunks of 7, which fill 15 workers, and 17 over 16 make chunks of 2, which fill 9. Zero
  // processors counts as 4, and no headers need no worker.
  const Case cases[] = {{100, 32, 15}, {100, 0, 4}, {3, 32, 3}, {1, 8, 1}, {17, 16, 9}, {0, 4, 0}, {1000, 64, 16}};
  for (const auto& c : cases) EXPECT_EQ(encode_workers_for(c.n, c.procs), c.workers) << c.n << " on " << c.procs;
  StoreFixture f;
  f.store.processors = 32;
  auto c = bs_test::chain(0, 99);
  auto entries = f.store.encode_batch(c);
  ASSERT_EQ(entries.size(), 100u);
  // Entries must come back in input order, whichever worker made them.
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(entries[i].height, i);
  EXPECT_EQ(f.store.put_blocks_batch(c), 100u);
}

// Ids the caller made for the headers' checks key the rows unhashed: every entry is the
// one hashing gives, whatever the split over workers; ids that are not one a header are
// not taken, and the batch write with ids stores what it stores without them.
TEST(PutBlocksBatch, IdsMadeAlreadyGiveTheEntriesHashingGives) {
  StoreFixture f;
  f.store.processors = 7;  // chunks that do not fall on the hasher's groups of 16
  const auto c = bs_test::chain(0, 99);
  std::vector<vesk_core::Hash32> ids(c.size());
  ormek_header::hash_headers(c, ids.data());
  const auto hashed = f.store.encode_batch(c);
  ASSERT_EQ(hashed.size(), c.size());
  // Compares entry by entry with the hashed result, the encoded row included. The size is asserted
  // first because the loop indexes both vectors by the same number.
  auto same = [&](const std::vector<BatchEntry>& got) {
    ASSERT_EQ(got.size(), hashed.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].height, hashed[i].height) << i;
      EXPECT_EQ(got[i].hash, hashed[i].hash) << i;
      EXPECT_EQ(got[i].hash, block_hash_text(c[i])) << i;
      EXPECT_EQ(got[i].parent, hashed[i].parent) << i;
      EXPECT_EQ(got[i].row, hashed[i].row) << i;
    }
  };
  same(f.store.encode_batch(c, ids));
  // With 99 ids for 100 headers, the ids cannot be matched one to one, so the entries must equal
  // the hashed ones again.
  const std::vector<vesk_core::Hash32> short_ids(ids.begin(), ids.end() - 1);
  same(f.store.encode_batch(c, short_ids));
  EXPECT_EQ(f.store.put_blocks_batch_checked(c, ids).value(), 100u);
  // Reading back by height checks that the index, the row and the hash agree after a write with
  // supplied ids.
  for (uint64_t h = 0; h < 100; ++h) {
    const auto b = f.store.get_stored_at_height(h);
    ASSERT_TRUE(b) << h;
    EXPECT_EQ(b->header, c[h]);
    EXPECT_EQ(b->hash_hex, block_hash_text(c[h]));
  }
}

TEST(PutBlockRaw, RefusesForksAndExistingRows) {
  StoreFixture f;
  // Height 5 goes into an empty store, so a raw write makes no demand for a stored parent, yet it
  // moves the best height.
  EXPECT_TRUE(f.store.put_block_raw(5, "aa").value());
  EXPECT_EQ(f.store.best_height, 5u);
  EXPECT_FALSE(f.store.put_block_raw(5, "bb").value());
  EXPECT_EQ(f.lines->back(), "[store] rejected raw height-index fork overwrite at h=5: existing=aa incoming=bb");
  // The hash already has its row from height 5. The refusal must also leave no index entry at 6.
  EXPECT_FALSE(f.store.put_block_raw(6, "aa").value());
  EXPECT_FALSE(f.store.has_height(6));
}
