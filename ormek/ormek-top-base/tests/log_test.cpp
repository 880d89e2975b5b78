/*
 * Checks that log_line, with IN_TUI set, appends to a file under HOME and cuts that file back once
 * it grows too large. The fixture points HOME at a per-process directory and restores it
 * afterwards. LOG_WRITES lives on across tests, so the size tests first step it to a multiple of
 * 512.
 */
#include "ormek_top_base/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct LogHome : ::testing::Test {
  std::filesystem::path dir;
  std::string old_home;
  bool had_home = false;
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("ormek-top-base-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The value is copied because setenv may invalidate the pointer; had_home keeps an unset HOME
    // apart from an empty one.
    if (const char* h = std::getenv("HOME")) { had_home = true; old_home = h; }
    ::setenv("HOME", dir.c_str(), 1);
    ormek_top_base::IN_TUI = true;
  }
  void TearDown() override {
    ormek_top_base::IN_TUI = false;
    if (had_home) ::setenv("HOME", old_home.c_str(), 1); else ::unsetenv("HOME");
    std::filesystem::remove_all(dir);
  }
  std::string read_log() const {
    std::ifstream in(dir / ".ormek-top.log", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(LogHome, AppendsLinesToTheHomeLog) {
  EXPECT_EQ(ormek_top_base::log_path(), dir.string() + "/.ormek-top.log");
  ormek_top_base::log_line("[relay] one");
  ormek_top_base::log_line("[relay] two");
  EXPECT_EQ(read_log(), "[relay] one\n[relay] two\n");
}

TEST_F(LogHome, CutsALargeFileBackToItsLastMebibyte) {
  {
    std::ofstream out(dir / ".ormek-top.log", std::ios::binary);
    std::string block(1 << 20, 'a');
    for (int i = 0; i < 4; ++i) out << block;
    out << "tail";
  }
  // The next check falls on a multiple of 512 calls.
  while (ormek_top_base::LOG_WRITES.load() % 512 != 0) ormek_top_base::LOG_WRITES++;
  // The size check follows the append: 4 MiB plus "tail" plus "x\n" is 6 bytes over the limit, so
  // those 6 bytes end the kept 1 MiB.
  ormek_top_base::log_line("x");
  const std::string kept = read_log();
  EXPECT_EQ(kept.size(), 1u << 20);
  EXPECT_EQ(kept.substr(kept.size() - 6), "tailx\n");
}

TEST_F(LogHome, AFileAtExactlyFourMebibytesStays) {
  {
    std::ofstream out(dir / ".ormek-top.log", std::ios::binary);
    // The 2 bytes left out are "x" and its newline, which bring the file to exactly the limit; a
    // cut needs more than that.
    out << std::string((4 << 20) - 2, 'a');
  }
  while (ormek_top_base::LOG_WRITES.load() % 512 != 0) ormek_top_base::LOG_WRITES++;
  ormek_top_base::log_line("x");
  EXPECT_EQ(read_log().size(), 4u << 20);
}

TEST_F(LogHome, AnUnwritableDirectoryIsSilent) {
  ::setenv("HOME", "/nonexistent/ormek-top-base", 1);
  ormek_top_base::log_line("dropped");
  SUCCEED();
}

}  // namespace
