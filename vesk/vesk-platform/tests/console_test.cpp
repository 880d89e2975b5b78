#include "vesk_platform/console.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

TEST(Console, PipeIsNoTerminal) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(vesk_platform::console::is_terminal(p[0]));
  EXPECT_FALSE(vesk_platform::console::is_terminal(-1));
  ::close(p[0]);
  ::close(p[1]);
}

TEST(Console, RedirectAppendsCreatesPrivateAndRestores) {
  const fs::path dir = fs::temp_directory_path() / ("vesk-console-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path log = dir / "err.log";
  auto prev = vesk_platform::console::redirect_stderr_to(log.string());
  ASSERT_TRUE(prev);
  std::fputs("one\n", stderr);
  vesk_platform::console::restore_stderr(*prev);
  std::ifstream in(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\n");
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(vesk_platform::console::redirect_stderr_to((dir / "no" / "x").string()));
  fs::remove_all(dir);
}

}  // namespace
