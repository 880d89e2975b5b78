// The loopback relay against an echo server: bytes pass both ways intact (a few MiB, so
// back-pressure is exercised) and half-closes pass on; a cut closes live connections and
// turns new ones away without forwarding them; a heal forwards again; a link whose target
// does not listen closes the dialer's connection; Unix socket ends chain like TCP ones.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "exe_support.hpp"
#include "loopback_relay.hpp"

namespace ormek_devnet::test {
namespace {

int listen_any(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  port = ntohs(a.sin_port);
  return fd;
}

// Echoes every connection until its EOF, then closes it.
class EchoServer {
 public:
  EchoServer() : fd_(listen_any(port_)) {
    accept_thread_ = std::thread([this] {
      while (true) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        workers_.emplace_back([c] {
          char buf[65536];
          for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
            for (ssize_t off = 0; off < n;) {
              const ssize_t w = ::send(c, buf + off, size_t(n - off), MSG_NOSIGNAL);
              if (w <= 0) break;
              off += w;
            }
          ::close(c);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_thread_.join();
    for (auto& w : workers_) w.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_;
  std::vector<std::thread> workers_;  // accept thread only, joined after it
  std::thread accept_thread_;
};

int dial(uint16_t port) { return test::connect_loopback(port, 10); }

// Reads until EOF (or an error): what arrived.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  return out;
}

// Sends `data` from one thread while another reads the echo, with a half-close at the end.
std::string round_trip(uint16_t port, const std::string& data) {
  const int fd = dial(port);
  if (fd < 0) return "<no connection>";
  std::thread writer([&] {
    for (size_t off = 0; off < data.size();) {
      const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string got = read_all(fd);
  writer.join();
  ::close(fd);
  return got;
}

TEST(LoopbackRelay, ForwardsBothWaysCutsAndHeals) {
  EchoServer echo;
  auto relay = LoopbackRelay::start({echo.port(), echo.port()});
  ASSERT_TRUE(relay.ok()) << relay.error();
  auto& r = **relay;
  ASSERT_NE(r.port(0), r.port(1));

  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 + (i >> 13));
  EXPECT_EQ(round_trip(r.port(0), big), big);
  EXPECT_EQ(round_trip(r.port(1), "hello"), "hello");
  EXPECT_EQ(r.forwarded(0), 1u);

  // A live connection on link 0 ends when the link is cut; link 1 is untouched.
  const int live0 = dial(r.port(0)), live1 = dial(r.port(1));
  ASSERT_GE(live0, 0);
  ASSERT_GE(live1, 0);
  ASSERT_EQ(::send(live0, "x", 1, MSG_NOSIGNAL), 1);
  char c = 0;
  ASSERT_EQ(::recv(live0, &c, 1, 0), 1);  // forwarded before the cut
  r.cut(0);
  EXPECT_EQ(read_all(live0), "");
  ::close(live0);
  EXPECT_EQ(round_trip(r.port(0), "lost"), "");  // turned away while cut
  EXPECT_EQ(r.forwarded(0), 2u);
  ASSERT_EQ(::send(live1, "y", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(::recv(live1, &c, 1, 0), 1);
  EXPECT_EQ(c, 'y');
  ::close(live1);

  r.heal(0);
  EXPECT_EQ(round_trip(r.port(0), "back"), "back");
  EXPECT_EQ(r.forwarded(0), 3u);
}

// TCP -> Unix socket -> TCP, the way the partition test crosses network namespaces; a
// cut in the middle ends the whole path.
TEST(LoopbackRelay, ChainsThroughAUnixSocket) {
  EchoServer echo;
  char tmpl[] = "/tmp/ormek-relay-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/echo.sock";
  auto inner = LoopbackRelay::start({{Endpoint::unix_path(path), Endpoint::tcp(echo.port())}});
  ASSERT_TRUE(inner.ok()) << inner.error();
  auto outer = LoopbackRelay::start({{Endpoint::tcp(0), Endpoint::unix_path(path)}});
  ASSERT_TRUE(outer.ok()) << outer.error();
  EXPECT_EQ((*inner)->port(0), 0u);
  EXPECT_EQ(round_trip((*outer)->port(0), "through"), "through");
  (*inner)->cut(0);
  EXPECT_EQ(round_trip((*outer)->port(0), "lost"), "");
  (*inner)->heal(0);
  EXPECT_EQ(round_trip((*outer)->port(0), "again"), "again");
  inner->reset();  // its socket file goes with it
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  ::rmdir(tmpl);
}

TEST(LoopbackRelay, ATargetThatDoesNotListenClosesTheDialersConnection) {
  uint16_t port = 0;
  const int fd = listen_any(port);
  ASSERT_GE(fd, 0);
  ::close(fd);  // the port is free now: nothing listens there
  auto relay = LoopbackRelay::start(std::vector<uint16_t>{port});
  ASSERT_TRUE(relay.ok()) << relay.error();
  EXPECT_EQ(round_trip((*relay)->port(0), "anyone?"), "");
}

}  // namespace
}  // namespace ormek_devnet::test
