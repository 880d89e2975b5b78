// The store path, the network id, the markers, the asides, the lock and the open sequence.
#include "ormek_top_sync/store_lifecycle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ormek_top_base/base.hpp"
#include "support.hpp"
#include "vesk_core/env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ormek_top_sync::store_lifecycle;

TEST(StoreLifecycle, NetworkId) { EXPECT_EQ(build_network_id(), "ormek-g3"); }

TEST(StoreLifecycle, DbPathTable) {
  using O = std::optional<std::string>;
  struct Case {
    O db, local, home, profile;
    std::string want;
  };
  const std::string tmp = [] {
    std::string t = std::filesystem::temp_directory_path().string();
    while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.pop_back();
    return t + "/ormek-top-blocks.db";
  }();
  const std::vector<Case> cases = {
      {"/data/store", "/l", "/h", "/p", "/data/store"},
      {"  /data/store ", "/l", "/h", "/p", "  /data/store "},  // used with its blanks
      {"   ", "/l", "/h", "/p", "/l/ormek-top-blocks.db"},       // blanks only: ignored
      {"", std::nullopt, "/h", "/p", "/h/ormek-top-blocks.db"},
      {"\xff", std::nullopt, std::nullopt, "/p//", "/p/ormek-top-blocks.db"},
      {std::nullopt, "C:\\Users\\x\\AppData\\Local\\\\/", "/h", "/p", "C:\\Users\\x\\AppData\\Local/ormek-top-blocks.db"},
      {std::nullopt, "", "/h", "/p", "/ormek-top-blocks.db"},  // set but empty still wins
      {std::nullopt, "\xfe", "/h", "/p", "/h/ormek-top-blocks.db"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, tmp},
  };
  for (const auto& c : cases) {
    sv_test::EnvGuard a("ORMEK_TOP_DB", c.db), b("LOCALAPPDATA", c.local), h("HOME", c.home),
        p("USERPROFILE", c.profile);
    EXPECT_EQ(ormek_top_db_path(), c.want);
  }
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(text.data(), std::streamsize(text.size()));
}

