// What the assistant's latency benchmarks share: children started with an environment of
// their own, a reader that keeps every byte of a descriptor (the dashboard's terminal, a web
// chat's socket) with the steady-clock time each read brought it, and the dashboard on a
// pseudo-terminal of the benchmark's own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ormek_top::bench_ai {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Children a failed run stops before it exits.
inline std::vector<pid_t>& children() {
  static std::vector<pid_t> c;
  return c;
}

// Ends the run with the benchmark's failure line; its children go with it.
[[noreturn]] inline void fail(const std::string& why) {
  std::printf("ERROR OCCURRED: %s\n", why.c_str());
  for (const pid_t pid : children()) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  std::exit(1);
}

// In the child: runs argv with exactly `env`.
[[noreturn]] inline void exec_with(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  ::execve(a[0], a.data(), e.data());
  ::_exit(127);
}

// A child with its standard streams on /dev/null, stopped by fail().
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
    exec_with(argv, env);
  }
  children().push_back(pid);
  return pid;
}

// SIGTERM, then SIGKILL after 5 s.
inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::erase(children(), pid);
}

// The first line of a file another process writes (a port), waiting up to 30 s.
inline std::string wait_line(const fs::path& p) {
  std::string s;
  for (int i = 0; i < 600 && (s.empty() || s.back() != '\n'); ++i) {
    std::this_thread::sleep_for(50ms);
    s = slurp(p);
  }
  if (s.empty() || s.back() != '\n') fail("nothing written to " + p.string());
  s.pop_back();
  return s;
}

// Every byte read from a descriptor, with the time each read ended.
class Stamped {
 public:
  explicit Stamped(int fd) : fd_(fd) {}
  // Reads until `text` has appeared after `from` or `limit` passed; its end's offset.
  std::optional<size_t> wait_for(const std::string& text, size_t from, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (const size_t at = out_.find(text, from); at != std::string::npos) return at + text.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      if (!read_some(static_cast<int>(left))) return std::nullopt;
    }
  }
  // The time of the read that brought the byte at `offset`.
  int64_t time_of(size_t offset) const {
    auto it = std::upper_bound(ends_.begin(), ends_.end(), offset,
                               [](size_t o, const std::pair<size_t, int64_t>& e) { return o < e.first; });
    return it == ends_.end() ? ends_.back().second : it->second;
  }
  size_t size() const { return out_.size(); }
  const std::string& text() const { return out_; }

 private:
  bool read_some(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return true;
    char buf[65536];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
    ends_.emplace_back(out_.size(), now_ns());
    return true;
  }
  int fd_;
  std::string out_;
  std::vector<std::pair<size_t, int64_t>> ends_;  // (offset after the read, its time)
};

// The text of piece i: a word of its own, so the screen never splits it over two rows.
inline std::string piece(size_t i) {
  char b[24];
  std::snprintf(b, sizeof b, "q%05zu ", i);
  return b;
}

// Per piece, the time its word was first seen after `from` (pieces in order).
inline std::vector<int64_t> seen_times(Stamped& in, size_t from, size_t pieces, std::chrono::milliseconds limit) {
  std::vector<int64_t> seen(pieces, 0);
  size_t at = from;
  for (size_t i = 0; i < pieces; ++i) {
    std::string word = piece(i);
    word.pop_back();
    const auto end = in.wait_for(word, at, limit);
    if (!end) fail("piece " + std::to_string(i) + " never arrived");
    seen[i] = in.time_of(*end - 1);
    at = *end;
  }
  return seen;
}

// The dashboard on a terminal of this program's own at 200 x 60.
class Pty {
 public:
  Pty(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    winsize ws{};
    ws.ws_row = 60;
    ws.ws_col = 200;
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ < 0) fail("forkpty failed");
    if (pid_ == 0) exec_with(argv, env);
    children().push_back(pid_);
    out_.emplace(fd_);
  }
  ~Pty() {
    stop(pid_);
    if (fd_ >= 0) ::close(fd_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  Stamped& out() { return *out_; }
  void type(const std::string& keys) {
    if (::write(fd_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) fail("writing to the terminal");
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::optional<Stamped> out_;
};

// "N NS" lines of a stand-in's sent log: time by number (0 where none was logged).
inline std::vector<int64_t> sent_times(const fs::path& log, size_t count) {
  std::vector<int64_t> at(count, 0);
  std::ifstream in(log);
  for (size_t idx; in >> idx;) {
    int64_t t = 0;
    in >> t;
    if (idx < count) at[idx] = t;
  }
  return at;
}

inline double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// Sorted latencies: "p50 …, p99 …, max …".
inline std::string summary(std::vector<double> lat) {
  std::sort(lat.begin(), lat.end());
  char b[128];
  std::snprintf(b, sizeof b, "p50 %.2f ms, p99 %.2f ms, max %.2f ms", lat[lat.size() / 2],
                lat[std::min(lat.size() - 1, lat.size() * 99 / 100)], lat.back());
  return b;
}
inline double p99(std::vector<double> lat) {
  std::sort(lat.begin(), lat.end());
  return lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
}

}  // namespace ormek_top::bench_ai
