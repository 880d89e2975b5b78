// A JSON-RPC stand-in on 127.0.0.1 for the EVM balance reader's tests: each request's body
// goes to a reply function whose text is sent back (one request per connection), or the
// request is held unanswered ("silent") until the stub is released or stopped.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ormek_api::test {

class RpcStub {
 public:
  // The reply's status and body, or nothing to hold the request unanswered.
  struct Reply {
    unsigned status = 200;
    std::string body;
  };
  using ReplyFn = std::function<std::optional<Reply>(const std::string& request_body)>;

  // `keep_alive`: answer any number of requests on one connection (else one, then close).
  explicit RpcStub(ReplyFn fn, bool keep_alive = false) : fn_(std::move(fn)), keep_alive_(keep_alive) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("stub: bind/listen failed");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~RpcStub() {
    stopping_ = true;
    release();
    ::shutdown(fd_, SHUT_RDWR);
    accept_thread_.join();
    ::close(fd_);
    for (auto& t : workers_) t.join();
  }

  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Requests received (complete bodies), and bodies seen, in order.
  std::size_t requests() const {
    std::lock_guard l(mu_);
    return bodies_.size();
  }
  std::vector<std::string> bodies() const {
    std::lock_guard l(mu_);
    return bodies_;
  }
  std::size_t connections() const {
    std::lock_guard l(mu_);
    return connections_;
  }
  // Waits until `n` requests are held unanswered.
  void wait_held(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return held_ >= n; });
  }
  // Lets every held request go: its connection is closed unanswered.
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard l(mu_);
      ++connections_;
      workers_.emplace_back([this, c] {
        while (serve_one(c)) {
        }
        ::close(c);
      });
    }
  }

  // One request on connection `c`; true when the connection stays open for another.
  bool serve_one(int c) {
    std::string in;
    char buf[8192];
    std::size_t head_end = std::string::npos, want = 0;
    while (true) {
      if (head_end == std::string::npos) {
        head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::size_t at = lower(in.substr(0, head_end)).find("content-length:");
          want = at == std::string::npos ? 0 : std::stoul(in.substr(at + 15));
        }
      }
      if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        if (stopping_) break;
        continue;
      }
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, std::size_t(n));
    }
    if (head_end == std::string::npos) return false;
    std::string body = in.substr(head_end + 4, want);
    {
      std::lock_guard l(mu_);
      bodies_.push_back(body);
    }
    std::optional<Reply> r = fn_(body);
    if (!r) {
      std::unique_lock l(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(l, [&] { return released_ || stopping_.load(); });
      return false;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r->status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(r->body.size()) + "\r\nConnection: " + (keep_alive_ ? "keep-alive" : "close") + "\r\n\r\n" + r->body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += std::size_t(n);
    }
    return keep_alive_;
  }

  static std::string lower(std::string s) {
    for (char& ch : s)
      if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return s;
  }

  ReplyFn fn_;
  bool keep_alive_ = false;
  std::size_t connections_ = 0;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
  std::size_t held_ = 0;
  bool released_ = false;
  std::thread accept_thread_;
  std::vector<std::thread> workers_;
};

}  // namespace ormek_api::test
