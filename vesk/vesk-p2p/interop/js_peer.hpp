// A js-libp2p peer process (interop/peer.mjs) driven over its stdin/stdout JSON lines.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk_p2p::testing {

// The value of "key" in a one-line JSON object: a string without escapes, a number,
// a boolean, or a raw array text. Enough for the peer's own output.
inline std::optional<std::string> json_field(const std::string& line, const std::string& key) {
  std::string pat = "\"" + key + "\":";
  auto p = line.find(pat);
  if (p == std::string::npos) return std::nullopt;
  p += pat.size();
  if (line[p] == '"') {
    auto e = line.find('"', p + 1);
    return line.substr(p + 1, e - p - 1);
  }
  if (line[p] == '[') {
    int depth = 0;
    for (size_t i = p; i < line.size(); ++i) {
      if (line[i] == '[') ++depth;
      if (line[i] == ']' && --depth == 0) return line.substr(p, i - p + 1);
    }
    return std::nullopt;
  }
  auto e = line.find_first_of(",}", p);
  return line.substr(p, e - p);
}

inline bool install_js_peer() {
  std::string cmd = std::string("sh ") + VESK_P2P_INTEROP_DIR + "/install.sh";
  return std::system(cmd.c_str()) == 0;
}

// A peer that fails to start (a missing or too old Node.js, a broken install) is
// reported at once: ok() is false and error() holds what the process printed.
class JsPeer {
 public:
  explicit JsPeer(std::map<std::string, std::string> env = {}) {
    // Writes to a peer that died must fail with EPIPE, not kill the test process.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
      error_ = "pipe failed";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(in[1]);
      close(out[0]);
      close(err[0]);
      for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      if (chdir(VESK_P2P_INTEROP_DIR) != 0) _exit(127);
      execlp("node", "node", "peer.mjs", (char*)nullptr);
      std::fprintf(stderr, "cannot run node: %s\n", std::strerror(errno));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    to_ = fdopen(in[1], "w");
    from_fd_ = out[0];
    err_fd_ = err[0];
    reader_ = std::thread([this] { read_loop(); });
    err_reader_ = std::thread([this] { read_errors(); });
    auto ready = wait_line([](const std::string& l) { return l.find("\"event\":\"ready\"") != std::string::npos; },
                           std::chrono::seconds(30));
    if (!ready) {
      std::unique_lock lk(mu_);
      // The process is gone (or never spoke): give its own words a moment to arrive.
      cv_.wait_for(lk, std::chrono::seconds(2), [&] { return err_eof_; });
      error_ = "js peer did not start: " + (err_text_.empty() ? std::string("no output") : err_text_);
    }
    if (ready) {
      peer_id = json_field(*ready, "peer").value_or("");
      auto addrs = json_field(*ready, "addrs").value_or("");
      auto q1 = addrs.find('"'), q2 = addrs.find('"', q1 + 1);
      if (q1 != std::string::npos) addr = addrs.substr(q1 + 1, q2 - q1 - 1);
    }
  }
  ~JsPeer() {
    if (to_) {
      command("{\"cmd\":\"exit\"}");
      fclose(to_);
    }
    for (int i = 0; i < 50 && pid_ > 0; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    if (from_fd_ >= 0) close(from_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }
  bool ok() const { return !peer_id.empty(); }
  // Why the peer did not start (empty when it did).
  const std::string& error() const { return error_; }

  void command(const std::string& json) {
    fputs((json + "\n").c_str(), to_);
    fflush(to_);
  }
  // Sends a command with an id and waits for its result line.
  std::optional<std::string> call(const std::string& json_without_brace, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    int id = ++next_id_;
    command("{\"id\":" + std::to_string(id) + "," + json_without_brace + "}");
    std::string tag = "\"event\":\"result\",\"id\":" + std::to_string(id) + ",";
    return wait_line([&](const std::string& l) { return l.find(tag) != std::string::npos; }, wait);
  }
  // Waits for (and consumes) the first line, old or new, that matches.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it)
        if (pred(*it)) {
          std::string l = *it;
          lines_.erase(it);
          return l;
        }
      if (out_eof_) return std::nullopt;  // the process is gone: nothing more will come
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
  std::vector<std::string> all_lines() {
    std::lock_guard lk(mu_);
    return {lines_.begin(), lines_.end()};
  }

  std::string peer_id;
  std::string addr;

 private:
  void read_loop() {
    std::string buf;
    char chunk[65536];
    while (true) {
      ssize_t n = read(from_fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, size_t(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard lk(mu_);
        lines_.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard lk(mu_);
    out_eof_ = true;
    cv_.notify_all();
  }
  // Keeps the first 8 KiB of the process's standard error (its error text).
  void read_errors() {
    char chunk[4096];
    while (true) {
      ssize_t n = read(err_fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      std::lock_guard lk(mu_);
      if (err_text_.size() < 8192) err_text_.append(chunk, std::min<size_t>(size_t(n), 8192 - err_text_.size()));
    }
    std::lock_guard lk(mu_);
    err_eof_ = true;
    cv_.notify_all();
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  int from_fd_ = -1, err_fd_ = -1;
  std::thread reader_, err_reader_;
  bool out_eof_ = false, err_eof_ = false;
  std::string err_text_, error_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  int next_id_ = 0;
};

}  // namespace vesk_p2p::testing
