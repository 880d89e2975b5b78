// The threaded raw serve over real sockets on 127.0.0.1: what each kind of
// client hands the handler, the cap on connections in flight, answers the
// handler writes itself, and the stop event closing the listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk_http/raw_server.hpp"

namespace vesk_http {
namespace {

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  return out;
}

// A running threaded serve whose handler records what it got and answers
// "got:<bytes>".
struct Running {
  explicit Running(RawListener::ThreadedLimits limits, RawListener::ConnHandler handler = {}) {
    auto l = RawListener::bind_loopback(0);
    EXPECT_TRUE(l.ok());
    port = l->port();
    stop = RawStop::make().value();
    if (!handler) {
      handler = [this](vesk_core::Bytes b, int) -> std::optional<RawAnswer> {
        std::lock_guard lock(mu);
        seen.emplace_back(b.begin(), b.end());
        cv.notify_all();
        return RawAnswer(vesk_core::to_bytes("got:" + std::string(b.begin(), b.end())));
      };
    }
    // A request is complete at its first "\n".
    accept = std::thread([l = std::move(l).value(), limits, handler, s = stop]() mutable {
      l.serve_threaded(
          [](vesk_core::ByteSpan b) { return vesk_core::as_chars(b).find('\n') != std::string_view::npos; }, handler,
          limits, s);
    });
  }
  ~Running() {
    stop->raise();
    accept.join();
  }
  uint16_t port = 0;
  std::shared_ptr<RawStop> stop;
  std::thread accept;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
};

TEST(RawThreaded, EachKindOfClientHandsOverWhatItSent) {
  RawListener::ThreadedLimits limits;
  limits.receive_time = std::chrono::milliseconds(150);
  limits.chunk = 3;  // a request arrives in several receives
  Running r(limits);
  struct Row {
    const char *what;
    std::string sent;
    bool shut;           // the client ends its stream after sending
    std::string answer;  // "" : closed unanswered
  };
  const Row rows[] = {
      {"complete", "hello\nrest", false, "got:hello\n"}, {"stream ended early", "hel", true, "got:hel"},
      {"went silent", "hel", false, "got:hel"},          {"sent nothing", "", true, ""},
      {"sent nothing and stayed", "", false, ""},
  };
  for (const Row &row : rows) {
    const int c = connect_to(r.port);
    ASSERT_GE(c, 0);
    if (!row.sent.empty()) {
      ASSERT_EQ(::send(c, row.sent.data(), row.sent.size(), 0), ssize_t(row.sent.size()));
    }
    if (row.shut) ::shutdown(c, SHUT_WR);
    const std::string got = read_all(c);
    ::close(c);
    // "complete" may have read past the newline within its chunk: the handler
    // gets what came.
    EXPECT_EQ(got.substr(0, row.answer.size()), row.answer) << row.what;
    EXPECT_EQ(got.empty(), row.answer.empty()) << row.what;
  }
}

TEST(RawThreaded, AHandlerMayWriteItsOwnAnswer) {
  Running r({}, [](vesk_core::Bytes, int fd) -> std::optional<RawAnswer> {
    EXPECT_EQ(::send(fd, "mine", 4, MSG_NOSIGNAL), 4);
    return std::nullopt;
  });
  const int c = connect_to(r.port);
  ASSERT_EQ(::send(c, "x\n", 2, 0), 2);
  EXPECT_EQ(read_all(c), "mine");
  ::close(c);
}

TEST(RawThreaded, ConnectionsBeyondTheCapWaitForAFreeSlot) {
  RawListener::ThreadedLimits limits;
  limits.max_in_flight = 2;
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool released = false;
  bool third_saw_release = false;
  Running r(limits, [&](vesk_core::Bytes b, int) -> std::optional<RawAnswer> {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    if (b[0] == '3')
      third_saw_release = released;
    else
      cv.wait(lock, [&] { return released; });
    return RawAnswer(vesk_core::to_bytes("ok"));
  });
  const int c1 = connect_to(r.port), c2 = connect_to(r.port);
  ASSERT_EQ(::send(c1, "1\n", 2, 0), 2);
  ASSERT_EQ(::send(c2, "2\n", 2, 0), 2);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered == 2; });
  }
  // The third waits in the backlog: its request is not read while both slots
  // are busy.
  const int c3 = connect_to(r.port);
  ASSERT_GE(c3, 0);
  ASSERT_EQ(::send(c3, "3\n", 2, 0), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time for a faulty loop to take it
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  for (int c : {c1, c2, c3}) {
    EXPECT_EQ(read_all(c), "ok");
    ::close(c);
  }
  EXPECT_TRUE(third_saw_release);
}

