// ormek-top-ai-pty-bench: how long an answer's piece takes from the model server to the
// dashboard's screen. The model-server stand-in streams one answer of `--tokens` pieces at
// 200 a second (5 ms apart) and logs the steady-clock time each line left it; the real
// dashboard (`ormek-top --tui`, tab 5) runs on a pseudo-terminal of this program's own
// (200 x 60), which reads every byte written to it and stamps the moment each piece's text
// appears. Latency = seen - sent per piece; p50, p99 and max over all of them (goal: p99 <
// 20 ms). A plain main; exits 1 with "ERROR OCCURRED" when the run cannot be made.
//   ormek-top-ai-pty-bench [--tokens N] [--rounds R]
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

pid_t g_stand_in = -1;

// Ends the run; the stand-in goes with it.
[[noreturn]] void fail(const std::string& why) {
  std::printf("ERROR OCCURRED: %s\n", why.c_str());
  if (g_stand_in > 0) {
    ::kill(g_stand_in, SIGTERM);
    ::waitpid(g_stand_in, nullptr, 0);
  }
  std::exit(1);
}

// The text of piece i: a word of its own, so the screen never splits it over two rows.
std::string piece(size_t i) {
  char b[16];
  std::snprintf(b, sizeof b, "q%05zu ", i);
  return b;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
  ::execve(a[0], a.data(), e.data());
  ::_exit(127);
}

// The dashboard's terminal: everything it writes, with the time each read ended.
class Pty {
 public:
  Pty(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    winsize ws{};
    ws.ws_row = 60;
    ws.ws_col = 200;
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ < 0) fail("forkpty failed");
    if (pid_ == 0) {
      std::vector<char*> a, e;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
  }
  ~Pty() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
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
  void type(const std::string& keys) {
    if (::write(fd_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) fail("writing to the terminal");
  }
  size_t size() const { return out_.size(); }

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
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
  std::vector<std::pair<size_t, int64_t>> ends_;  // (offset after the read, its time)
};

double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  size_t tokens = 200, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--tokens") tokens = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--rounds") rounds = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (tokens == 0 || tokens > 99999 || rounds == 0) fail("--tokens 1..99999, --rounds >= 1");
  const fs::path dir = fs::temp_directory_path() / ("ormek-top-ai-pty-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  {
    std::ofstream s(dir / "script.json");
    s << R"({"models": [{"name": "bench:1b", "modified_at": "2026-01-01T00:00:00Z", "size": 1000000000,
      "capabilities": ["completion"]}], "routes": {"POST /api/chat": [{"delay_ms": 5, "tokens": [)";
    for (size_t i = 0; i < tokens; ++i) s << (i ? ", " : "") << '"' << piece(i) << '"';
    s << "]}]}}";
  }
  const pid_t srv = g_stand_in = spawn({ORMEK_TOP_MODELSRV_EXE, "--script", (dir / "script.json").string(), "--port", "0",
                           "--port-file", (dir / "port").string(), "--store", (dir / "store").string(), "--sent-log",
                           (dir / "sent.log").string()},
                          {"HOME=" + (dir / "home").string()});
  std::string port;
  for (int i = 0; i < 600 && (port.empty() || port.back() != '\n'); ++i) {
    std::this_thread::sleep_for(50ms);
    port = slurp(dir / "port");
  }
  if (port.empty() || port.back() != '\n') fail("the stand-in did not start");
  port.pop_back();

  std::vector<double> lat;
  std::printf("dashboard %s, %zu pieces an answer at 200/s, %zu rounds\n", ORMEK_TOP_EXE, tokens, rounds);
  for (size_t round = 0; round < rounds; ++round) {
    // Emptied, not removed: the stand-in keeps it open for appending.
    if (fs::exists(dir / "sent.log")) fs::resize_file(dir / "sent.log", 0);
    fs::remove_all(dir / "home");
    fs::create_directories(dir / "home");
    Pty pty({ORMEK_TOP_EXE, "--tui", "--no-sync", "--api", "http://127.0.0.1:9/api/v1/status", "--feed",
             "http://127.0.0.1:9/feed.json"},
            {"HOME=" + (dir / "home").string(), "TERM=xterm-256color", "LANG=C.UTF-8", "PATH=/usr/bin:/bin",
             "ORMEK_TOP_NODE=0", "ORMEK_TOP_NO_AUTOUPDATE=1", "ORMEK_AI_AUTOSETUP=0",
             "ORMEK_MINE_WALLET=3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
             "ORMEK_OLLAMA=http://127.0.0.1:" + port});
    if (!pty.wait_for("Tab cycles", 0, 60s)) fail("the dashboard did not draw");
    pty.type("5");
    if (!pty.wait_for("bench:1b", 0, 60s)) fail("tab 5 did not find the model");
    std::this_thread::sleep_for(500ms);
    const size_t from = pty.size();
    pty.type("go\r");
    std::vector<int64_t> seen(tokens, 0);
    size_t at = from;
    for (size_t i = 0; i < tokens; ++i) {
      std::string word = piece(i);
      word.pop_back();
      const auto end = pty.wait_for(word, at, 30s);
      if (!end) fail("piece " + std::to_string(i) + " never reached the screen");
      seen[i] = pty.time_of(*end - 1);
      at = *end;
    }
    std::this_thread::sleep_for(200ms);
    std::istringstream sent(slurp(dir / "sent.log"));
    std::vector<int64_t> sent_at(tokens, 0);
    for (size_t idx; sent >> idx;) {
      int64_t t = 0;
      sent >> t;
      if (idx < tokens) sent_at[idx] = t;
    }
    std::vector<double> here;
    for (size_t i = 0; i < tokens; ++i) {
      if (sent_at[i] == 0) fail("the stand-in logged no time for piece " + std::to_string(i));
      here.push_back(ms(seen[i] - sent_at[i]));
    }
    const double span = ms(sent_at[tokens - 1] - sent_at[0]);
    std::sort(here.begin(), here.end());
    std::printf("round %zu: %zu pieces in %.0f ms (%.0f/s); p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", round + 1,
                tokens, span, span > 0 ? (tokens - 1) * 1000.0 / span : 0.0, here[here.size() / 2],
                here[std::min(here.size() - 1, here.size() * 99 / 100)], here.back());
    lat.insert(lat.end(), here.begin(), here.end());
  }
  ::kill(srv, SIGTERM);
  ::waitpid(srv, nullptr, 0);
  std::sort(lat.begin(), lat.end());
  const double p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  std::printf("all %zu pieces: p50 %.2f ms, p99 %.2f ms, max %.2f ms (goal p99 < 20 ms: %s)\n", lat.size(),
              lat[lat.size() / 2], p99, lat.back(), p99 < 20.0 ? "met" : "missed");
  fs::remove_all(dir);
  return 0;
}
