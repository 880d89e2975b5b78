// A SOCKS5 proxy stand-in: Debian's `microsocks` started on 127.0.0.1 for one test and
// stopped with it. Test-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

namespace vesk_http_client::testing {

inline constexpr const char* kMicrosocks = "/usr/bin/microsocks";

// A port nothing listens on right now (the kernel's pick for a socket closed at once).
inline std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class SocksProxy {
 public:
  static bool available() { return std::filesystem::exists(kMicrosocks); }

  // Starts the proxy and waits (generously) until it accepts connections; running() says
  // whether it came up.
  SocksProxy() {
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = unused_port();
      const std::string port = std::to_string(port_);
      const char* argv[] = {kMicrosocks, "-i", "127.0.0.1", "-p", port.c_str(), nullptr};
      pid_t pid = 0;
      if (::posix_spawn(&pid, kMicrosocks, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!accepts_connections(port_) && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {  // the port was taken after all
          pid = 0;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid > 0 && accepts_connections(port_)) {
        pid_ = pid;
      } else if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  ~SocksProxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SocksProxy(const SocksProxy&) = delete;
  SocksProxy& operator=(const SocksProxy&) = delete;

  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

}  // namespace vesk_http_client::testing
