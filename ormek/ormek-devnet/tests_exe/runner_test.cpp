// The `ormek-devnet` program leaves no node behind: with the reader of its output gone
// (`scripts/run | tee run.log` and Ctrl-C) it still stops its nodes and ends cleanly;
// killed outright, its nodes stop with it; a second start on a directory whose devnet
// still runs is refused, naming the processes, instead of a second devnet on that data; and
// a Ctrl-C while the nodes still start stops them then, not once every API has answered.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "exe_support.hpp"
#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"

extern char** environ;

namespace ormek_devnet {
namespace {

using test::children_of;
using test::poll_until;
using test::slurp;

constexpr size_t kNodes = 2;
constexpr const char* kUp = "Ctrl-C stops every node.";

// The program on the test's devnet, its standard output on `out_fd` and its errors in
// `err` (or on `out_fd` too when `err` is empty).
pid_t start_runner(const Options& o, int out_fd, const fs::path& err, const std::string& node_exe = ORMEK_NODE_EXE) {
  std::vector<std::string> args = {ORMEK_DEVNET_EXE, "--nodes",      std::to_string(kNodes),
                                   "--dir",          o.dir.string(), "--p2p-base",
                                   std::to_string(o.p2p_base), "--api-base", std::to_string(o.api_base),
                                   "--node-exe", node_exe};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (err.empty())
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Every signal at its default, as a shell starts it (this test process may ignore SIGPIPE).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

int wait_status(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

// Gone, or a zombie no one reaps yet: either way it holds nothing.
bool ended(pid_t pid) {
  const std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

bool all_ended(const std::vector<pid_t>& pids) {
  for (pid_t p : pids)
    if (!ended(p)) return false;
  return true;
}

struct Cleanup {
  std::vector<pid_t> pids;
  ~Cleanup() {
    for (pid_t p : pids)
      if (p > 0 && !ended(p)) ::kill(p, SIGKILL);
  }
};

TEST(DevnetRunner, LeavesNoNodeBehindAndRefusesASecondDevnetOnItsData) {
  std::mt19937 rng(std::random_device{}());
  const Options o = test::devnet_options("ormek-devnet-runner", kNodes, rng);
  ASSERT_TRUE(test::usable(o));
  Cleanup cleanup;
  const fs::path err = o.dir / "runner.err";
  auto logs = [&] {
    std::string all = "\n---- ormek-devnet errors\n" + slurp(err);
    for (size_t i = 0; i < kNodes; ++i)
      all += fmt::format("\n---- node {}\n{}", i, slurp(o.dir / fmt::format("node-{}", i) / "node.log"));
    return all;
  };

  // Its output through a pipe, as `scripts/run | tee` has it.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);  // the runner holds only the writing end
  const pid_t first = start_runner(o, pipe_fds[1], err);
  ::close(pipe_fds[1]);
  ASSERT_GT(first, 0);
  cleanup.pids.push_back(first);
  std::string seen;
  ASSERT_TRUE(poll_until(std::chrono::seconds(120), [&] {
    pollfd p{pipe_fds[0], POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, size_t(n));
    }
    return seen.find(kUp) != std::string::npos;
  })) << seen << logs();
  const std::vector<pid_t> nodes = children_of(first);
  ASSERT_EQ(nodes.size(), kNodes) << seen;
  cleanup.pids.insert(cleanup.pids.end(), nodes.begin(), nodes.end());

  // A second devnet on the same directory is refused, naming what still runs there.
  {
    const fs::path second_out = o.dir / "second.out";
    const int fd = ::open(second_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const pid_t second = start_runner(o, fd, {});
    ::close(fd);
    ASSERT_GT(second, 0);
    const int st = wait_status(second);
    const std::string said = slurp(second_out);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << said;
    EXPECT_NE(said.find("ormek-devnet: a devnet is still running on " + o.dir.string()), std::string::npos) << said;
    for (pid_t p : nodes) EXPECT_NE(said.find(std::to_string(p)), std::string::npos) << said;
    EXPECT_EQ(children_of(first).size(), kNodes) << "the refused start touched the running devnet";
  }

  // The pipe's reader is gone before the stop lines: the runner still stops every node.
  ::close(pipe_fds[0]);
  ::kill(first, SIGINT);
  const int st = wait_status(first);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
      << "ormek-devnet ended " << (WIFSIGNALED(st) ? "by signal " + std::to_string(WTERMSIG(st)) : "with an error")
      << logs();
  EXPECT_TRUE(poll_until(std::chrono::seconds(30), [&] { return all_ended(nodes); })) << "nodes left running";

  // Killed outright, the runner takes its nodes with it; its directory is then free.
  const fs::path third_out = o.dir / "third.out";
  const int fd = ::open(third_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const pid_t third = start_runner(o, fd, {});
  ::close(fd);
  ASSERT_GT(third, 0);
  cleanup.pids.push_back(third);
  ASSERT_TRUE(poll_until(std::chrono::seconds(120), [&] { return slurp(third_out).find(kUp) != std::string::npos; }))
      << slurp(third_out) << logs();
  const std::vector<pid_t> third_nodes = children_of(third);
  ASSERT_EQ(third_nodes.size(), kNodes);
  cleanup.pids.insert(cleanup.pids.end(), third_nodes.begin(), third_nodes.end());
  ::kill(third, SIGKILL);
  wait_status(third);
  EXPECT_TRUE(poll_until(std::chrono::seconds(60), [&] { return all_ended(third_nodes); }))
      << "nodes outlived their runner" << logs();

  std::error_code ec;
  if (!HasFailure()) fs::remove_all(o.dir, ec);
}

// A Ctrl-C while the nodes start is acted on at once: the runner passes it on and reports
// each node's exit, instead of waiting out the APIs (up to two minutes for nodes that are
// replaying a long log). The stand-in nodes never open an API and end cleanly on the signal.
TEST(DevnetRunner, CtrlCWhileTheNodesStartStopsThem) {
  std::mt19937 rng(std::random_device{}());
  const Options o = test::devnet_options("ormek-devnet-runner-start", kNodes, rng);
  ASSERT_TRUE(test::usable(o));
  Cleanup cleanup;
  const fs::path stand_in = o.dir / "silent-node";
  {
    std::ofstream f(stand_in);
    f << "#!/bin/sh\ntrap 'exit 0' INT TERM\nwhile :; do sleep 0.1; done\n";
  }
  fs::permissions(stand_in, fs::perms::owner_all);
  const fs::path out = o.dir / "runner.out";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const pid_t runner = start_runner(o, fd, {}, stand_in.string());
  ::close(fd);
  ASSERT_GT(runner, 0);
  cleanup.pids.push_back(runner);
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return children_of(runner).size() == kNodes; }))
      << slurp(out);
  const std::vector<pid_t> nodes = children_of(runner);
  cleanup.pids.insert(cleanup.pids.end(), nodes.begin(), nodes.end());

  ::kill(runner, SIGINT);
  // Well inside the runner's two minutes for the APIs: it must not be what ends the wait.
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return ended(runner); })) << slurp(out);
  const int st = wait_status(runner);
  const std::string said = slurp(out);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << said;
  EXPECT_NE(said.find("\u23f9 ormek-devnet: SIGINT \u2014 stopping 2 nodes\n"), std::string::npos) << said;
  EXPECT_NE(said.find("\u2713 ormek-devnet: every node stopped cleanly\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("Ctrl-C stops every node."), std::string::npos) << said;
  EXPECT_TRUE(all_ended(nodes)) << "nodes left running";

  std::error_code ec;
  if (!HasFailure()) fs::remove_all(o.dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
