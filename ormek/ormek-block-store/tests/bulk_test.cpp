#include <gtest/gtest.h>
#include <optional>

#include "support.hpp"
#include "vesk_core/full_disk_testing.hpp"

using namespace ormek_block_store;
using bs_test::StoreFixture;
using ormek_header::OrmekBlockHeaderV0;

TEST(BulkTrusted, WritesWithoutLinkageButRefusesIndexedForks) {
  StoreFixture f;
  auto c = bs_test::chain(10, 14);  // no parent stored: the trusted path does not ask
  EXPECT_EQ(f.store.put_blocks_bulk_trusted(c), 5u);
  EXPECT_EQ(f.store.best_height, 14u);
  EXPECT_EQ(f.store.synced, 0u);  // the bulk load does not advance
  auto fork = c[2];
  fork.timestamp_ms += 1;
  auto same = c[3];
  std::vector<OrmekBlockHeaderV0> batch{fork, same, same};
  EXPECT_EQ(f.store.put_blocks_bulk_trusted(batch), 2u);
  ASSERT_EQ(f.lines->size(), 1u);
  EXPECT_EQ(f.lines->back(), "[store] rejected 1 trusted-bulk height-index conflict(s); first h=12: existing=" +
                                 block_hash_text(c[2]).substr(0, 16) + " incoming=" +
                                 block_hash_text(fork).substr(0, 16) +
                                 " \xE2\x80\x94 a skeleton/snapshot source disagreed with an already-indexed height; "
                                 "skipped rather than silently overwritten (would have wedged the spine)");
  EXPECT_EQ(f.store.get_stored_at_height(12)->hash_hex, block_hash_text(c[2]));
  EXPECT_EQ(f.store.put_blocks_bulk_trusted(std::vector<OrmekBlockHeaderV0>{fork}), 0u);
  EXPECT_EQ(f.store.put_blocks_bulk_trusted(std::vector<OrmekBlockHeaderV0>{}), 0u);

  // Two blocks at one new height: the first wins, the second is a conflict against it.
  auto a = bs_test::bare_header(30, 1), b = bs_test::bare_header(30, 2);
  EXPECT_EQ(f.store.put_blocks_bulk_trusted(std::vector<OrmekBlockHeaderV0>{a, b}), 1u);
  EXPECT_NE(f.lines->back().find("existing=" + block_hash_text(a).substr(0, 16)), std::string::npos);

  // A non-UTF-8 index value is no conflict and is overwritten.
  auto k = height_key(40);
  const uint8_t bad[] = {0xFF};
  ASSERT_TRUE(f.db().put(ByteSpan(k.data(), 9), ByteSpan(bad, 1)).ok());
  auto x = bs_test::bare_header(40);
  EXPECT_EQ(f.store.put_blocks_bulk_trusted(std::vector<OrmekBlockHeaderV0>{x}), 1u);
  EXPECT_EQ(f.store.get_stored_at_height(40)->hash_hex, block_hash_text(x));
}

TEST(DurableCommits, BothPathsAdvanceAndGuard) {
  for (bool ingest : {false, true}) {
    StoreFixture f;
    f.store.sst_ingest = ingest;
    auto c = bs_test::chain(0, 9);
    ASSERT_TRUE(f.store.put_block_raw(3, block_hash_text(c[3])).value());  // a header-only row first
    EXPECT_EQ(f.store.commit_bulk_trusted_durable(c, true).value(), 10u);
    EXPECT_EQ(f.store.synced, 10u);
    EXPECT_EQ(f.store.best_height, 9u);
    EXPECT_TRUE(f.store.get_block(block_hash_text(c[3])));  // the full row is what reads see
    EXPECT_EQ(f.meta(kSyncedKey), StoreFixture::be64(10));
    auto fork = bs_test::bare_header(5, 9);
    EXPECT_EQ(f.store.commit_bulk_trusted_durable(std::vector<OrmekBlockHeaderV0>{fork}, false).value(), 0u);
    EXPECT_EQ(f.store.get_stored_at_height(5)->hash_hex, block_hash_text(c[5])) << ingest;
    EXPECT_EQ(f.store.commit_bulk_trusted_durable(std::vector<OrmekBlockHeaderV0>{}, true).value(), 0u);
    EXPECT_EQ(f.store.commit_batch_durable(std::vector<OrmekBlockHeaderV0>{}, true).value(), 0u);
    auto more = bs_test::chain(10, 12, c[9].hash());
    EXPECT_EQ(f.store.commit_batch_durable(more, true).value(), 3u);
    EXPECT_EQ(f.store.synced, 13u);
  }
}

