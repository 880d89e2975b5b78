// A server on 127.0.0.1 with an io_context on its own thread, and a raw TCP client.
#pragma once

#include "vesk_http/answer.hpp"
#include "vesk_http/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <utility>
#include <string>
#include <thread>

namespace vesk_http::test {

// Connection loops for the servers a test starts when its options name none: set by
// the fixtures that run their cases both on the caller's io_context (0) and on loops.
inline std::size_t& default_connection_threads() {
  static std::size_t n = 0;
  return n;
}

class ServerModes : public testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { default_connection_threads() = GetParam(); }
  void TearDown() override { default_connection_threads() = 0; }
};

inline std::string mode_name(const testing::TestParamInfo<std::size_t>& info) {
  return info.param == 0 ? std::string("callers_io_context") : std::to_string(info.param) + "_loops";
}

class Running {
 public:
  Running(Router router, Options opt = {}) : work_(io_.get_executor()) {
    if (opt.connection_threads == 0) opt.connection_threads = default_connection_threads();
    auto r = Server::bind(io_, "127.0.0.1:0", std::move(router), std::move(opt));
    if (!r.ok()) throw std::runtime_error(r.error());
    server_ = std::move(r).value();
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Running() {
    if (server_) server_->stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }
  Server& server() { return *server_; }
  // Destroys the server while its io_context still runs.
  void drop_server() { server_.reset(); }
  std::thread::id thread_id() const { return thread_.get_id(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// A blocking client connection for exact bytes on the wire.
class Conn {
 public:
  explicit Conn(std::uint16_t port) : sock_(io_) {
    sock_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // A test that waits for bytes that never come fails instead of hanging.
    timeval tv{10, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view bytes) { boost::asio::write(sock_, boost::asio::buffer(bytes)); }
  // Reads until the server closes.
  std::string read_all() {
    std::string out;
    boost::system::error_code ec;
    char buf[65536];
    for (;;) {
      std::size_t n = sock_.read_some(boost::asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) return out;
    }
  }
  // Reads until `needle` has arrived (or the peer closed).
  std::string read_until(std::string_view needle) {
    boost::system::error_code ec;
    char buf[4096];
    while (acc_.find(needle) == std::string::npos) {
      std::size_t n = sock_.read_some(boost::asio::buffer(buf), ec);
      acc_.append(buf, n);
      if (ec) break;
    }
    return acc_;
  }
  boost::asio::ip::tcp::socket& socket() { return sock_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  std::string acc_;
};

// One request with "Connection: close"; the whole answer as sent.
inline std::string exchange(std::uint16_t port, std::string_view request) {
  Conn c(port);
  c.send(request);
  return c.read_all();
}

inline std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
inline std::string body_of(const std::string& answer) {
  auto p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}
// Whether the answer's head holds this exact header line ("Name: value").
inline bool has_header(const std::string& answer, std::string_view line) {
  std::string head = answer.substr(0, answer.find("\r\n\r\n")) + "\r\n";
  return head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

// Runs a Python check script from the tests directory against the server on `port`;
// gives its exit status and everything it printed.
inline std::pair<int, std::string> run_python_check(const std::string& script, uint16_t port) {
  std::string cmd = "python3 " ORMEK_TEST_DIR "/" + script + " " + std::to_string(port) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::string out;
  char buf[512];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return {pclose(p), out};
}

}  // namespace vesk_http::test
