// Moving standard error to a file and back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ormek_top/platform.hpp"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(StderrRedirect, AppendsToTheFileAndRestores) {
  const fs::path dir = fs::temp_directory_path() / ("ormek-top-stderr-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path log = dir / "top.log";
  std::ofstream(log) << "kept\n";
  auto [ok, previous] = ormek_top::platform::redirect_stderr_to(log.string());
  ASSERT_TRUE(ok);
  std::fputs("stray line\n", stderr);
  std::fflush(stderr);
  ormek_top::platform::restore_stderr(previous);
  EXPECT_EQ(slurp(log), "kept\nstray line\n");
  // A path that cannot be opened changes nothing.
  auto [bad, none] = ormek_top::platform::redirect_stderr_to((dir / "missing" / "x.log").string());
  EXPECT_FALSE(bad);
  EXPECT_EQ(none.fd, -1);
  EXPECT_EQ(::write(STDERR_FILENO, "", 0), 0);
  fs::remove_all(dir);
}

}  // namespace