TEST(DurableCommits, SurviveReopen) {
  bs_test::TempDir d("durable");
  auto c = bs_test::chain(0, 99);
  {
    auto s = BlockStore::open_blocking(d.path).value();
    s.sst_ingest = true;
    ASSERT_EQ(s.commit_bulk_trusted_durable(std::span(c).first(50), true).value(), 50u);
    s.sst_ingest = false;
    ASSERT_EQ(s.commit_bulk_trusted_durable(std::span(c).subspan(50), true).value(), 50u);
  }
  auto s = BlockStore::open(d.path).value();
  EXPECT_EQ(s.synced, 100u);
  EXPECT_EQ(s.best_height, 99u);
  for (uint64_t h = 0; h < 100; ++h) ASSERT_EQ(s.get_header_at_height(h), c[h]);
}

TEST(DurableCommits, FailedBatchWriteIsReported) {
  StoreFixture f;
  auto c = bs_test::chain(0, 63);
  const auto wal = f.dir.path / "vesk.wal";
  std::optional<vesk_core::testing::FileSizeCap> cap(std::in_place,
                                                     std::filesystem::file_size(wal) + 512);  // no room for a batch of rows
  auto durable = f.store.commit_batch_durable(c, true);
  auto trusted = f.store.commit_bulk_trusted_durable(c, false);
  const size_t plain = f.store.put_blocks_batch(c);
  const uint64_t bulk = f.store.put_blocks_bulk_trusted(c);
  cap.reset();
  ASSERT_FALSE(durable.ok());
  EXPECT_EQ(durable.error().rfind("wal write", 0), 0u) << durable.error();
  ASSERT_FALSE(trusted.ok());
  EXPECT_EQ(trusted.error().rfind("wal write", 0), 0u) << trusted.error();
  EXPECT_EQ(plain, 0u);
  EXPECT_EQ(bulk, 0u);
  EXPECT_EQ(f.store.best_height, 0u);
  EXPECT_EQ(f.store.synced, 0u);
  EXPECT_FALSE(f.store.has_height(0));
}

// A memtable value (a rollback's deletions whose flush failed, say) shadows a table: an
// ingest under it was counted, raised the best and still read as missing.
TEST(DurableCommits, EveryCountedHeightReadsBack) {
  for (bool ingest : {true, false}) {
    SCOPED_TRACE(ingest ? "sst ingest" : "batch write");
    StoreFixture f;
    f.store.sst_ingest = ingest;
    auto c = bs_test::chain(0, 29);
    ASSERT_EQ(f.store.commit_bulk_trusted_durable(std::span(c).first(20), true).value(), 20u);
    // What a rollback leaves in the memtable until its flush: deleted index entries, and a
    // deleted row besides.
    for (uint64_t h = 10; h < 20; ++h) {
      auto k = height_key(h);
      ASSERT_TRUE(f.db().del(ByteSpan(k.data(), k.size())).ok());
    }
    ASSERT_TRUE(f.db().del(as_bytes(block_hash_text(c[12]))).ok());
    f.store.synced = 10;
    const uint64_t n = f.store.commit_bulk_trusted_durable(std::span(c).subspan(10), true).value();
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(f.store.best_height, 29u);
    EXPECT_EQ(f.store.synced, 30u);
    for (uint64_t h = 0; h < 30; ++h) {
      EXPECT_TRUE(f.store.has_height(h)) << h;
      auto b = f.store.get_stored_at_height(h);
      ASSERT_TRUE(b) << h;
      EXPECT_EQ(b->header, c[h]);
    }
  }
}