// A private directory that is also the process's temporary directory (the trace, light
// stores) while the fixture lives; the legacy import points nowhere.
class Lifecycle : public ::testing::Test {
 protected:
  Lifecycle()
      : tmp_guard_("TMPDIR", (root_.path() / "tmp").string()),
        dezuro_guard_("ORMEK_DEZURO_DIR", (root_.path() / "no-legacy").string()),
        limit_guard_("ORMEK_TOP_BOOT_STORE_LIMIT_MB", std::nullopt),
        force_guard_("ORMEK_TOP_FORCE_STORE", std::nullopt),
        timeout_guard_("ORMEK_TOP_OPEN_TIMEOUT_SECS", std::nullopt) {
    fs::create_directories(root_.path() / "tmp");
    fs::create_directories(root_.path() / "data");
    db_ = fs::canonical(root_.path() / "data").string() + "/ormek-top-blocks.db";
  }
  std::string trace() const {
    auto p = ormek_top_base::boot_trace_path();
    return p ? slurp(*p) : std::string();
  }
  // A store directory holding one file of `bytes` (sparse: only its listed length counts).
  void fill_store(uint64_t bytes = 10) {
    fs::create_directories(db_);
    std::ofstream(db_ + "/data.sst") << "x";
    fs::resize_file(db_ + "/data.sst", bytes);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(fs::path(db_).parent_path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  sv_test::StoreDir root_;
  sv_test::EnvGuard tmp_guard_, dezuro_guard_, limit_guard_, force_guard_, timeout_guard_;
  std::string db_;
};

TEST(StoreLifecycleText, HumanBytes) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {68719476736ull, "64.0 GiB"},
      {1099511627776ull * 1024, "1024.0 TiB"},
      {UINT64_MAX, "16777216.0 TiB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(human_bytes(n), want) << n;
}

TEST(StoreLifecycleText, ForeignBreak) {
  EXPECT_TRUE(is_foreign_chain_break("precheck failed: wrong network id"));
  EXPECT_FALSE(is_foreign_chain_break("Wrong Network Id"));
  EXPECT_EQ(foreign_chain_report(7, "wrong network id"),
            "h=7: wrong network id — this store holds blocks from another chain; restart ormek-top and it clears "
            "itself");
}

TEST(StoreLifecycleText, MarkerTextAndAsideLabel) {
  EXPECT_EQ(marker_text(" ormek-g3\r\n"), "ormek-g3");
  EXPECT_EQ(marker_text("\xff ok"), "\xEF\xBF\xBD ok");
  EXPECT_EQ(marker_text(std::string(4096, 'a') + "b"), std::string(4096, 'a'));
  using O = std::optional<std::string>;
  const std::vector<std::pair<O, std::string>> labels = {
      {std::nullopt, "pre-netid"},
      {"ormek-g2", "ormek-g2"},
      {"ormek-", "ormek-"},
      {"ormek", "foreign"},
      {"foreign-chain-detected", "foreign"},
      {"ormek-/../../etc", "foreign"},  // never a path out of the store's directory
      {"ormek-..", "foreign"},
      {"ormek-a b", "foreign"},
      {"ormek-" + std::string(58, 'x'), "ormek-" + std::string(58, 'x')},
      {"ormek-" + std::string(59, 'x'), "foreign"},
  };
  for (const auto& [held, want] : labels) EXPECT_EQ(aside_label(held), want) << held.value_or("none");
}

TEST_F(Lifecycle, DirSizeCapped) {
  EXPECT_EQ(*dir_size_capped(db_, 100), 0u);  // missing
  fs::create_directories(db_ + "/a/b");
  spit(db_ + "/one", "12345");
  spit(db_ + "/a/two", "123");
  spit(db_ + "/a/b/three", "1234567");
  fs::create_symlink(db_ + "/a/b/three", db_ + "/link");  // its own length, never followed
  fs::create_directory_symlink(db_ + "/a", db_ + "/dirlink");
  const uint64_t links = fs::read_symlink(db_ + "/link").string().size() + fs::read_symlink(db_ + "/dirlink").string().size();
  EXPECT_EQ(*dir_size_capped(db_, UINT64_MAX), 15 + links);
  EXPECT_EQ(*dir_size_capped(db_ + "/one", 0), 5u);  // a file: its length
  // Cap 0 stops at the first non-empty file; the directory's own files come before the
  // subdirectory's.
  const std::string d = db_ + "/a";
  spit(d + "/empty", "");
  EXPECT_EQ(*dir_size_capped(d, 0), 3u);
  EXPECT_EQ(*dir_size_capped(d, 2), 3u);
  EXPECT_EQ(*dir_size_capped(d, 3), 10u);
}

TEST_F(Lifecycle, BootLimitAndTimeoutSettings) {
  using O = std::optional<std::string>;
  const std::vector<std::pair<O, uint64_t>> limits = {
      {std::nullopt, kDefaultBootStoreLimit}, {"0", UINT64_MAX},   {"+10", 10u << 20},
      {" 10 ", 10u << 20},                   {"-5", kDefaultBootStoreLimit},
      {"1e3", kDefaultBootStoreLimit},       {"17592186044416", UINT64_MAX},
      {"17592186044415", 17592186044415ull * 1048576}, {"\xff", kDefaultBootStoreLimit},
  };
  for (const auto& [v, want] : limits) {
    sv_test::EnvGuard g("ORMEK_TOP_BOOT_STORE_LIMIT_MB", v);
    EXPECT_EQ(light_boot_store_limit_bytes(), want) << v.value_or("unset");
  }
  const std::vector<std::pair<O, uint64_t>> timeouts = {
      {std::nullopt, 180}, {"+7", 7}, {" 7", 180}, {"7 ", 180}, {"0", 0}, {"x", 180}};
  for (const auto& [v, want] : timeouts) {
    sv_test::EnvGuard g("ORMEK_TOP_OPEN_TIMEOUT_SECS", v);
    EXPECT_EQ(open_timeout_secs(db_), want) << v.value_or("unset");
  }
  fill_store(kWatchdogOffAbove + 1);
  EXPECT_EQ(open_timeout_secs(db_), ormek_block_store::kNoTimeout);
  EXPECT_NE(trace().find("store is >268435456 bytes — open watchdog DISABLED"), std::string::npos);
}

TEST_F(Lifecycle, OversizedForLightBoot) {
  fill_store(2u << 20);
  {
    sv_test::EnvGuard g("ORMEK_TOP_BOOT_STORE_LIMIT_MB", "1");
    const auto size = oversized_store_for_light_boot(db_, false);
    ASSERT_TRUE(size);
    EXPECT_GT(*size, 1u << 20);
    EXPECT_FALSE(oversized_store_for_light_boot(db_, true));  // want_sync never skips
    sv_test::EnvGuard f("ORMEK_TOP_FORCE_STORE", "0");        // any value forces
    EXPECT_FALSE(oversized_store_for_light_boot(db_, false));
  }
  sv_test::EnvGuard g("ORMEK_TOP_BOOT_STORE_LIMIT_MB", "3");
  EXPECT_FALSE(oversized_store_for_light_boot(db_, false));
}

TEST_F(Lifecycle, NetworkResetTable) {
  struct Case {
    std::optional<std::string> marker;
    bool store;
    std::string aside;  // the moved-aside name, empty when nothing moves
    bool traced;
  };
  const std::vector<Case> cases = {
      {" ormek-g3\n", true, "", false},
      {"foreign-chain-detected", true, "ormek-top-blocks.db.foreign", true},
      {"ormek-g2", true, "ormek-top-blocks.db.ormek-g2", true},
      {"ormek-", true, "ormek-top-blocks.db.ormek-", true},
      {"ormek", true, "ormek-top-blocks.db.foreign", true},
      {"ormek-/../escaped", true, "ormek-top-blocks.db.foreign", true},
      {std::nullopt, true, "ormek-top-blocks.db.pre-netid", true},
      {std::nullopt, false, "", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(fs::path(db_).parent_path());
    fs::create_directories(fs::path(db_).parent_path());
    fs::remove_all(root_.path() / "tmp");
    fs::create_directories(root_.path() / "tmp");
    if (c.marker) spit(db_ + ".netid", *c.marker);
    if (c.store) {
      fill_store();
      spit(db_ + "-wal", "w");
    }
    spit(db_ + ".healver", kHealMarker);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(reset_store_on_network_change(db_));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string label = c.marker.value_or("none");
    if (c.aside.empty()) {
      EXPECT_EQ(err, "") << label;
      EXPECT_FALSE(fs::exists(fs::path(db_).parent_path() / "ormek-top-blocks.db.pre-netid")) << label;
    } else {
      const fs::path a = fs::path(db_).parent_path() / c.aside;
      EXPECT_EQ(slurp(a / "data.sst").size(), 10u) << label;
      EXPECT_EQ(slurp(a.string() + "-wal"), "w") << label;
      EXPECT_TRUE(fs::is_empty(db_)) << label;  // made again, empty
      EXPECT_FALSE(fs::exists(db_ + ".healver")) << label;
      EXPECT_NE(err.find("the old chain's store is KEPT as " + a.string()), std::string::npos) << err;
    }
    if (c.marker != " ormek-g3\n") {
      EXPECT_EQ(slurp(db_ + ".netid"), "ormek-g3") << label;
    }
    const bool traced = trace().find("network-id reset: ") != std::string::npos;
    EXPECT_EQ(traced, c.traced) << label;
    if (!c.store && traced) {
      EXPECT_NE(trace().find("(store existed: false) — now on 'ormek-g3'"), std::string::npos);
    }
  }
}

TEST_F(Lifecycle, TakenAsideNameGetsUnixSeconds) {
  fill_store();
  fs::create_directories(db_ + ".foreign");
  mark_store_foreign(db_);
  EXPECT_EQ(slurp(db_ + ".netid"), "foreign-chain-detected");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(reset_store_on_network_change(db_));
  testing::internal::GetCapturedStderr();
  size_t stamped = 0;
  for (const auto& n : names())
    if (n.starts_with("ormek-top-blocks.db.foreign-")) {
      ++stamped;
      EXPECT_TRUE(vesk_core::parse_unsigned(n.substr(28)).has_value()) << n;
    }
  EXPECT_EQ(stamped, 1u);
}

TEST_F(Lifecycle, FailedAsideKeepsTheStoreAndOpensTheFallback) {
  fill_store();
  spit(db_ + ".netid", "ormek-g2");
  g_refuse_aside_for_tests = [] { return true; };
  testing::internal::CaptureStderr();
  auto r = open_store_with_fallbacks(db_, false, ormek_block_store::OpenProgress::make());
  const std::string err = testing::internal::GetCapturedStderr();
  g_refuse_aside_for_tests = nullptr;
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->path, fallback_store_path(db_, "fallback"));
  EXPECT_EQ(slurp(db_ + "/data.sst").size(), 10u);  // nothing removed
  EXPECT_EQ(slurp(db_ + ".netid"), "ormek-g2");    // so the next start tries again
  EXPECT_NE(err.find("could not move the old store aside (refused for the test); it is KEPT"), std::string::npos)
      << err;
  ASSERT_TRUE(r->notice);
  EXPECT_EQ(*r->notice,
            "⚠ primary block store unavailable (the old store could not be moved aside); using temp store");
}

// A FIFO or a device named as the store (ORMEK_TOP_DB=/dev/full) is no store of ours: the
// network-id reset and the heal leave it where it is, and the start takes the temp store.
TEST_F(Lifecycle, ASpecialFileAtTheStorePathIsNeverMovedAside) {
  for (const char* marker : {"", "ormek-g3"}) {
    SCOPED_TRACE(marker);
    fs::remove_all(fs::path(db_).parent_path());
    fs::create_directories(fs::path(db_).parent_path());
    ASSERT_EQ(::mkfifo(db_.c_str(), 0600), 0);
    if (*marker) spit(db_ + ".netid", marker);  // the reset passes; the heal would move it
    testing::internal::CaptureStderr();
    auto r = open_store_with_fallbacks(db_, false, ormek_block_store::OpenProgress::make());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->path, fallback_store_path(db_, "fallback"));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(db_)));
    for (const auto& n : names()) EXPECT_EQ(n.find(".pre-"), std::string::npos) << n;
    if (!*marker) {
      EXPECT_NE(err.find("could not move the old store aside (" + db_ +
                         " is not a block store (neither a directory nor a file)); it is KEPT"),
                std::string::npos)
          << err;
    }
  }
}

