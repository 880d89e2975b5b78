// Test support: an API server on 127.0.0.1 over a given AppState, and a small blocking
// HTTP/1.1 client on raw sockets (one request per connection, "Connection: close").
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ormek_api/routes.hpp"

namespace ormek_api::test {

struct HttpResult {
  unsigned status = 0;
  std::string head;
  std::string body;
  bool has_header(std::string_view line) const { return head.find(line) != std::string::npos; }
};

class TestServer {
 public:
  explicit TestServer(const AppState& state, vesk_http::Options opt = {}) {
    // The connections on loops of their own, as the node serves the API.
    if (opt.connection_threads == 0) opt.connection_threads = 2;
    auto s = serve(io_, "127.0.0.1:0", state, {}, std::move(opt));
    if (!s.ok()) throw std::runtime_error(s.error());
    server_ = std::move(*s);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestServer() {
    server_->stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return server_->port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<vesk_http::Server> server_;
  std::vector<std::thread> threads_;
};

inline int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(size_t(n));
  }
}

// Reads what arrives within `wait` (or until the peer closes).
inline std::string read_some(int fd, std::chrono::milliseconds wait, std::string_view until = {}) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + wait;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
    if (!until.empty() && got.find(until) != std::string::npos) break;
  }
  return got;
}

inline HttpResult parse_answer(const std::string& raw) {
  HttpResult r;
  size_t end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  if (raw.size() > 12) r.status = unsigned(std::stoul(raw.substr(9, 3)));
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  return r;
}

inline HttpResult http(uint16_t port, std::string_view method, std::string_view target, std::string_view body = {},
                       std::string_view extra_headers = {}) {
  int fd = connect_to(port);
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\nConnection: close\r\n" + std::string(extra_headers);
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  send_all(fd, req);
  std::string raw = read_some(fd, std::chrono::seconds(30));
  ::close(fd);
  return parse_answer(raw);
}

}  // namespace ormek_api::test
