// A js-libp2p peer process (interop/peer.mjs) driven over its stdin/stdout JSON lines.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

class JsPeer {
 public:
  explicit JsPeer(std::map<std::string, std::string> env = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      if (chdir(VESK_P2P_INTEROP_DIR) != 0) _exit(127);
      execlp("node", "node", "peer.mjs", (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_fd_ = out[0];
    reader_ = std::thread([this] { read_loop(); });
    auto ready = wait_line([](const std::string& l) { return l.find("\"event\":\"ready\"") != std::string::npos; },
                           std::chrono::seconds(30));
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
    if (from_fd_ >= 0) close(from_fd_);
  }
  bool ok() const { return !peer_id.empty(); }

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
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  int from_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  int next_id_ = 0;
};

}  // namespace vesk_p2p::testing
