// The crash-loop guard as the entry runs it, through a copy of the real executable in a
// scratch directory: dashboard and headless starts are counted in the boot marker beside
// the executable, and a version that keeps dying is named once, with the way back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "exe_run.hpp"

namespace {

namespace fs = std::filesystem;
using ormek_top::testing::run_exe;

const std::string kWarning =
    "\u26a0 ormek-top v10.8.4 did not stay up 3 times \u2014 `ormek-top revert` restores v10.8.4\n";

class BootGuardExe : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("ormek-top-guard-" + std::to_string(::getpid()));
  fs::path exe = dir / "ormek-top";
  fs::path marker = dir / ".ormek-top-boot";
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir / "home");
    fs::copy_file(ORMEK_TOP_EXE, exe);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The terminal dashboard forced on; standard input is a file, so the screen cannot be
  // driven and the run ends at once (exit 0) after the guard and the start-up steps.
  ormek_top::testing::ExeResult dashboard() {
    return run_exe({}, {"HOME=" + (dir / "home").string(), "PATH=/usr/bin:/bin", "ORMEK_TOP_NODE=0", "ORMEK_TUI=1",
                        "ORMEK_TOP_NO_AUTOUPDATE=1"},
                   "", exe.c_str());
  }
  std::string marker_text() {
    std::ifstream in(marker, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(BootGuardExe, DashboardStartsAreCounted) {
  struct Case {
    const char* before;  // nullptr: no marker
    const char* after;
  } cases[] = {
      {nullptr, "10.8.4:1"},
      {"10.8.4:1", "10.8.4:2"},
      {"10.8.4:2\n", "10.8.4:3"},
      {"10.8.3:7", "10.8.4:1"},
      {"10.8.4", "10.8.4:1"},
      {"10.8.4:x", "10.8.4:1"},
  };
  for (const auto& c : cases) {
    fs::remove(marker);
    if (c.before) std::ofstream(marker, std::ios::binary) << c.before;
    const auto r = dashboard();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(marker_text(), c.after) << (c.before ? c.before : "(none)");
    // Without a rollback image there is nothing to point to.
    EXPECT_EQ(r.err.find("did not stay up"), std::string::npos) << r.err;
  }
}

TEST_F(BootGuardExe, AVersionThatKeepsDyingIsNamedWithItsRollback) {
  fs::copy_file(ORMEK_TOP_EXE, dir / "ormek-top-prev");
  std::ofstream(marker, std::ios::binary) << "10.8.4:3";
  const auto r = dashboard();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(marker_text(), "10.8.4:4");
  EXPECT_EQ(r.err.rfind(kWarning, 0), 0u) << r.err;
  EXPECT_EQ(r.err.find(kWarning, 1), std::string::npos) << "warned twice: " << r.err;
  // Two short starts are not yet a loop.
  std::ofstream(marker, std::ios::binary) << "10.8.4:2";
  EXPECT_EQ(dashboard().err.find("did not stay up"), std::string::npos);
  EXPECT_EQ(marker_text(), "10.8.4:3");
}

TEST_F(BootGuardExe, HeadlessStartsAreCountedToo) {
  // A HOME that is a file: the node host cannot set the node up and the run ends; the
  // guard has run before it.
  std::ofstream(dir / "home-file") << "x";
  std::ofstream(marker, std::ios::binary) << "10.8.4:1";
  run_exe({}, {"HOME=" + (dir / "home-file").string(), "PATH=/usr/bin:/bin", "ORMEK_HEADLESS=1",
               "ORMEK_TOP_NO_AUTOUPDATE=1"},
          "", exe.c_str());
  EXPECT_EQ(marker_text(), "10.8.4:2");
}

}  // namespace
