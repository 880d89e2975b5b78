#include "vesk_platform/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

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

SpawnOptions quiet() {
  SpawnOptions o;
  o.null_stdio = true;
  return o;
}

// Whether a process exists and has not ended (a zombie has ended).
bool running(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(Spawn, OutputGoesToTheGivenFileAndTheEndIsPolled) {
  const auto dir = std::filesystem::temp_directory_path() / ("vesk-spawn-out-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto log = dir / "log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto pid = spawn_program(
      {"sh", "-c", "echo out; echo err >&2; [ -t 0 ] || exit 3"},
      SpawnOptions{.null_stdio = false, .new_session = true, .environment = std::nullopt, .output_fd = fd});
  ::close(fd);
  ASSERT_TRUE(pid) << pid.error();
  std::optional<ProgramEnd> end;
  while (!(end = poll_program(*pid))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(end->exit_code, 3);
  EXPECT_FALSE(end->signal);
  EXPECT_EQ(slurp(log), "out\nerr\n");
  EXPECT_FALSE(poll_program(*pid));  // reaped once
  std::filesystem::remove_all(dir);
}

// A program reading its console runs until the caller closes the pipe's other end, and
// the pipe's descriptor reaches it even though the caller opened it close-on-exec.
TEST(Spawn, InputFromTheGivenDescriptorLastsUntilTheCallerClosesIt) {
  const auto dir = std::filesystem::temp_directory_path() / ("vesk-spawn-in-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto log = dir / "log";
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  auto pid = spawn_program({"cat"}, SpawnOptions{.null_stdio = false, .new_session = true,
                                                 .environment = std::nullopt, .output_fd = out, .input_fd = in[0]});
  ::close(out);
  ::close(in[0]);
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_EQ(::write(in[1], "line\n", 5), 5);
  while (slurp(log).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(running(*pid));  // still reading
  ::close(in[1]);
  EXPECT_EQ(wait_program(*pid), 0);
  EXPECT_EQ(slurp(log), "line\n");
  std::filesystem::remove_all(dir);
}

TEST(Spawn, StopEndsTheWholeSessionAndKillsWhatIgnoresTheRequest) {
  // The shell's own child must go too: the signal goes to the new session's process group.
  const auto dir = std::filesystem::temp_directory_path() / ("vesk-spawn-stop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto pidfile = dir / "pid";
  auto pid = spawn_program({"sh", "-c", "sleep 600 & echo $! > \"$0\"; wait", pidfile.string()}, quiet());
  ASSERT_TRUE(pid) << pid.error();
  while (slurp(pidfile).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const pid_t grandchild = std::stoi(slurp(pidfile));
  EXPECT_FALSE(poll_program(*pid));
  const ProgramEnd end = stop_program(*pid, std::chrono::seconds(30));
  EXPECT_EQ(end.signal, SIGTERM);
  // The grandchild was signalled with the group: it ends (a zombie until its new parent reaps it).
  while (running(grandchild)) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const auto ready = dir / "ready";
  auto stubborn =
      spawn_program({"sh", "-c", "trap '' TERM; : > \"$0\"; while :; do sleep 1; done", ready.string()}, quiet());
  ASSERT_TRUE(stubborn) << stubborn.error();
  while (!std::filesystem::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stop_program(*stubborn, std::chrono::milliseconds(200)).signal, SIGKILL);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vesk_platform
