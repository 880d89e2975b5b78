// The plain-HTTP GET over any answer bytes from a server on 127.0.0.1, and over any URL
// text: the answer comes back byte for byte when it is valid UTF-8 (unless its head
// announces a length, which may pass the cap), else nothing;
// a URL that is not "http://" is never fetched.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "ormek_top_base/base.hpp"
#include "vesk_core/text.hpp"

namespace {

struct Server {
  int fd = -1;
  uint16_t port = 0;
  std::mutex mu;
  std::string answer;
  Server() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        char buf[4096];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, size_t(n));
        }
        std::string out;
        {
          std::lock_guard l(mu);
          out = answer;
        }
        (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    }).detach();
  }
};

// Whether the head (up to its blank line) holds a Content-Length line, in any letter case.
bool announces_length(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = answer.substr(0, end + 2);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.find("\r\ncontent-length:") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = new Server();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] == 'U') {
    // A URL: only "http://" ones have a target; the request line never holds a line break
    // that was not in the URL.
    const std::string url = bytes.substr(1);
    auto t = ormek_top_base::http_target(url);
    if (t.has_value() != (url.rfind("http://", 0) == 0)) __builtin_trap();
    if (t && t->path.empty()) __builtin_trap();
    if (!t && ormek_top_base::http_get(url, std::chrono::milliseconds(50)).has_value()) __builtin_trap();
    return 0;
  }
  {
    std::lock_guard l(server->mu);
    server->answer = bytes;
  }
  auto got = ormek_top_base::http_get("http://127.0.0.1:" + std::to_string(server->port) + "/v1/integrity",
                                      std::chrono::seconds(2));
  if (got && *got != bytes) __builtin_trap();
  if (vesk_core::is_valid_utf8(bytes)) {
    // Valid text comes back whole unless its head announces a length (which may pass the cap).
    if (!got && !announces_length(bytes)) __builtin_trap();
  } else if (got) {
    __builtin_trap();
  }
  return 0;
}