// The SST path writes the memtable out only when it holds one of the batch's keys: the
// rows of other blocks hide nothing, and stay where they are.
TEST(DurableCommits, IngestFlushesOnlyForItsOwnKeys) {
  StoreFixture f;
  f.store.sst_ingest = true;
  auto c = bs_test::chain(0, 29);
  ASSERT_EQ(f.store.commit_bulk_trusted_durable(std::span(c).first(10), true).value(), 10u);
  ASSERT_EQ(f.store.put_blocks_batch(std::span(c).subspan(10, 5)), 5u);  // rows 10..14 logged
  const std::string row10 = block_hash_text(c[10]);
  const std::vector<std::pair<ByteSpan, ByteSpan>> unrelated{{as_bytes(row10), {}}};
  ASSERT_TRUE(f.db().memtable_holds_any(unrelated));
  ASSERT_EQ(f.store.commit_bulk_trusted_durable(std::span(c).subspan(15, 5), true).value(), 5u);
  EXPECT_TRUE(f.db().memtable_holds_any(unrelated));  // not written out for a batch of other keys
  // Rows 12..16 again, 12..14 still in the memtable: written out, then the ingest reads back.
  ASSERT_EQ(f.store.commit_bulk_trusted_durable(std::span(c).subspan(12, 5), true).value(), 5u);
  const std::string row12 = block_hash_text(c[12]);
  EXPECT_FALSE(f.db().memtable_holds_any({{as_bytes(row12), {}}}));
  ASSERT_EQ(f.store.commit_bulk_trusted_durable(std::span(c).subspan(20), true).value(), 10u);
  EXPECT_EQ(f.store.best_height, 29u);
  EXPECT_EQ(f.store.synced, 30u);
  for (uint64_t h = 0; h < 30; ++h) {
    auto b = f.store.get_stored_at_height(h);
    ASSERT_TRUE(b) << h;
    EXPECT_EQ(b->header, c[h]);
  }
}

// The trusted commit's marker writes go out with its batch: after the first log sync it
// logs nothing, and the watermark and marker it reports are what a reopen reads.
TEST(DurableCommits, NothingLoggedAfterTheFirstSync) {
  for (bool ingest : {false, true}) {
    SCOPED_TRACE(ingest ? "sst ingest" : "batch write");
    bs_test::TempDir d(ingest ? "onesync-ingest" : "onesync");
    auto c = bs_test::chain(0, 99);
    static vesk_db::Database* seen = nullptr;
    static uint64_t at_sync1 = 0, at_sync2 = 0;
    {
      auto s = BlockStore::open_blocking(d.path).value();
      s.sst_ingest = ingest;
      seen = &s.db;
      g_pause_point.store([](std::string_view p) {
        if (p == "sync-1") at_sync1 = seen->wal_bytes();
        if (p == "sync-2") at_sync2 = seen->wal_bytes();
      });
      ASSERT_EQ(s.commit_bulk_trusted_durable(std::span(c).first(60), true).value(), 60u);
      EXPECT_EQ(at_sync2, at_sync1);
      // Heights above the batch already indexed: the watermark steps over them as well.
      ASSERT_TRUE(s.put_block_raw(61, block_hash_text(c[61])).value());
      ASSERT_EQ(s.commit_bulk_trusted_durable(std::span(c).subspan(60, 1), true).value(), 1u);
      EXPECT_EQ(at_sync2, at_sync1);
      g_pause_point.store(nullptr);
      EXPECT_EQ(s.synced, 62u);
      EXPECT_EQ(s.best_height, 61u);
      EXPECT_EQ(s.best_hash, block_hash_text(c[61]));
    }
    auto s = BlockStore::open(d.path).value();
    EXPECT_EQ(s.synced, 62u);
    EXPECT_EQ(s.best_height, 61u);
    EXPECT_EQ(s.best_hash, block_hash_text(c[61]));
  }
}
