#include <gtest/gtest.h>

#include <atomic>

#include "support.hpp"
#include "vesk_db/test_hooks.hpp"

using namespace ormek_block_store;
using bs_test::StoreFixture;

namespace {

std::optional<std::string> map_hash(ByteSpan row) {
  auto b = decode_stored_block(row);
  if (!b) return std::nullopt;
  return b->hash_hex;
}

// map_hash over a group of rows, for the grouped scan.
void map_hashes(std::span<const ByteSpan> rows, std::optional<std::string>* out) {
  for (size_t i = 0; i < rows.size(); ++i) out[i] = map_hash(rows[i]);
}

// The window as point lookups see it: the reference the scan must agree with.
ormek_block_store::PoolVector<std::optional<std::string>> by_lookups(const BlockStore& s, uint64_t from, uint64_t count) {
  ormek_block_store::PoolVector<std::optional<std::string>> out;
  std::map<std::string, size_t> last;
  for (uint64_t i = 0; i < count; ++i) {
    auto k = height_key(from + i);
    auto v = s.db.get(ByteSpan(k.data(), 9)).value();
    if (!v || v->size() != 64) break;
    std::string hash(as_text(*v));
    out.push_back(s.get_block(hash) ? std::optional<std::string>(hash) : std::nullopt);
    if (auto it = last.find(hash); it != last.end()) out[it->second].reset();  // the higher slot keeps it
    last[hash] = i;
  }
  return out;
}

}  // namespace

TEST(WindowScan, MatchesPointLookupsOverTablesAndMemtable) {
  StoreFixture f;
  auto c = bs_test::chain(0, 199);
  ASSERT_EQ(f.store.put_blocks_bulk_trusted(std::span(c).first(120)), 120u);
  ASSERT_TRUE(f.db().flush().ok());
  ASSERT_EQ(f.store.put_blocks_bulk_trusted(std::span(c).subspan(120)), 80u);  // memtable
  // A deleted row (in the memtable) over its table copy, and a duplicate hash at 60 and 61.
  ASSERT_TRUE(f.db().del(as_bytes(block_hash_text(c[30]))).ok());
  auto k61 = height_key(61);
  const std::string h60 = block_hash_text(c[60]);
  ASSERT_TRUE(f.db().put(ByteSpan(k61.data(), 9), as_bytes(h60)).ok());

  struct Case {
    uint64_t from, count, heights;
  };
  const Case cases[] = {{0, 200, 200}, {10, 50, 50}, {150, 1000, 50}, {0, 0, 0}, {500, 10, 0}};
  for (const auto& cs : cases) {
    auto scan = f.store.scan_window<std::string>(cs.from, cs.count, map_hash);
    ASSERT_TRUE(scan.ok()) << scan.error();
    EXPECT_EQ(scan->heights, cs.heights) << cs.from;
    EXPECT_EQ(scan->slots, by_lookups(f.store, cs.from, cs.count)) << cs.from;
    auto grouped = f.store.scan_window_groups<std::string>(cs.from, cs.count, map_hashes);
    ASSERT_TRUE(grouped.ok()) << grouped.error();
    EXPECT_EQ(grouped->slots, scan->slots) << cs.from;
  }
  auto whole = f.store.scan_window<std::string>(0, 200, map_hash).value();
  EXPECT_FALSE(whole.slots[30]);
  EXPECT_FALSE(whole.slots[60]);
  EXPECT_EQ(whole.slots[61], h60);
  EXPECT_EQ(f.store.scan_window<std::string>(0, 0, map_hash)->wanted, 0u);

  // A gap ends the run; a deleted index entry too.
  auto k100 = height_key(100);
  ASSERT_TRUE(f.db().del(ByteSpan(k100.data(), 9)).ok());
  EXPECT_EQ(f.store.scan_window<std::string>(0, 200, map_hash)->heights, 100u);
  EXPECT_EQ(f.store.scan_window<std::string>(UINT64_MAX - 5, 100, map_hash)->heights, 0u);
}

TEST(WindowScan, MalformedIndexValueFailsOnlyWhereTheRunEnds) {
  StoreFixture f;
  auto c = bs_test::chain(0, 9);
  ASSERT_EQ(f.store.put_blocks_bulk_trusted(c), 10u);
  auto k5 = height_key(5);
  ASSERT_TRUE(f.db().put(ByteSpan(k5.data(), 9), as_bytes("short")).ok());
  ASSERT_TRUE(f.db().flush().ok());
  auto bad = f.store.scan_window<std::string>(0, 10, map_hash);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "height index at h=5 is not a 64-char hash");
  // Repaired in the memtable: only an older copy is malformed, and the scan goes through.
  ASSERT_TRUE(f.db().put(ByteSpan(k5.data(), 9), as_bytes(block_hash_text(c[5]))).ok());
  auto good = f.store.scan_window<std::string>(0, 10, map_hash);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->heights, 10u);
  EXPECT_EQ(good->slots[5], block_hash_text(c[5]));
}

