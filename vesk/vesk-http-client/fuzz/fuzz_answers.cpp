// Whole answers of a peer, bytes chosen by the fuzzer, read by every reading path of the
// handle: a capped body, a HEAD, a line stream, a download into a new file. libcurl parses;
// what is checked here is ours: no crash or hang, a body within its cap, no delivered line
// over the line cap, a file that holds exactly what was counted, or no file at all.
#include "vesk_http_client/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace vesk_http_client;

constexpr std::size_t kMaxBody = 4096;
constexpr std::size_t kMaxLine = 256;
constexpr std::uint64_t kMaxFile = 4096;

// One loopback peer, one connection at a time: reads a request head, writes the current
// answer, closes.
class Peer {
 public:
  Peer() {
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { run(); }).detach();
  }
  std::uint16_t port() const { return port_; }
  void answer(std::string bytes) {
    std::lock_guard l(mu_);
    answer_ = std::move(bytes);
  }

 private:
  void run() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::string out;
      {
        std::lock_guard l(mu_);
        out = answer_;
      }
      for (std::size_t off = 0; off < out.size();) {
        const ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

Peer& peer() {
  static Peer* p = new Peer();
  return *p;
}

Client& client() {
  static Client* c = [] {
    ClientOptions o;
    o.loopback_only = true;
    o.max_body = kMaxBody;
    o.max_line = kMaxLine;
    o.timeout = std::chrono::milliseconds(5'000);
    return new Client(std::move(Client::create(o).value()));
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 4;
  peer().answer(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  const std::string url = "http://127.0.0.1:" + std::to_string(peer().port()) + "/x";
  Client& c = client();
  switch (mode) {
    case 0:
    case 1: {
      auto got = c.fetch({.method = mode == 0 ? Method::get : Method::head, .url = url});
      if (got.ok() && got.value().body.size() > kMaxBody) std::abort();
      if (got.ok() && mode == 1 && !got.value().body.empty()) std::abort();
      break;
    }
    case 2: {
      std::size_t longest = 0;
      auto got = c.fetch_lines({.url = url}, [&](std::string_view line) {
        longest = std::max(longest, line.size());
        return true;
      });
      if (longest > kMaxLine) std::abort();
      (void)got;
      break;
    }
    case 3: {
      static const std::string path =
          (std::filesystem::temp_directory_path() / ("vesk-fuzz-answers-" + std::to_string(::getpid()))).string();
      std::error_code ec;
      std::filesystem::remove(path, ec);
      auto got = c.fetch_to_file({.url = url}, path, kMaxFile);
      const bool exists = std::filesystem::exists(path);
      const bool wrote = got.ok() && got.value().status >= 200 && got.value().status <= 299;
      if (wrote != exists) std::abort();  // a failure or another status leaves no file
      if (wrote && (std::filesystem::file_size(path) != got.value().bytes || got.value().bytes > kMaxFile))
        std::abort();
      std::filesystem::remove(path, ec);
      break;
    }
  }
  return 0;
}
