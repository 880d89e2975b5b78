#include "ormek_top_host/boot_health.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ormek_top_host/release_settings.hpp"
#include "ormek_top_host/self_update.hpp"
#include "release_fixture.hpp"
#include "vesk_core/full_disk_testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ormek_top;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, fs::perms(0755));
}

TEST(BootMarker, CountTable) {
  struct Case {
    std::optional<std::string> marker;
    unsigned want;
  };
  const Case cases[] = {
      {std::nullopt, 1},        {"10.8.4:2", 3},         {"10.8.4:2\n", 3},      {"  10.8.4:+7 ", 8},
      {"10.8.3:2", 1},          {"10.8.4", 1},           {"10.8.4:x", 1},        {"10.8.4:", 1},
      {"10.8.4:+", 1},          {"10.8.4:-1", 1},        {"10.8.4:4294967296", 1}, {"10.8.4:2:3", 1},
      {"10.8.4:4294967295", 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(boot_health::next_boot_count(c.marker, "10.8.4"), c.want) << c.marker.value_or("<none>");
}

struct GuardDir : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("ormek-top-guard-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    put_file(dir / "ormek-top", "#!/bin/sh\necho 10.8.4\n");
    self_update::set_install_path_for_tests((dir / "ormek-top").string());
    build::set_release_settings_for_tests(ormek_top::testing::test_settings("a", "b", "c", ""));
  }
  void TearDown() override {
    boot_health::reset_for_tests();
    self_update::set_install_path_for_tests("");
    fs::remove_all(dir);
  }
};

TEST_F(GuardDir, CountsStartsAndWarnsOnceAfterThreeShortOnesWithAnImage) {
  EXPECT_EQ(boot_health::boot_marker_path().value(), (dir / ".ormek-top-boot").string());
  EXPECT_EQ(boot_health::prev_binary_path().value(), (dir / "ormek-top-prev").string());
  EXPECT_EQ(boot_health::crashloop_guard(), 1u);
  EXPECT_EQ(slurp(dir / ".ormek-top-boot"), "10.8.4:1");
  // Without a rollback image there is nothing to point at.
  boot_health::crashloop_guard();
  boot_health::crashloop_guard();
  EXPECT_EQ(boot_health::crashloop_guard(), 4u);
  EXPECT_FALSE(boot_health::auto_updates_stopped());
  put_file(dir / "ormek-top-prev", "#!/bin/sh\necho 10.8.3\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(boot_health::crashloop_guard(), 5u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("⚠ ormek-top v10.8.4 did not stay up 4 times — `ormek-top revert` restores v10.8.3\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(boot_health::auto_updates_stopped());
  // Guarded, never reverted: the running build is untouched.
  EXPECT_EQ(slurp(dir / "ormek-top"), "#!/bin/sh\necho 10.8.4\n");
  boot_health::mark_boot_healthy();
  EXPECT_FALSE(fs::exists(dir / ".ormek-top-boot"));
}

// A start on a disk that takes no more bytes (a file size limit stands in for a full disk,
// in a child so the limit ends with it) must leave the count it found: a marker cut in place
// reads as no marker, and a crash loop on a full disk would never reach the warning.
TEST_F(GuardDir, AStartThatCannotWriteItsCountKeepsTheLastOne) {
  const fs::path marker = dir / ".ormek-top-boot";
  put_file(marker, "10.8.4:2");
  for (const uint64_t limit : {uint64_t{0}, uint64_t{4}}) {
    ASSERT_EQ(vesk_core::testing::exit_status_under_file_size_limit(limit, [&] {
                // The start-up trace the refused write goes to stays in this test's directory.
                ::setenv("TMPDIR", dir.c_str(), 1);
                boot_health::crashloop_guard();
                return 0;
              }),
              0);
    EXPECT_EQ(slurp(marker), "10.8.4:2") << "file size limit " << limit;
    EXPECT_FALSE(fs::exists(dir / ".ormek-top-boot.tmp")) << "file size limit " << limit;
  }
  // Once the disk takes bytes again the count goes on from where it was.
  EXPECT_EQ(boot_health::crashloop_guard(), 3u);
  EXPECT_EQ(slurp(marker), "10.8.4:3");
}

TEST_F(GuardDir, RevertWithoutAnImageOnlySaysSo) {
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(boot_health::do_revert());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n  \x1b[38;5;245mno previous binary to revert to (no update has run yet)\x1b[0m\n\n");
}

TEST_F(GuardDir, RevertRefusesAnImageThatDoesNotStart) {
  put_file(dir / "ormek-top-prev", "#!/bin/sh\nexit 5\n");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(boot_health::do_revert());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n  \x1b[38;5;220m↩ reverting to the previous binary\x1b[0m — pre-flighting…\n"
            "  \x1b[38;5;203m✗ previous binary failed pre-flight (--selfcheck exited Some(5)) — NOT reverting\x1b[0m\n\n");
  EXPECT_EQ(slurp(dir / "ormek-top"), "#!/bin/sh\necho 10.8.4\n");
}

}  // namespace
