/*
 * Runs the base helpers against real sockets, clocks and files and checks how they behave at their
 * edges. The HTTP tests start a loopback server on its own thread, call the client, and join that
 * thread before reading what it recorded. The version is process-wide and keeps its first value,
 * so the tests that set it begin with the same string and pass in either order.
 */
#include "ormek_top_base/base.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace b = ormek_top_base;

// A one-connection server on 127.0.0.1: records the request, answers with `reply`, then
// closes (or holds the connection open when `hold` is set).
struct OneShot {
  int lfd = -1;
  uint16_t port = 0;
  std::string reply;
  bool hold = false;
  std::string request;
  std::thread t;
  std::atomic<bool> release{false};

  OneShot(std::string r, bool h = false) : reply(std::move(r)), hold(h) {
    lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 4);
    // Port 0 in the zeroed address lets the kernel pick a free port, so getsockname has to report
    // the chosen one before base() can build a URL.
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Started after listen, so a client may connect as soon as the constructor returns, and in the
    // body, so that release, declared after t, is already initialised.
    t = std::thread([this] {
      const int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      while (hold && !release) std::this_thread::sleep_for(5ms);
      ::close(c);
    });
  }
  ~OneShot() {
    // The order matters: release ends a held connection's loop, and shutdown wakes an accept that
    // no client reached. Without both, the join below could wait forever.
    release = true;
    ::shutdown(lfd, SHUT_RDWR);
    ::close(lfd);
    if (t.joinable()) t.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST(BaseVersion, FirstSettingWins) {
  b::set_version("10.8.4");
  b::set_version("9.9.9");
  EXPECT_EQ(b::VERSION(), "10.8.4");
}

TEST(BaseHttpTarget, SplitsHostPortAndPath) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* connect;
    const char* path;
  };
  // A missing port becomes 80 in connect while host stays as written. Only a slash ends the host,
  // so "h?q=1" keeps its query text and gets the path "/". The scheme is matched by case, and
  // "http:/" lacks its second slash.
  const Case cases[] = {
      {"http://node", true, "node", "node:80", "/"},
      {"http://node/", true, "node", "node:80", "/"},
      {"http://127.0.0.1:8080/v1/a?x=1&y=/2", true, "127.0.0.1:8080", "127.0.0.1:8080", "/v1/a?x=1&y=/2"},
      {"http://h?q=1", true, "h?q=1", "h?q=1:80", "/"},
      {"https://node/", false, "", "", ""},
      {"HTTP://node/", false, "", "", ""},
      {"http:/", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto t = b::http_target(c.url);
    ASSERT_EQ(t.has_value(), c.ok) << c.url;
    if (!t) continue;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->connect, c.connect) << c.url;
    EXPECT_EQ(t->path, c.path) << c.url;
  }
}