TEST(RawThreaded, WithoutCutAnswersOnlyWholeOrEndedRequestsAreAnswered) {
  RawListener::ThreadedLimits limits;
  limits.receive_time = std::chrono::milliseconds(150);
  limits.answer_cut = false;
  Running r(limits);
  struct Row {
    const char *what;
    std::string sent;
    bool shut;
    std::string answer;
  };
  const Row rows[] = {
      {"complete", "hello\n", false, "got:hello\n"},
      {"stream ended early", "hel", true, "got:hel"},
      {"went silent", "hel", false, ""},
  };
  for (const Row &row : rows) {
    const int c = connect_to(r.port);
    ASSERT_GE(c, 0);
    ASSERT_EQ(::send(c, row.sent.data(), row.sent.size(), 0), ssize_t(row.sent.size()));
    if (row.shut) ::shutdown(c, SHUT_WR);
    EXPECT_EQ(read_all(c), row.answer) << row.what;
    ::close(c);
  }
}

// Clients that hold every slot and never finish: a waiting client displaces the one held
// longest and is answered; the displaced one is closed unanswered, the other still held.
TEST(RawThreaded, AWaitingClientDisplacesTheConnectionHeldLongest) {
  RawListener::ThreadedLimits limits;
  limits.max_in_flight = 2;
  limits.displace_after = std::chrono::milliseconds(50);
  Running r(limits);
  const int c1 = connect_to(r.port);
  ASSERT_EQ(::send(c1, "1", 1, 0), 1);
  // c1 is the older of the two by far.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int c2 = connect_to(r.port);
  ASSERT_EQ(::send(c2, "2", 1, 0), 1);
  const int c3 = connect_to(r.port);
  ASSERT_EQ(::send(c3, "3\n", 2, 0), 2);
  EXPECT_EQ(read_all(c3), "got:3\n");
  EXPECT_EQ(read_all(c1), "");  // displaced: closed, nothing answered
  pollfd p{c2, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the younger stalled connection is still held";
  {
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.seen, (std::vector<std::string>{"3\n"}));
  }
  for (int c : {c1, c2, c3}) ::close(c);
}

TEST(RawThreaded, StopClosesTheListener) {
  uint16_t port = 0;
  {
    Running r({});
    port = r.port;
    const int c = connect_to(port);
    ASSERT_EQ(::send(c, "a\n", 2, 0), 2);
    EXPECT_EQ(read_all(c), "got:a\n");
    ::close(c);
  }  // raised and joined: the accept loop woke without a client
  EXPECT_EQ(connect_to(port), -1);
}

TEST(RawThreaded, StopEndsEveryConnectionThreadBeforeItReturns) {
  // A client that sent half a request and waits: at stop its connection is shut, and the
  // serve returns only once its thread is gone (the handler, which holds the Running, is
  // never called after the Running is destroyed).
  int c = -1;
  {
    RawListener::ThreadedLimits limits;
    limits.answer_cut = false;
    Running r(limits);
    c = connect_to(r.port);
    ASSERT_EQ(::send(c, "half", 4, 0), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pollfd p{c, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1) << "the connection is still open after the serve returned";
  EXPECT_EQ(read_all(c), "");
  ::close(c);
}

}  // namespace
}  // namespace vesk_http