TEST_F(Lifecycle, HealMovesAsideOnce) {
  // A marker in place: nothing happens.
  fill_store();
  spit(db_ + ".healver", std::string(kHealMarker) + "\n");
  EXPECT_TRUE(heal_wedged_store_once(db_));
  EXPECT_TRUE(fs::exists(db_ + "/data.sst"));
  // Another marker text: the store is kept as "pre-heal", the marker written.
  // The skeleton goes with it; a pull's staging copy is dropped.
  spit(db_ + ".healver", "frontier-stall-heal-v7.2.4");
  spit(db_ + "-skeleton", "records");
  spit(db_ + "-skeleton.staging", "half a pull");
  EXPECT_TRUE(heal_wedged_store_once(db_));
  EXPECT_FALSE(fs::exists(db_));
  EXPECT_TRUE(fs::exists(db_ + ".pre-heal/data.sst"));
  EXPECT_EQ(slurp(db_ + ".pre-heal-skeleton"), "records");
  EXPECT_FALSE(fs::exists(db_ + "-skeleton"));
  EXPECT_FALSE(fs::exists(db_ + "-skeleton.staging"));
  EXPECT_EQ(slurp(db_ + ".healver"), kHealMarker);
  EXPECT_NE(trace().find("one-time heal: possibly-wedged store " + db_ + " KEPT as " + db_ + ".pre-heal"),
            std::string::npos);
  // No store at all: only the marker.
  fs::remove(db_ + ".healver");
  EXPECT_TRUE(heal_wedged_store_once(db_));
  EXPECT_EQ(slurp(db_ + ".healver"), kHealMarker);
  // A refused move keeps the store and leaves the marker unwritten.
  fill_store();
  fs::remove(db_ + ".healver");
  g_refuse_aside_for_tests = [] { return true; };
  EXPECT_FALSE(heal_wedged_store_once(db_));
  g_refuse_aside_for_tests = nullptr;
  EXPECT_TRUE(fs::exists(db_ + "/data.sst"));
  EXPECT_FALSE(fs::exists(db_ + ".healver"));
}