TEST(BaseHttpGet, SendsTheExactRequestAndReturnsTheRawAnswer) {
  b::set_version("10.8.4");
  // The body is chunked, and the expected result still holds the "5" and "0" size lines: http_get
  // hands the bytes back undecoded.
  const std::string answer =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  OneShot s(answer);
  auto got = b::http_get(s.base() + "/v1/integrity?x=1", 2s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, answer);
  s.t.join();
  EXPECT_EQ(s.request, "GET /v1/integrity?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                           "\r\nConnection: close\r\nUser-Agent: ormek-top/10.8.4\r\n\r\n");
}

TEST(BaseHttpGet, FailuresGiveNothing) {
  {
    OneShot s(std::string("HTTP/1.1 200 OK\r\n\r\n\xff\xfe", 21));
    EXPECT_FALSE(b::http_get(s.base() + "/", 2s).has_value());
  }
  {
    // With no length in the head, the close marks the end of the answer, and here it does not come
    // before the time-out. The 5 s bound leaves room for a slow machine.
    OneShot s("HTTP/1.1 200 OK\r\n\r\n{}", /*hold=*/true);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(b::http_get(s.base() + "/", 300ms).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  {
    OneShot s("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_FALSE(b::http_get(s.base() + "/", 0ms).has_value());
  }
  // An answer announcing more than the cap, head and body together, is dropped at its head
  // (the server here stops after two bytes of it); one announcing less, or naming no
  // length, is read as it comes.
  const std::string head = "HTTP/1.1 200 OK\r\nServer: t\r\n";
  // The head takes 48 bytes plus the length's digits, so a length equal to the cap goes over it,
  // while the cap less 100 still fits. Other rows try a number too large for 64 bits, a tab after
  // the colon, and a longer header name that merely ends in Content-Length.
  for (const auto& [length_line, kept] : std::vector<std::pair<std::string, bool>>{
           {"Content-Length: " + std::to_string(b::kHttpGetMaxBytes), false},
           {"content-length:\t99999999999999999999999999", false},
           {"CONTENT-LENGTH: 2", true},
           {"X-Content-Length: 99999999", true},
           {"Content-Length: " + std::to_string(b::kHttpGetMaxBytes - 100), true}}) {
    OneShot s(head + length_line + "\r\n\r\n{}");
    EXPECT_EQ(b::http_get(s.base() + "/", 2s).has_value(), kept) << length_line;
  }
  EXPECT_FALSE(b::http_get("https://127.0.0.1:1/", 1s).has_value());
  EXPECT_FALSE(b::http_get("http:/", 1s).has_value());
  EXPECT_FALSE(b::http_get("http://127.0.0.1:1/", 1s).has_value());  // nothing listens
  EXPECT_FALSE(b::http_get("http://no-such-host.invalid/", 1s).has_value());
}

// A host that sends a complete, valid answer one byte every 10 ms: each read comes well
// within the time-out, the whole answer takes seconds. It stops once the client is gone.
TEST(BaseHttpGet, AHostTricklingItsAnswerIsCutOffAtTheDeadline) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  // These 429 bytes at 10 ms each need about 4.3 s against the 250 ms allowed, so a time-out that
  // restarted at each read would let the answer through.
  const std::string answer = "HTTP/1.1 200 OK\r\n\r\n{\"pad\":\"" + std::string(400, 'x') + "\"}";
  std::atomic<size_t> sent{0};
  std::thread host([&] {
    const int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    // The request is read whole first: closing on unread bytes would reset the connection.
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    for (char ch : answer) {
      // MSG_NOSIGNAL turns a send to a departed client into an error return; without it SIGPIPE
      // would end the test process.
      if (::send(c, &ch, 1, MSG_NOSIGNAL) != 1) break;
      ++sent;
      std::this_thread::sleep_for(10ms);
    }
    ::close(c);
  });
  const auto got = b::http_get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", 250ms);
  host.join();
  ::close(lfd);
  EXPECT_FALSE(got.has_value());
  EXPECT_LT(sent.load(), answer.size());  // the client left before the host was done
}

TEST(BaseInstantAgo, ClampsToNow) {
  const auto before = std::chrono::steady_clock::now();
  const auto zero = b::instant_ago(0);
  EXPECT_GE(zero, before);
  const auto huge = b::instant_ago(UINT64_MAX);
  EXPECT_GE(huge, before);
  const auto ten = b::instant_ago(10);
  // Soon after boot the clock may have less than ten seconds of past, and the clamp may apply. The
  // 9 s bound allows a second between the two clock readings.
  if (before.time_since_epoch() > 20s) {
    EXPECT_LE(ten, before - 9s);
  }
}

TEST(BaseBootTrace, AppendsToAPrivateFile) {
  auto dir = b::private_temp_dir();
  ASSERT_TRUE(dir.has_value());
  struct stat st{};
  // lstat does not follow links, so a link in the directory's place would show its own mode and
  // fail the 0700 check.
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto path = b::boot_trace_path();
  ASSERT_TRUE(path.has_value());
  // The trace is appended to and may hold lines of earlier runs; the process id tells this run's
  // line apart.
  const std::string mark = "trace-test " + std::to_string(::getpid());
  b::boot_trace(mark);
  std::ifstream in(*path, std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(all.find(mark + "\n"), std::string::npos);
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

}  // namespace

TEST(BaseExceptionText, WhatNoneOrOther) {
  namespace b = ormek_top_base;
  EXPECT_EQ(b::current_exception_text("none", "other"), "none");
  try {
    throw std::runtime_error("disk gone");
  } catch (...) {
    // The call has to sit inside the handler: after it ends there is no current exception, and the
    // first argument would come back.
    EXPECT_EQ(b::current_exception_text("none", "other"), "disk gone");
  }
  try {
    throw 42;
  } catch (...) {
    EXPECT_EQ(b::current_exception_text("none", "other"), "other");
  }
}
