#include <gtest/gtest.h>

#include "support.hpp"

using namespace ormek_block_store;
using bs_test::StoreFixture;

TEST(Watermarks, FreshStoreIsEmptyAndAdvanceWritesNothing) {
  StoreFixture f;
  auto& s = f.store;
  EXPECT_EQ(s.synced, 0u);
  EXPECT_EQ(s.verified, 0u);
  EXPECT_EQ(s.best_height, 0u);
  EXPECT_FALSE(s.fold_anchor);
  EXPECT_TRUE(s.genesis.empty());
  EXPECT_FALSE(s.has_height(0));
  s.advance_synced();
  EXPECT_FALSE(f.meta(kSyncedKey));
}

TEST(Watermarks, AdvanceStepsOverIndexedHeightsOnly) {
  StoreFixture f;
  for (uint64_t h : {5, 6, 8}) f.index(h, "x");
  f.store.base = 5;
  f.store.advance_synced();
  EXPECT_EQ(f.store.synced, 7u);
  EXPECT_EQ(f.meta(kSyncedKey), StoreFixture::be64(7));
  const uint64_t wal = f.db().wal_bytes();
  f.store.advance();
  EXPECT_EQ(f.db().wal_bytes(), wal);

  StoreFixture g;
  g.store.synced = 3;
  g.store.base = 10;
  g.store.advance_synced();
  EXPECT_EQ(g.store.synced, 10u);
  EXPECT_FALSE(g.meta(kSyncedKey));
}

TEST(Watermarks, VerifiedIsBoundByTheFrontier) {
  StoreFixture f;
  auto& s = f.store;
  s.synced = 500;
  s.set_verified_to(1000);
  EXPECT_EQ(s.verified, 500u);
  EXPECT_EQ(f.meta(kVerifiedKey), StoreFixture::be64(500));
  s.set_fold_anchor(800, vesk_core::Hash32{});
  s.set_verified_to(1000);
  EXPECT_EQ(s.verified, 800u);
  const uint64_t wal = f.db().wal_bytes();
  s.set_verified_to(1000);
  EXPECT_EQ(f.db().wal_bytes(), wal);
  s.set_verified_to(100);
  EXPECT_EQ(s.verified, 100u);
  EXPECT_EQ(f.meta(kVerifiedKey), StoreFixture::be64(100));
  auto anchor = f.meta(kAnchorKey);
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->size(), 40u);
}

TEST(Watermarks, RollbackDeletesTheIndexWindow) {
  StoreFixture f;
  for (uint64_t h : {6999, 7000, 9000, 79999, 80000}) f.index(h, "x");
  auto& s = f.store;
  s.synced = 10000;
  s.base = 7000;
  s.verified = 9000;
  s.link_cache.enabled = true;
  s.link_cache.record(9000, "x");
  EXPECT_EQ(s.rollback_frontier(4096), 7000u);
  EXPECT_TRUE(s.has_height(6999));
  EXPECT_FALSE(s.has_height(7000));
  EXPECT_FALSE(s.has_height(9000));
  EXPECT_FALSE(s.has_height(79999));
  EXPECT_TRUE(s.has_height(80000));
  EXPECT_EQ(s.synced, 7000u);
  EXPECT_EQ(s.verified, 7000u);
  EXPECT_TRUE(s.link_cache.map.empty());
  EXPECT_EQ(f.meta(kSyncedKey), StoreFixture::be64(7000));

  StoreFixture top;
  top.index(UINT64_MAX - 1, "x");
  top.index(UINT64_MAX, "y");
  top.store.synced = UINT64_MAX;
  EXPECT_EQ(top.store.rollback_frontier(1), UINT64_MAX - 1);
  EXPECT_FALSE(top.store.has_height(UINT64_MAX - 1));
  EXPECT_TRUE(top.store.has_height(UINT64_MAX));
}

TEST(Watermarks, BaseAndRebase) {
  StoreFixture f;
  auto& s = f.store;
  s.set_base(40);
  EXPECT_EQ(s.synced, 40u);
  EXPECT_EQ(s.verified, 40u);
  EXPECT_EQ(f.meta(kSyncedKey), StoreFixture::be64(40));
  s.link_cache.enabled = true;
  s.link_cache.record(41, "x");
  f.index(12, "x");
  s.rebase(12);
  EXPECT_EQ(s.base, 12u);
  EXPECT_EQ(s.synced, 13u);
  EXPECT_EQ(s.verified, 12u);
  EXPECT_TRUE(s.link_cache.map.empty());
  EXPECT_TRUE(s.link_cache.enabled);
}