TEST_F(Lifecycle, LockIsExclusiveAndReleased) {
  std::string why;
  auto a = StoreLock::take(db_, &why);
  ASSERT_TRUE(a) << why;
  EXPECT_FALSE(StoreLock::take(db_, &why));
  EXPECT_EQ(why, "lock " + db_ + ".lock: held by another process");
  a.reset();
  EXPECT_TRUE(StoreLock::take(db_));
  EXPECT_FALSE(StoreLock::take(root_.path().string() + "/missing-dir/x", &why));
  EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
}

TEST_F(Lifecycle, AStoreInADirectoryNotMadeYetOpensThere) {
  const std::string db = root_.path().string() + "/not-made/yet/ormek-top-blocks.db";
  auto r = open_store_with_fallbacks(db, true, ormek_block_store::OpenProgress::make());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->path, db);
  EXPECT_FALSE(r->notice);
  EXPECT_EQ(slurp(db + ".netid"), "ormek-g3");
}

TEST_F(Lifecycle, FirstOpenWritesMarkersAndHoldsTheLock) {
  auto progress = ormek_block_store::OpenProgress::make();
  auto r = open_store_with_fallbacks(db_, false, progress);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->path, db_);
  EXPECT_FALSE(r->notice);
  EXPECT_TRUE(progress->snapshot().finished);
  EXPECT_EQ(slurp(db_ + ".netid"), "ormek-g3");
  EXPECT_EQ(slurp(db_ + ".healver"), kHealMarker);
  EXPECT_FALSE(StoreLock::take(db_));
  const std::string t = trace();
  for (const char* line : {"network-id reset: store predates the network-id marker; cannot prove it is 'ormek-g3' "
                           "(store existed: false) — now on 'ormek-g3'",
                           "opening block store path=", "mode=background want_sync=false",
                           "block store opened best=0 synced=0 verified=0"})
    EXPECT_NE(t.find(line), std::string::npos) << line;
}

