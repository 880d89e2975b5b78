// Linkage verification: break texts, hash text, and both verifiers over the same stores.
#include "ormek_top_sync/chain_verify.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "support.hpp"
#include "vesk_core/hex.hpp"

namespace {

using namespace ormek_top_sync::chain_verify;
using ormek_block_store::block_hash_text;
using sv_test::good_chain;

std::string hex(const vesk_core::Hash32& h) { return vesk_core::hex_encode(vesk_core::ByteSpan(h.data(), h.size())); }

TEST(BreakTexts, DisplayOfEveryReason) {
  const std::string a(64, 'a'), b(64, 'b');
  struct Case {
    BreakReason reason;
    std::string text;
  };
  const std::vector<Case> cases = {
      {BreakReason::missing(), "missing (download frontier)"},
      {BreakReason::precheck("wrong header version: expected 0, got 1"),
       "precheck failed: wrong header version: expected 0, got 1"},
      {BreakReason::precheck(corrupt_hash_text(42)), "precheck failed: corrupt stored hash_hex at h=42"},
      {BreakReason::linkage(a, b, 7),
       "parent linkage broken at h=7: header.parent_hash=" + b + " but hash(block[6])=" + a},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reason.to_string(), c.text);
}

TEST(DecodeHashHex, OnlyEvenHexOfExactly32Bytes) {
  const std::string lower = std::string(62, '0') + "ab";
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {lower, true},
      {std::string(62, '0') + "AB", true},
      {std::string(63, '0'), false},
      {std::string(65, '0'), false},
      {std::string(66, '0'), false},
      {std::string(62, '0') + "zz", false},
      {"", false},
      {" " + std::string(62, '0') + "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_hash_hex(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ((*decode_hash_hex(lower))[31], 0xAB);
}

enum class Verifier { Parallel, Sequential };

class BothVerifiers : public ::testing::TestWithParam<Verifier> {
 protected:
  VerifyReport run(ormek_block_store::BlockStore& s, uint64_t n) {
    if (GetParam() == Verifier::Parallel) return verify_to_parallel(s, n);
    return verify_sequential(s, n, [this](std::string line) { lines.push_back(std::move(line)); });
  }
  std::vector<std::string> lines;
};

INSTANTIATE_TEST_SUITE_P(Verifiers, BothVerifiers, ::testing::Values(Verifier::Parallel, Verifier::Sequential),
                         [](const auto& info) { return info.param == Verifier::Parallel ? "Parallel" : "Sequential"; });

TEST_P(BothVerifiers, EmptyStoreIsMissingAtFromAndWritesNothing) {
  sv_test::StoreDir d;
  auto s = d.open();
  auto r = run(s, 100);
  EXPECT_EQ(r, (VerifyReport{std::pair{uint64_t{0}, BreakReason::missing()}, 0, 0}));
  EXPECT_EQ(s.verified, 0u);
}

TEST_P(BothVerifiers, FromBaseSkipsTheFirstParentAndPersists) {
  sv_test::StoreDir d;
  {
    auto s = d.open();
    vesk_core::Hash32 stranger{};
    stranger.fill(0x5A);  // block 0's parent is not stored: never compared
    sv_test::put_trusted(s, good_chain(0, 9, stranger));
    auto r = run(s, 100);
    EXPECT_EQ(r, (VerifyReport{std::pair{uint64_t{10}, BreakReason::missing()}, 10, 10}));
    EXPECT_EQ(s.verified, 10u);
  }
  auto again = d.open();
  EXPECT_EQ(again.verified, 10u);
}

TEST_P(BothVerifiers, FromAboveBaseChecksAgainstTheStoredBlockBelow) {
  sv_test::StoreDir d;
  auto s = d.open();
  auto low = good_chain(0, 4);
  auto high = good_chain(5, 9, vesk_core::Hash32{}, 1);  // 5 names a parent other than block 4
  sv_test::put_trusted(s, low);
  sv_test::put_trusted(s, high);
  s.set_verified_to(5);
  ASSERT_EQ(s.verified, 5u);
  auto r = run(s, 100);
  ASSERT_TRUE(r.first_break);
  EXPECT_EQ(r.first_break->first, 5u);
  EXPECT_EQ(r.first_break->second, BreakReason::linkage(block_hash_text(low[4]), hex(high[0].parent_hash), 5));
  EXPECT_NE(r.first_break->second.to_string().find("hash(block[4])=" + block_hash_text(low[4])), std::string::npos);
  EXPECT_EQ(r.checked, 0u);
  EXPECT_EQ(r.verified_to, 5u);
}

TEST_P(BothVerifiers, ShortStoredHashStopsAfterTheHeightsBelow) {
  sv_test::StoreDir d;
  auto s = d.open();
  auto c = good_chain(0, 12);
  sv_test::put_trusted(s, c);
  const std::string real = block_hash_text(c[7]);
  sv_test::put_raw_row(s, c[7], real, real.substr(0, 63));
  auto r = run(s, 100);
  EXPECT_EQ(r, (VerifyReport{std::pair{uint64_t{7}, BreakReason::precheck("corrupt stored hash_hex at h=7")}, 7, 7}));
  EXPECT_EQ(s.verified, 7u);
}

// A row whose header was changed after its hash text was written: the hash text still
// decodes and the next block still names it, but it is not the header's hash. At the first
// height, in the middle of a group hashed together, and either side of a read range's end.
TEST_P(BothVerifiers, StoredHashIsRecomputedFromTheHeader) {
  for (const uint64_t at : {uint64_t{0}, uint64_t{6}, uint64_t{17}, uint64_t{127}, uint64_t{128}, uint64_t{299}}) {
    sv_test::StoreDir d;
    auto s = d.open();
    auto c = good_chain(0, 300);
    sv_test::put_trusted(s, c);
    auto tampered = c[at];
    tampered.tx_count = 99;
    const std::string real = block_hash_text(c[at]);
    sv_test::put_raw_row(s, tampered, real, real);
    auto r = run(s, 1000);
    EXPECT_EQ(r, (VerifyReport{std::pair{at, BreakReason::precheck(corrupt_hash_text(at))}, at, at})) << at;
  }
}

TEST_P(BothVerifiers, PrecheckFailureFiveAboveFrom) {
  sv_test::StoreDir d;
  auto s = d.open();
  auto c = good_chain(0, 20);
  c[13].version = 1;  // from 8: the sixth height fails
  sv_test::put_trusted(s, c);
  s.set_verified_to(8);
  auto r = run(s, 100);
  ASSERT_TRUE(r.first_break);
  EXPECT_EQ(r.first_break->first, 13u);
  EXPECT_EQ(r.first_break->second, BreakReason::precheck("wrong header version: expected 0, got 1"));
  EXPECT_EQ(r.checked, 5u);
  EXPECT_EQ(r.verified_to, 13u);
  EXPECT_EQ(s.verified, 13u);
}

// The first stop is looked for on the pool, range by range (20,000 heights: ranges of
// 5,000): a linkage break at the first height of a range (its parent's row in the range
// below), and a break found early in a later range while an earlier one holds the first.
TEST_P(BothVerifiers, FirstBreakInHeightOrderWhereverTheRangesEnd) {
  struct Case {
    uint64_t linkage_at;
    std::optional<uint64_t> precheck_at;  // a later break besides
  };
  for (const Case& k : {Case{10000, std::nullopt}, Case{9000, uint64_t{17000}}}) {
    sv_test::StoreDir d;
    auto s = d.open();
    auto low = good_chain(0, k.linkage_at - 1);
    auto high = good_chain(k.linkage_at, 19999, vesk_core::Hash32{}, 1);
    if (k.precheck_at) high[*k.precheck_at - k.linkage_at].version = 1;
    sv_test::put_trusted(s, low);
    sv_test::put_trusted(s, high);
    auto r = run(s, 30000);
    ASSERT_TRUE(r.first_break) << k.linkage_at;
    EXPECT_EQ(r.first_break->first, k.linkage_at);
    EXPECT_EQ(r.first_break->second,
              BreakReason::linkage(block_hash_text(low.back()), hex(high[0].parent_hash), k.linkage_at));
    EXPECT_EQ(r.checked, k.linkage_at);
    EXPECT_EQ(s.verified, k.linkage_at);
  }
}

TEST_P(BothVerifiers, WatermarkIsCappedByTheStore) {
  sv_test::StoreDir d;
  auto s = d.open();
  auto c = good_chain(0, 9);
  sv_test::put_trusted(s, c);
  s.synced = 4;  // the store claims less than it holds: the write is capped there
  auto r = run(s, 100);
  EXPECT_EQ(r.verified_to, 10u);
  EXPECT_EQ(s.verified, 4u);
}

TEST_P(BothVerifiers, StartsAtTheWatermark) {
  sv_test::StoreDir d;
  auto s = d.open();
  auto c = good_chain(0, 9);
  c[3].version = 2;  // below the watermark: not looked at again
  sv_test::put_trusted(s, c);
  s.set_verified_to(6);
  auto r = run(s, 100);
  EXPECT_EQ(r.verified_to, 10u);
  EXPECT_EQ(r.checked, 4u);
}

TEST(VerifyToParallel, ZeroBlocksReportsFromWithoutBreak) {
  sv_test::StoreDir d;
  auto s = d.open();
  sv_test::put_trusted(s, good_chain(0, 9));
  s.set_verified_to(3);
  EXPECT_EQ(verify_to_parallel(s, 0), (VerifyReport{std::nullopt, 3, 0}));
}

TEST(VerifyToParallel, MaxBlocksEndsWithoutFrontierBreak) {
  sv_test::StoreDir d;
  auto s = d.open();
  sv_test::put_trusted(s, good_chain(0, 9));
  EXPECT_EQ(verify_to_parallel(s, 4), (VerifyReport{std::nullopt, 4, 4}));
  // Across the parallel read rounds (4,096 heights each) the first hole still ends it.
  sv_test::put_trusted(s, good_chain(10, 9000, s.get_stored_at_height(9)->header.hash()));
  EXPECT_EQ(verify_to_parallel(s, 100000), (VerifyReport{std::pair{uint64_t{9001}, BreakReason::missing()}, 9001, 8997}));
}

TEST(VerifyToParallel, HoleOrBadIndexEntryAnywhereInARange) {
  // Stored and flushed to tables, then one height's index entry changed in the memtable:
  // removed, not UTF-8, or naming no row. Wherever it falls (a range's first or last
  // height, the chain's ends), the pass stops there as a missing block.
  enum class Change { Removed, NotText, NoRow };
  struct Case {
    Change change;
    uint64_t height;
  };
  const std::vector<Case> cases = {{Change::Removed, 0},   {Change::Removed, 255}, {Change::Removed, 256},
                                   {Change::Removed, 699}, {Change::NotText, 1},   {Change::NotText, 511},
                                   {Change::NoRow, 257},   {Change::NoRow, 698}};
  for (const auto& c : cases) {
    sv_test::StoreDir d;
    auto s = d.open();
    sv_test::put_trusted(s, good_chain(0, 699));
    ASSERT_TRUE(s.db.flush().ok());
    const auto key = ormek_block_store::height_key(c.height);
    const vesk_core::ByteSpan k(key.data(), key.size());
    if (c.change == Change::Removed) {
      ASSERT_TRUE(s.db.del(k).ok());
    }
    if (c.change == Change::NotText) {
      ASSERT_TRUE(s.db.put(k, ormek_block_store::as_bytes("\xff\xfe")).ok());
    }
    if (c.change == Change::NoRow) {
      ASSERT_TRUE(s.db.put(k, ormek_block_store::as_bytes(std::string(64, 'e'))).ok());
    }
    EXPECT_EQ(verify_to_parallel(s, 100000),
              (VerifyReport{std::pair{c.height, BreakReason::missing()}, c.height, c.height}))
        << int(c.change) << " at " << c.height;
  }
}

#if defined(__SANITIZE_ADDRESS__)
// The leak checker looking while passes run, as it does when a process exits in the middle
// of one (the dashboard quitting during a verification): every buffer a pass holds must be
// reachable from where it keeps it.
TEST(VerifyToParallel, APassInFlightHoldsNothingALeakCheckCannotSee) {
  sv_test::StoreDir d;
  auto s = d.open();
  sv_test::put_trusted(s, good_chain(0, 19999));
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread runner([&] {
    while (!stop.load()) {
      s.set_verified_to(0);
      (void)verify_to_parallel(s, 20000);
      passes.fetch_add(1);
    }
  });
  int leaks = 0;
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    leaks += __lsan_do_recoverable_leak_check();
  }
  stop = true;
  runner.join();
  EXPECT_GT(passes.load(), 0);
  EXPECT_EQ(leaks, 0);
}
#endif

TEST(VerifySequential, WindowHoldingTenOfAHundred) {
  sv_test::StoreDir d;
  auto s = d.open();
  sv_test::put_trusted(s, good_chain(0, 9));
  std::vector<std::string> lines;
  auto r = verify_sequential(s, 100, [&](std::string l) { lines.push_back(std::move(l)); });
  EXPECT_EQ(r, (VerifyReport{std::pair{uint64_t{10}, BreakReason::missing()}, 10, 10}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[verify] sequential pass: window 10 heights from 0 · index ")) << lines[0];
  EXPECT_NE(lines[0].find(" M pairs, 10 wanted bodies)"), std::string::npos) << lines[0];
}

TEST(VerifySequential, FullWindowHasNoFrontierBreak) {
  sv_test::StoreDir d;
  auto s = d.open();
  sv_test::put_trusted(s, good_chain(0, 9));
  EXPECT_EQ(verify_sequential(s, 10, [](std::string) {}), (VerifyReport{std::nullopt, 10, 10}));
}

TEST(VerifySequential, FailedScanFallsBackToTheParallelPass) {
  sv_test::StoreDir d;
  auto s = d.open();
  auto c = good_chain(0, 9);
  sv_test::put_trusted(s, c);
  const auto key = ormek_block_store::height_key(5);
  ASSERT_TRUE(s.db.put(vesk_core::ByteSpan(key.data(), key.size()), ormek_block_store::as_bytes("short")).ok());
  std::vector<std::string> lines;
  auto r = verify_sequential(s, 100, [&](std::string l) { lines.push_back(std::move(l)); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[verify] sequential pass failed (height index at h=5 is not a 64-char hash) — per-height pass this tick");
  // The parallel pass reads index entry 5 as a missing block.
  EXPECT_EQ(r, (VerifyReport{std::pair{uint64_t{5}, BreakReason::missing()}, 5, 5}));
}

TEST(VerifySequential, UndecodableRowIsMissing) {
  sv_test::StoreDir d;
  auto s = d.open();
  auto c = good_chain(0, 9);
  sv_test::put_trusted(s, c);
  ASSERT_TRUE(s.db.put(ormek_block_store::as_bytes(block_hash_text(c[4])), ormek_block_store::as_bytes("\x07junk")).ok());
  auto r = verify_sequential(s, 100, [](std::string) {});
  EXPECT_EQ(r, (VerifyReport{std::pair{uint64_t{4}, BreakReason::missing()}, 4, 4}));
}

}  // namespace
