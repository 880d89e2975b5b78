// A stand-in HTTP server on 127.0.0.1 for the tests: one thread per connection, one
// scripted answer per request, Connection: close. It records what it was asked.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ormek_top::testing {

struct Seen {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
  std::string head{};  // the request line and headers as sent
};

struct Scripted {
  int status = 200;
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::string body;
  std::string extra_headers{};  // whole header lines, each ending in "\r\n"
};

class StandIn {
 public:
  using Handler = std::function<Scripted(const Seen&)>;

  explicit StandIn(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 256);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { run(); });
  }
  ~StandIn() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    // Joined outside the lock: a connection still being served takes it to record its request.
    std::vector<std::thread> conns;
    {
      std::lock_guard l(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  size_t count() {
    std::lock_guard l(mu_);
    return seen_.size();
  }

 private:
  void run() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard l(mu_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  static std::string lower(std::string s) {
    for (char& ch : s)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
  }

  void serve(int c) {
    std::string in;
    char buf[65536];
    size_t head_end = std::string::npos;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) { ::close(c); return; }
      in.append(buf, static_cast<size_t>(n));
    }
    Seen s;
    const std::string head = in.substr(0, head_end);
    const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    s.head = head;
    s.method = head.substr(0, sp1);
    s.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos < head.size()) {
      const size_t next = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, (next == std::string::npos ? head.size() : next) - pos - 2);
      const std::string l = lower(line);
      if (l.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
      if (l.rfind("content-type:", 0) == 0) s.content_type = line.substr(line.find(':') + 2);
      pos = next;
    }
    s.body = in.substr(head_end + 4);
    while (s.body.size() < length) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      s.body.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard l(mu_);
      seen_.push_back(s);
    }
    const Scripted a = handler_(s);
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
    if (!a.content_type.empty()) out += "Content-Type: " + a.content_type + "\r\n";
    out += a.extra_headers;
    out += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
    size_t off = 0;
    while (off < out.size()) {
      const ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<Seen> seen_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }
 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace ormek_top::testing
