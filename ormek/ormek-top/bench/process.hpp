// What the process benchmarks share: free loopback ports, one HTTP GET to a node's API,
// children spawned in their own process group with a given environment, polling, medians.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ormek_top::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The body of a 200 answer to GET `target` on 127.0.0.1:port (Connection: close), or none
// (nothing listening, another status, 2 s without a byte).
inline std::optional<std::string> http_get(uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[8192];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const size_t head = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 200", 0) != 0 || head == std::string::npos) return std::nullopt;
  return raw.substr(head + 4);
}

// `n` consecutive loopback ports, free now and not handed out before by this process (two
// draws bind nothing between them: a devnet's p2p and API ranges must not meet). Drawn
// below the kernel's ephemeral range (32768 up), where an outgoing connection's own port
// could take one between this check and the node's bind, and above the tests' 20000-29000.
inline uint16_t free_port(std::mt19937& rng, size_t n = 1) {
  static std::mutex mu;
  static std::set<uint16_t> given;
  std::lock_guard lock(mu);
  auto bindable = [](uint16_t p) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  for (;;) {
    const auto p = static_cast<uint16_t>(std::uniform_int_distribution<int>(29001, 32700 - int(n))(rng));
    bool ok = true;
    for (size_t i = 0; i < n && ok; ++i) ok = !given.contains(uint16_t(p + i)) && bindable(uint16_t(p + i));
    if (!ok) continue;
    for (size_t i = 0; i < n; ++i) given.insert(uint16_t(p + i));
    return p;
  }
}

// This process's environment without HOME and the ORMEK_* settings: the base a child gets
// before its own settings.
inline std::vector<std::string> clean_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("ORMEK_", 0) != 0 && std::string(*e).rfind("HOME=", 0) != 0) env.emplace_back(*e);
  return env;
}

// The NAME='value' lines of a devnet's join.env as NAME=value entries.
inline std::vector<std::string> join_env_entries(const fs::path& join_env) {
  std::vector<std::string> out;
  std::ifstream in(join_env);
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l[0] == '#') continue;
    const auto eq = l.find('=');
    if (eq == std::string::npos) continue;
    std::string v = l.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    out.push_back(l.substr(0, eq) + "=" + v);
  }
  return out;
}

// As `spawn`, with standard output and error on the descriptor `out` (left open here).
inline pid_t spawn_to(const std::vector<std::string>& args, const std::vector<std::string>& env, int out,
                      int* stdin_fd) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&at, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&at, &none);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, &at, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(in[0]);
  if (stdin_fd) *stdin_fd = in[1];
  else ::close(in[1]);
  return pid;
}

// A child in its own process group with exactly `env`, standard output and error appended
// to `log`, a clean signal mask; its standard input is a pipe whose write end goes to
// `stdin_fd` (closed when null). -1 when it cannot be started.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log,
                   int* stdin_fd) {
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t pid = spawn_to(args, env, out, stdin_fd);
  if (out >= 0) ::close(out);
  return pid;
}

// How a child ended: its exit code (128 + signal when killed), wall and CPU seconds.
struct Ended {
  int code = -1;
  double wall_s = 0, cpu_s = 0;
};

// Waits for `pid` (started at `started`) to end, killing its group after `limit`.
inline Ended wait_child(pid_t pid, Clock::time_point started, std::chrono::seconds limit) {
  Ended out;
  const auto deadline = started + limit;
  for (;;) {
    int st = 0;
    rusage ru{};
    const pid_t got = ::wait4(pid, &st, WNOHANG, &ru);
    if (got == pid) {
      out.wall_s = std::chrono::duration<double>(Clock::now() - started).count();
      out.cpu_s = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
      out.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return out;
    }
    if (got < 0) return out;
    if (Clock::now() >= deadline) ::kill(-pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

template <class F>
bool until(std::chrono::seconds limit, F f) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace ormek_top::bench
