#include "ormek_top_host/disk_guard.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace dg = ormek_top::disk_guard;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t G = uint64_t{1} << 30;

struct FloorEnv {
  explicit FloorEnv(const char* v) {
    if (v) ::setenv("ORMEK_MIN_FREE_GB", v, 1);
    else ::unsetenv("ORMEK_MIN_FREE_GB");
  }
  ~FloorEnv() {
    ::unsetenv("ORMEK_MIN_FREE_GB");
    dg::set_free_bytes_for_tests(nullptr);
  }
};

}  // namespace

TEST(DiskGuard, FloorTable) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<uint64_t> floor;
  } cases[] = {
      {std::nullopt, 4 * G},     {"", 4 * G},        {"   ", 4 * G},          {"0", std::nullopt},
      {"-0", std::nullopt},      {"0.0", std::nullopt}, {"0.5", 536870912},   {"-3", 4 * G},
      {"abc", 4 * G},            {"inf", 4 * G},     {"-inf", 4 * G},         {"nan", 4 * G},
      {" 2 ", 2 * G},            {"10", 10 * G},     {"1e400", 4 * G},        {"0x10", 4 * G},
      {"1e30", UINT64_MAX},      {"\xff", 4 * G},    {"1.0000000001", G},
  };
  for (const auto& c : cases) EXPECT_EQ(dg::start_floor(c.value), c.floor) << (c.value ? *c.value : "<unset>");
}

TEST(DiskGuard, DefaultOnDecidesUnsetAndBlank) {
  {
    FloorEnv e(nullptr);
    EXPECT_EQ(dg::node_floor(false), std::nullopt);
    EXPECT_EQ(dg::node_floor(true), 4 * G);
  }
  {
    FloorEnv e("  ");
    EXPECT_EQ(dg::node_floor(false), std::nullopt);
    EXPECT_EQ(dg::node_floor(true), 4 * G);
  }
  {
    FloorEnv e("abc");
    EXPECT_EQ(dg::node_floor(false), 4 * G);
  }
}

TEST(DiskGuard, WatcherRounds) {
  using R = dg::Round;
  // Default floor: warn below 4 GB, at most every ten minutes; stop below 1 GB even right after a warning.
  EXPECT_EQ(dg::judge(5 * G, 4 * G, std::nullopt, 100), R::kNothing);
  EXPECT_EQ(dg::judge(3 * G, 4 * G, std::nullopt, 100), R::kWarn);
  EXPECT_EQ(dg::judge(3 * G, 4 * G, 100, 699), R::kNothing);
  EXPECT_EQ(dg::judge(3 * G, 4 * G, 100, 700), R::kWarn);
  EXPECT_EQ(dg::judge(G - 1, 4 * G, 100, 101), R::kStop);
  EXPECT_EQ(dg::judge(std::nullopt, 4 * G, std::nullopt, 0), R::kNothing);
  // A floor of 0.5 GB: the stop level is the floor, so it never warns.
  EXPECT_EQ(dg::judge(536870911, 536870912, std::nullopt, 0), R::kStop);
  EXPECT_EQ(dg::judge(536870912, 536870912, std::nullopt, 0), R::kNothing);
}

TEST(DiskGuard, TextsByteExact) {
  EXPECT_EQ(dg::warn_text(3 * G + G / 2, "/d", 4 * G),
            "⚠ ormek-top: 3.5 GB free on the disk that holds /d — the node stops itself below 1 GB");
  EXPECT_EQ(dg::warn_text(G, "/d", 2 * G + G / 2),
            "⚠ ormek-top: 1.0 GB free on the disk that holds /d — the node stops itself below 1 GB");
  EXPECT_EQ(dg::stop_text(G / 4, "/d"),
            "stopping the node: only 0.25 GB free on the disk that holds /d — it saves its state and stops before the "
            "disk is full. Free some space (or move the chain: ORMEK_TOP_DB) and start again.");
  EXPECT_EQ(dg::refusal_short(G, 4 * G),
            "disk nearly full: 1.00 GB free, needs 4.00 GB — free space or set "
            "ORMEK_TOP_DB=<big disk>/ormek-top-blocks.db");
  EXPECT_EQ(dg::refusal_text(3 * G, "/data", 4 * G),
            "not starting the node: 3.00 GB free on the disk that holds /data (it needs 4.00 GB; a full disk stops other "
            "programs too). Free some space, or keep the chain on a bigger disk: set "
            "ORMEK_TOP_DB=<big disk>/ormek-top-blocks.db and start again. (ORMEK_MIN_FREE_GB=<GB> changes the limit, 0 "
            "turns it off.)");
}