TEST_F(Lifecycle, HeldLockSendsTheSecondToItsFallbacks) {
  auto first = open_store_with_fallbacks(db_, false, ormek_block_store::OpenProgress::make());
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = open_store_with_fallbacks(db_, false, ormek_block_store::OpenProgress::make());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->path, fallback_store_path(db_, "fallback"));
  ASSERT_TRUE(second->notice);
  EXPECT_NE(second->notice->find("store in use by another ormek-top (lock " + db_ + ".lock: held by another process)"),
            std::string::npos)
      << *second->notice;
  auto third = open_store_with_fallbacks(db_, false, ormek_block_store::OpenProgress::make());
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(third->path, fallback_store_path(db_, "volatile-" + std::to_string(::getpid())));
  ASSERT_TRUE(third->notice);
  EXPECT_TRUE(third->notice->starts_with("⚠ block store fallback is volatile (store in use")) << *third->notice;
  EXPECT_EQ(slurp(db_ + ".netid"), "ormek-g3");  // the held store was not touched
}

TEST_F(Lifecycle, AllThreeFailing) {
  spit(db_ + ".netid", "ormek-g3");
  spit(db_ + ".healver", kHealMarker);
  spit(db_, "not a directory");
  spit(fallback_store_path(db_, "fallback"), "not a directory");
  spit(fallback_store_path(db_, "volatile-" + std::to_string(::getpid())), "not a directory");
  auto progress = ormek_block_store::OpenProgress::make();
  auto r = open_store_with_fallbacks(db_, false, progress);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("block store unavailable: primary=")) << r.error();
  EXPECT_NE(r.error().find("; temp="), std::string::npos);
  EXPECT_NE(r.error().find("; volatile="), std::string::npos);
  EXPECT_TRUE(progress->snapshot().finished);
  EXPECT_EQ(slurp(db_), "not a directory");
}