TEST(Watermarks, NoteGenesisAndReset) {
  StoreFixture f;
  auto& s = f.store;
  EXPECT_FALSE(s.note_genesis(" \t\n"));
  EXPECT_FALSE(f.meta(kGenesisKey));
  EXPECT_FALSE(s.note_genesis("abc"));
  EXPECT_EQ(f.meta(kGenesisKey), Bytes({'a', 'b', 'c'}));
  EXPECT_FALSE(s.note_genesis(" abc "));

  auto hdr = bs_test::bare_header(0);
  ASSERT_TRUE(s.put_block(hdr).value());
  s.synced = 9;
  s.verified = 4;
  s.set_fold_anchor(3, vesk_core::Hash32{});
  EXPECT_TRUE(s.note_genesis("ABC"));
  EXPECT_EQ(s.genesis, "ABC");
  EXPECT_EQ(s.synced, 0u);
  EXPECT_EQ(s.verified, 0u);
  EXPECT_EQ(s.best_height, 0u);
  EXPECT_TRUE(s.best_hash.empty());
  EXPECT_FALSE(s.fold_anchor);

  EXPECT_FALSE(s.has_height(0));  // the old chain's index is moved aside
  EXPECT_EQ(s.aside_hash_at_height("abc", 0), block_hash_text(hdr));

  auto next = bs_test::bare_header(0, 1);
  ASSERT_TRUE(s.put_block(next).value());
  s.reset_watermarks();
  EXPECT_EQ(f.meta(kBestKey), Bytes(8, 0));
  EXPECT_FALSE(f.meta(kAnchorKey));
  EXPECT_FALSE(f.meta(kGenesisKey));
  EXPECT_EQ(f.meta(kSyncedKey), Bytes(8, 0));
  EXPECT_TRUE(s.get_block(block_hash_text(hdr)));
  EXPECT_TRUE(s.get_block(block_hash_text(next)));
  EXPECT_TRUE(s.has_height(0));
}

TEST(Watermarks, LookupsTreatJsonRowsAndBadIndexValuesAsMissing) {
  StoreFixture f;
  ASSERT_TRUE(f.store.put_block_raw(3, "feed").value());
  EXPECT_FALSE(f.store.get_block("feed"));
  EXPECT_FALSE(f.store.get_stored_at_height(3));
  auto row = f.raw(as_bytes("feed"));
  ASSERT_TRUE(row);
  EXPECT_EQ(as_text(*row), R"({"h":3,"hash":"feed","ts":1234})");

  auto hdr = bs_test::bare_header(0);
  ASSERT_TRUE(f.store.put_block(hdr).value());
  ASSERT_TRUE(f.store.get_header_at_height(0));
  auto k = height_key(0);
  const uint8_t bad[] = {0xC0, 0xAF};
  ASSERT_TRUE(f.db().put(ByteSpan(k.data(), k.size()), ByteSpan(bad, 2)).ok());
  EXPECT_FALSE(f.store.get_stored_at_height(0));
  EXPECT_FALSE(f.store.get_header_at_height(0));
}

TEST(LinkCacheTest, KeepsTheHighestHeights) {
  LinkCache c;
  c.enabled = true;
  for (uint64_t h = 0; h <= kLinkCacheCapacity; ++h) c.record(h, "x");
  EXPECT_EQ(c.map.size(), kLinkCacheCapacity);
  EXPECT_EQ(c.map.begin()->first, 1u);
  c.record(5, "y");
  EXPECT_EQ(c.map.size(), kLinkCacheCapacity);
  EXPECT_EQ(*c.find(5), "y");
  LinkCache off;
  off.record(1, "x");
  EXPECT_TRUE(off.map.empty());
  EXPECT_FALSE(off.find(1));
}

TEST(StoreSwitch, TruthRule) {
  struct Case {
    std::optional<std::string_view> value;
    bool on;
  };
  const Case cases[] = {{std::nullopt, false}, {"0", false}, {"false", false}, {"FALSE", false}, {"fAlSe", false},
                        {"", true},            {"no", true}, {"off", true},    {"00", true},     {"yes", true},
                        {"\xFF", false},       {" 0", true}};
  for (const auto& c : cases)
    EXPECT_EQ(store_switch_value(c.value), c.on) << (c.value ? std::string(*c.value) : "(unset)");
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  const std::string in = "a\xFF" "b\xE2\x82" "c\xF0\x9F\x94\x8E";
  EXPECT_EQ(utf8_lossy(as_bytes(in)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xF0\x9F\x94\x8E");
}