TEST(WindowScan, ManyBatchesGiveTheSameSlots) {
  StoreFixture f;
  const uint64_t n = kScanBatch * 2 + 17;
  auto c = bs_test::chain(0, n - 1);
  ASSERT_EQ(f.store.put_blocks_bulk_trusted(c), n);
  auto scan = f.store.scan_window<uint64_t>(0, n, [](ByteSpan row) -> std::optional<uint64_t> {
    auto b = decode_stored_block(row);
    if (!b) return std::nullopt;
    return b->header.height;
  });
  ASSERT_TRUE(scan.ok());
  ASSERT_EQ(scan->heights, n);
  EXPECT_EQ(scan->wanted, n);
  for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(scan->slots[i], i);
  // Grouped: the batches' last groups are short.
  auto grouped = f.store.scan_window_groups<uint64_t>(0, n, [](std::span<const ByteSpan> rows, std::optional<uint64_t>* out) {
    for (size_t i = 0; i < rows.size(); ++i)
      if (auto b = decode_stored_block(rows[i])) out[i] = b->header.height;
  });
  ASSERT_TRUE(grouped.ok());
  EXPECT_EQ(grouped->slots, scan->slots);
}

// The legacy import's stand-in "dezuro-h-{h}" is a known index form: the run goes on
// through it, and its header-only row is what the mapping is given.
TEST(WindowScan, LegacyStandInIsAKnownIndexForm) {
  StoreFixture f;
  auto c = bs_test::chain(0, 9);
  ASSERT_EQ(f.store.put_blocks_bulk_trusted(c), 10u);
  ASSERT_TRUE(f.db().put(as_bytes("dezuro-h-6"), as_bytes(R"({"h":6,"hash":"x","ts":0})")).ok());
  f.index(6, "dezuro-h-6");
  f.index(8, "dezuro-h-8");  // no row under it
  auto size_of = [](ByteSpan row) { return std::optional<size_t>(row.size()); };
  auto r = f.store.scan_window<size_t>(0, 10, size_of);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->heights, 10u);
  EXPECT_EQ(r->slots[6], std::string_view(R"({"h":6,"hash":"x","ts":0})").size());
  EXPECT_FALSE(r->slots[8]);
  EXPECT_TRUE(r->slots[9]);
  // Another height's stand-in is no known form.
  f.index(7, "dezuro-h-6");
  auto bad = f.store.scan_window<size_t>(0, 10, size_of);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "height index at h=7 is not a 64-char hash");
}

// The wanted keys are put in order by their first two bytes before they are sorted: texts
// that are 64 bytes but not hex, with first bytes on either side of every digit range, in a
// table and in the memtable, must still all be found, and a text named twice keeps the
// higher height.
TEST(WindowScan, KeysOfAnyBytesAreFoundWhateverTheirFirstTwo) {
  StoreFixture f;
  const uint8_t edges[] = {0x00, '/', '0', '5', '9', ':', '`', 'a', 'c', 'f', 'g', 0x80, 0xff};
  std::vector<std::string> keys;
  for (uint8_t a : edges)
    for (uint8_t b : edges) {
      std::string k(64, '7');
      k[0] = char(a);
      k[1] = char(b);
      k[63] = char('a' + keys.size() % 6);
      keys.push_back(k);
    }
  const uint64_t n = keys.size();
  const uint64_t dup_at = n, dup_of = 40;  // one more height naming the text of 40
  for (uint64_t h = 0; h < n; ++h) {
    ASSERT_TRUE(f.db().put(as_bytes(keys[h]), vesk_core::Bytes(h + 1, 0x5a)).ok());
    f.index(h, keys[h]);
    if (h == n / 2) {
      ASSERT_TRUE(f.db().flush().ok());  // the rest in the memtable
    }
  }
  f.index(dup_at, keys[dup_of]);
  auto size_of = [](ByteSpan row) { return std::optional<size_t>(row.size()); };
  auto scan = f.store.scan_window<size_t>(0, n + 1, size_of);
  ASSERT_TRUE(scan.ok()) << scan.error();
  ASSERT_EQ(scan->heights, n + 1);
  for (uint64_t h = 0; h < n; ++h) {
    if (h == dup_of) {
      EXPECT_FALSE(scan->slots[h]) << h;
    } else {
      EXPECT_EQ(scan->slots[h], h + 1) << h;
    }
  }
  EXPECT_EQ(scan->slots[dup_at], dup_of + 1);
}