TEST_F(Lifecycle, LightBootOfAnOversizedStore) {
  spit(db_ + ".netid", "ormek-g3");
  spit(db_ + ".healver", kHealMarker);
  fill_store(3u << 20);
  sv_test::EnvGuard g("ORMEK_TOP_BOOT_STORE_LIMIT_MB", "+1");
  auto r = open_store_with_fallbacks(db_, false, ormek_block_store::OpenProgress::make());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->path, light_store_path());
  EXPECT_TRUE(r->path.starts_with((root_.path() / "tmp").string()));
  ASSERT_TRUE(r->notice);
  EXPECT_EQ(*r->notice,
            "⚠ local store is 3.0 MiB on disk; dashboard started on a fresh light store. Use --sync or "
            "ORMEK_TOP_FORCE_STORE=1 to reopen it.");
  EXPECT_NE(trace().find("primary block store is 3145728 bytes; skipping open and using volatile " + r->path),
            std::string::npos);
}

TEST_F(Lifecycle, StaleTemporaryStoresOfEndedProcessesGo) {
  const fs::path tmp = root_.path() / "tmp";
  const std::string mine = std::to_string(::getpid());
  const std::string gone = "999999999";  // above any pid the kernel hands out
  for (const auto& n : {"ormek-top-light-" + gone + ".db", "ormek-top-light-" + mine + ".db", std::string("ormek-top-light-x.db")})
    fs::create_directories(tmp / n);
  for (const auto& t : {"volatile-" + gone, "volatile-" + mine, std::string("fallback"), std::string("volatile-")})
    fs::create_directories(fallback_store_path(db_, t));
  spit(fallback_store_path(db_, "volatile-" + gone) + ".lock", "");
  spit(fallback_store_path(db_, "volatile-" + gone) + "-skeleton", "skeleton");
  EXPECT_EQ(remove_stale_temp_stores(db_), 2u);
  EXPECT_FALSE(fs::exists(tmp / ("ormek-top-light-" + gone + ".db")));
  EXPECT_TRUE(fs::exists(tmp / ("ormek-top-light-" + mine + ".db")));
  EXPECT_TRUE(fs::exists(tmp / "ormek-top-light-x.db"));
  EXPECT_FALSE(fs::exists(fallback_store_path(db_, "volatile-" + gone)));
  EXPECT_FALSE(fs::exists(fallback_store_path(db_, "volatile-" + gone) + ".lock"));
  EXPECT_FALSE(fs::exists(fallback_store_path(db_, "volatile-" + gone) + "-skeleton"));
  EXPECT_TRUE(fs::exists(fallback_store_path(db_, "volatile-" + mine)));
  EXPECT_TRUE(fs::exists(fallback_store_path(db_, "fallback")));
  // A store whose lock is held stays, whatever its name says.
  fs::create_directories(fallback_store_path(db_, "volatile-" + gone));
  auto held = StoreLock::take(fallback_store_path(db_, "volatile-" + gone));
  ASSERT_TRUE(held);
  EXPECT_EQ(remove_stale_temp_stores(db_), 0u);
}

TEST_F(Lifecycle, FallbackPath) {
  EXPECT_EQ(fallback_store_path(db_, "fallback"), db_ + ".fallback");
  EXPECT_EQ(fallback_store_path("relative-store-that-does-not-exist", "x"), "./relative-store-that-does-not-exist.x");
  EXPECT_EQ(fallback_store_path("/", "x"), "/ormek-top-blocks.db.x");
}

}  // namespace
