// Child processes of the devnet's process tests besides the nodes (a dashboard verb, a test
// peer): each in its own process group (a SIGKILL to the group ends it whole), with an
// explicit environment and its standard output and error appended to a log file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exe_support.hpp"

extern char** environ;

namespace ormek_devnet::test {

using ChildEnv = std::map<std::string, std::string>;

// The inherited environment without HOME and ORMEK_* entries, then `env`; standard input
// from /dev/null. The child's pid, or -1.
inline pid_t spawn_logged(const std::vector<std::string>& args, const ChildEnv& env, const std::filesystem::path& log) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    if (kv.rfind("ORMEK_", 0) == 0 || kv.rfind("HOME=", 0) == 0) continue;
    envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&at, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, &at, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(out);
  return pid;
}

// The exit code (128 + signal when killed), or none when `limit` passed first.
inline std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// SIGKILL to the child's group, then reaped.
inline void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  (void)wait_for(pid, std::chrono::seconds(10));
}

struct LoggedRun {
  int code = -1;
  std::string out;  // standard output and error
};
// Runs to its end (at most `limit`, then SIGKILL), its output in a file of its own.
inline LoggedRun run_logged(const std::vector<std::string>& args, const ChildEnv& env, const std::filesystem::path& log,
                            std::chrono::seconds limit) {
  std::error_code ec;
  std::filesystem::remove(log, ec);
  const pid_t pid = spawn_logged(args, env, log);
  if (pid < 0) return {};
  auto code = wait_for(pid, limit);
  if (!code) {
    ::kill(-pid, SIGKILL);
    code = wait_for(pid, std::chrono::seconds(10));
  }
  return {code.value_or(-1), slurp(log)};
}

// A devnet's join.env as settings (NAME='value' lines; comments and blank lines skipped).
inline ChildEnv read_join_env(const std::filesystem::path& p) {
  ChildEnv out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l[0] == '#') continue;
    const auto eq = l.find('=');
    if (eq == std::string::npos) continue;
    std::string v = l.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    out[l.substr(0, eq)] = v;
  }
  return out;
}

}  // namespace ormek_devnet::test
