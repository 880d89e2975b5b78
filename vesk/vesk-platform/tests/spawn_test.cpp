#include "vesk_platform/spawn.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vesk_platform {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(Spawn, ArgumentsEnvironmentAndStatusArriveUnchanged) {
  const auto dir = std::filesystem::temp_directory_path() / ("vesk-spawn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "out";
  // printf's own arguments are never interpreted; a shell would expand $HOME and split words.
  auto pid =
      spawn_program({"sh", "-c", "printf '%s|' \"$@\" \"$ONLY\" > \"$OUT\"; [ -t 0 ] || exit 7", "sh",
                     "$HOME; rm -rf /", "two words", ""},
                    {.null_stdio = true,
                     .environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "ONLY=x", "OUT=" + out.string()}});
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(wait_program(*pid),
            7);  // standard input is /dev/null, not a terminal
  EXPECT_EQ(slurp(out), "$HOME; rm -rf /|two words||x|");
  std::filesystem::remove_all(dir);
}

TEST(Spawn, ProgramsThatCannotStartAreErrors) {
  EXPECT_EQ(spawn_program({"/nonexistent/tool", "up"}).error(), "spawn /nonexistent/tool: No such file or directory");
  EXPECT_EQ(spawn_detached({"no-such-program-anywhere-7q"}).error(),
            "spawn no-such-program-anywhere-7q: No such file or directory");
  EXPECT_EQ(spawn_program({}).error(), "empty argument vector");
  EXPECT_TRUE(spawn_detached({"true"}));
}

}  // namespace
}  // namespace vesk_platform
