/*
 * Checks how free and total disk space are read from df output, which directory is measured when
 * the store does not exist yet, and how the job that opens the store reports its result. The job
 * gets a promise, a progress object, a shared slot and an opener. Success delivers the store
 * through the promise and fills the slot; failure prints the error and drops the promise. The
 * tests with files work in a fresh temporary directory and remove it at the end.
 */
#include "ormek_top_views/disk_sample.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace su = ormek_top::sync_ui;
namespace fs = std::filesystem;

TEST(DiskSample, DfOutputTable) {
  // Sizes are in 1024-byte blocks, so the first row's 100 total and 60 available become 102400 and
  // 61440 bytes.
  const std::string head = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  struct Case {
    std::string out;
    std::optional<uint64_t> free, total;
  } cases[] = {
      {head + "/dev/sda1 100 40 60 40% /\n", 61440, 102400},
      {head + "/dev/sda1 100 40 60 40% /\r\n", 61440, 102400},
      {head + "a 100 40", std::nullopt, 102400},
      {head + "a +100 40 +7", 7168, 102400},
      {head + "a -5 40 1e3", std::nullopt, std::nullopt},
      {head + "a", std::nullopt, std::nullopt},
      {head, std::nullopt, std::nullopt},
      {"Filesystem only", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {head + "a 18014398509481984 0 18014398509481983", 18446744073709550592u, std::nullopt},
      {head + "  a\t100   1  2  x\nsecond 9 9 9", 2048, 102400},
  };
  for (const auto& c : cases) {
    // The two numbers fail independently. In the row with the huge sizes the total is 2^54 blocks,
    // which times 1024 is 2^64 and does not fit, while one block less still gives a free size.
    const auto [free, total] = su::parse_df(c.out);
    EXPECT_EQ(free, c.free) << c.out;
    EXPECT_EQ(total, c.total) << c.out;
  }
}

TEST(DiskSample, MissingStoreMeasuresItsParent) {
  char tmpl[] = "/tmp/ormek-top-disk-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const auto store = dir / "not-yet" / "blocks.db";
  // Neither not-yet nor blocks.db exists, so the search has to climb two levels to reach dir.
  EXPECT_EQ(su::nearest_existing(store), dir);
  const auto sample = su::sample_once(store, [](const fs::path&) { return vesk_core::Result<uint64_t, std::string>(uint64_t{0}); });
  EXPECT_FALSE(sample.store_bytes);  // 0 is no size
  EXPECT_TRUE(sample.total_bytes);   // from the parent's volume (df is on every build host)
  fs::remove_all(dir);
}

TEST(DiskSample, StoreOpenFailureIsTracedAndClosesTheChannel) {
  char tmpl[] = "/tmp/ormek-top-trace-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  std::promise<ormek_top_sync::block_sync::OpenedStore> out;
  auto fut = out.get_future();
  auto progress = ormek_block_store::OpenProgress::make();
  auto slot = std::make_shared<ormek_top::StoreDbSlot>();
  // Capturing has to begin before the job runs, because the error line is written while the
  // opener's failure is handled.
  testing::internal::CaptureStderr();
  su::open_store_job(std::move(out), (dir / "db").string(), true, progress, slot,
                     [](const std::string&, bool, const auto& p) {
                       p->mark_finished();
                       return vesk_core::Result<ormek_top_sync::block_sync::OpenedStore, std::string>(
                           vesk_core::Err(std::string("disk full")));
                     });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ormek-top: disk full\n");
  // The promise was moved into the job and destroyed there without a value, so the waiting side
  // gets a broken-promise error instead of blocking forever.
  EXPECT_THROW(fut.get(), std::future_error);
  EXPECT_FALSE(slot->get());
  fs::remove_all(dir);
}

TEST(DiskSample, OpenedStoreFillsAnEmptySlotOnly) {
  char tmpl[] = "/tmp/ormek-top-store-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  auto slot = std::make_shared<ormek_top::StoreDbSlot>();
  auto open = [&](const std::string& p, bool, const auto&) {
    // A real store is opened here, since the slot is filled with its database handle.
    auto s = ormek_block_store::BlockStore::open(p);
    if (!s.ok()) return vesk_core::Result<ormek_top_sync::block_sync::OpenedStore, std::string>(vesk_core::Err(std::string("open")));
    return vesk_core::Result<ormek_top_sync::block_sync::OpenedStore, std::string>(
        ormek_top_sync::block_sync::OpenedStore{std::move(s).value(), "moved", {}, {}});
  };
  std::promise<ormek_top_sync::block_sync::OpenedStore> out;
  auto fut = out.get_future();
  su::open_store_job(std::move(out), (dir / "a").string(), true, nullptr, slot, open);
  // get() moves the opened store out of the future, so it can be called once.
  auto first = fut.get();
  EXPECT_EQ(first.notice, "moved");
  ASSERT_TRUE(slot->get());
  EXPECT_FALSE(slot->set_once(first.store.db_handle()));  // the first value stays
  fs::remove_all(dir);
}