TEST(DiskGuard, StartCheck) {
  dg::set_free_bytes_for_tests([](const fs::path&) { return std::optional<uint64_t>(3 * G); });
  {
    FloorEnv e(nullptr);
    EXPECT_TRUE(dg::check_start("/d", true).has_value());
    EXPECT_FALSE(dg::check_start("/d", false).has_value());
  }
  {
    FloorEnv e("0");
    EXPECT_FALSE(dg::check_start("/d", true).has_value());  // off: starts on a full disk
  }
  {
    FloorEnv e("2");
    EXPECT_FALSE(dg::check_start("/d", true).has_value());
  }
  dg::set_free_bytes_for_tests([](const fs::path&) { return std::optional<uint64_t>(); });
  {
    FloorEnv e("100");
    EXPECT_FALSE(dg::check_start("/d", true).has_value());  // unknown never refuses
  }
}

TEST(DiskGuard, FreeBytesWalksUpToAnExistingDirectory) {
  const fs::path tmp = fs::temp_directory_path();
  const auto here = dg::free_bytes(tmp);
  ASSERT_TRUE(here.has_value());
  const auto deep = dg::free_bytes(tmp / "no-such-dir-ormek" / "a" / "b");
  ASSERT_TRUE(deep.has_value());
  EXPECT_NEAR(static_cast<double>(*deep), static_cast<double>(*here), 1e9);
  EXPECT_TRUE(dg::free_bytes("relative-missing/x").has_value());
}

TEST(DiskGuard, StoreWatchAndFullSync) {
  {
    FloorEnv e("0");
    EXPECT_EQ(dg::watch_store("/store"), 0);
    EXPECT_FALSE(dg::full_sync_blocked("/store").has_value());
  }
  FloorEnv e(nullptr);
  dg::set_free_bytes_for_tests([](const fs::path&) { return std::optional<uint64_t>(2 * G); });
  EXPECT_EQ(dg::watch_store("/store/blocks.db"), 2);
  EXPECT_EQ(dg::store_state(), 2);
  EXPECT_EQ(dg::STORE_FREE.load(), 2 * G);
  EXPECT_EQ(dg::store_message(true),
            "🛑 block download stopped: only 2.00 GB free on the disk of /store/blocks.db — nothing more is written. "
            "Free space (or move the store: ORMEK_TOP_DB) and start ormek-top again.");
  EXPECT_EQ(dg::store_message(false),
            "⚠ not holding the whole chain: 2.00 GB free on the disk of /store/blocks.db (needs 4.00 GB). Free space, "
            "or set ORMEK_TOP_DB=<big disk>/ormek-top-blocks.db and start again. (ORMEK_MIN_FREE_GB=0 turns this "
            "check off.)");
  // The first call fixes the store path; a later one still measures it.
  dg::set_free_bytes_for_tests([](const fs::path& p) {
    return p == fs::path("/store/blocks.db") ? std::optional<uint64_t>(G / 2) : std::optional<uint64_t>(100 * G);
  });
  EXPECT_EQ(dg::watch_store("/elsewhere"), 3);
  dg::set_free_bytes_for_tests([](const fs::path&) { return std::optional<uint64_t>(); });
  EXPECT_EQ(dg::watch_store("/elsewhere"), 0);
  EXPECT_EQ(dg::STORE_FREE.load(), dg::kUnknown);
  EXPECT_EQ(dg::store_state(), 1);

  dg::set_free_bytes_for_tests([](const fs::path&) { return std::optional<uint64_t>(3 * G); });
  auto blocked = dg::full_sync_blocked("/no/such/store.db");
  ASSERT_TRUE(blocked.has_value());
  EXPECT_NE(blocked->find("3.00 GB free on the disk of /no/such/store.db (needs 4.00 GB)"), std::string::npos);
}

// The store's watch thread is detached: a measurement under way while the process exits
// must end on whole objects. A child's watch measures through a fake that, on the thread's
// first round (20 s in), has the child run its exit handlers and static destructors
// (__cxa_finalize, which exit runs, then returns) and then reads what it captured; the
// child ends after the fake has returned.
extern "C" void __cxa_finalize(void*);
TEST(DiskGuardThread, AMeasurementUnderWayAtExitEndsOnWholeObjects) {
  // A fresh process: no thread or set-once state of an earlier test in the same binary
  // (a watcher started once per process would never start in a forked copy).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [&] {
    int entered[2];
    if (::pipe(entered) != 0) std::_Exit(3);
    ::unsetenv("ORMEK_MIN_FREE_GB");
    static std::atomic<int> calls{0};
    static std::atomic<bool> returned{false};
    const std::string where = "a captured text longer than a short string's buffer";
    dg::set_free_bytes_for_tests([where, fd = entered[1]](const fs::path&) {
      if (calls++ == 0) return std::optional<uint64_t>(100 * G);  // watch_store's own first measurement
      (void)!::write(fd, "x", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const auto free = std::optional<uint64_t>(where.size() * G);
      returned = true;
      return free;
    });
    (void)dg::watch_store("/store/blocks.db");
    char b = 0;
    (void)!::read(entered[0], &b, 1);  // the thread's round is under way
    __cxa_finalize(nullptr);
    for (int i = 0; i < 300 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::_Exit(returned ? 0 : 4);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}