// Copies of one row in several tables and the memtable are walked at once; the slot still
// keeps the newest copy, and an index entry rewritten in a later table names the row.
TEST(WindowScan, NewestCopyWinsAcrossManyTables) {
  StoreFixture f;
  f.db().set_defer_compaction(true);  // the five tables stay five: no merge may fold the copies
  auto c = bs_test::chain(0, 99);
  ASSERT_EQ(f.store.put_blocks_bulk_trusted(c), 100u);
  ASSERT_TRUE(f.db().flush().ok());
  auto row_of = [&](uint64_t h) { return f.db().get(as_bytes(block_hash_text(c[h]))).value().value(); };
  const std::string h10 = block_hash_text(c[10]);
  // Rewritten in table after table: rows of 11, 12, 13 under the hash of 10, 13 last.
  for (uint64_t h : {11, 12, 13}) {
    ASSERT_TRUE(f.db().put(as_bytes(h10), row_of(h)).ok());
    ASSERT_TRUE(f.db().flush().ok());
  }
  // The index of 20 moved to the hash of 30 in a later table; 30 itself is in the memtable
  // as a deletion of its index entry, so the run ends there.
  auto k20 = height_key(20), k30 = height_key(30);
  ASSERT_TRUE(f.db().put(ByteSpan(k20.data(), 9), as_bytes(block_hash_text(c[30]))).ok());
  ASSERT_TRUE(f.db().flush().ok());
  ASSERT_TRUE(f.db().del(ByteSpan(k30.data(), 9)).ok());
  // A memtable copy of row 40 over its table copy: the same bytes, found twice.
  ASSERT_TRUE(f.db().put(as_bytes(block_hash_text(c[40])), row_of(40)).ok());

  auto scan = f.store.scan_window<std::string>(0, 100, map_hash);
  ASSERT_TRUE(scan.ok()) << scan.error();
  EXPECT_EQ(scan->heights, 30u);
  EXPECT_EQ(scan->ssts, 5u);
  EXPECT_EQ(scan->wanted, 30u + 3u);  // every copy of the hash of 10 counts
  EXPECT_EQ(scan->slots[10], block_hash_text(c[13]));
  EXPECT_EQ(scan->slots[20], block_hash_text(c[30]));
  for (uint64_t h = 0; h < 30; ++h) {
    if (h == 10 || h == 20) continue;
    EXPECT_EQ(scan->slots[h], block_hash_text(c[h])) << h;
  }
  auto upper = f.store.scan_window<std::string>(31, 69, map_hash);
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->heights, 69u);
  EXPECT_EQ(upper->wanted, 69u + 1u);
  EXPECT_EQ(upper->slots[40 - 31], block_hash_text(c[40]));
}

#ifdef VESK_DB_TEST_HOOKS
// The index walk lists the tables, then a compaction merges them away before the walk opens
// them: their height entries are out of its sight. The index still holds those heights, so
// the scan walks again instead of ending the run there (a false frontier).
TEST(WindowScan, TablesCompactedUnderTheIndexWalkStillGiveTheWholeRun) {
  StoreFixture f;
  auto c = bs_test::chain(0, 199);
  for (size_t part = 0; part < 4; ++part) {
    ASSERT_EQ(f.store.put_blocks_bulk_trusted(std::span(c).subspan(part * 50, 50)), 50u);
    ASSERT_TRUE(f.db().flush().ok());
  }
  ASSERT_TRUE(f.db().put(as_bytes("filler"), as_bytes("x")).ok());  // a level-0 merge needs memtable data
  const auto want = by_lookups(f.store, 0, 200);
  ASSERT_EQ(want.size(), 200u);

  std::atomic<bool> used{false};
  vesk_db::DbResult<void> merged = vesk_core::Err(std::string("the walk never paused"));
  vesk_db::set_test_hook([&](vesk_db::HookPoint p) {
    if (p != vesk_db::HookPoint::kRawWalkListedTables || used.exchange(true)) return;
    merged = f.db().compact();
  });
  auto scan = f.store.scan_window_groups<std::string>(0, 200, map_hashes);
  vesk_db::set_test_hook(nullptr);
  ASSERT_TRUE(merged.ok()) << merged.error();
  ASSERT_TRUE(scan.ok()) << scan.error();
  EXPECT_EQ(scan->heights, 200u);
  EXPECT_EQ(scan->slots, want);
}
#endif
