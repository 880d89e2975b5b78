// The ingest server over real sockets on 127.0.0.1: clients that stall (a request never
// finished, an answer never read, nothing sent) and clients that keep reconnecting to
// stall again never keep another client's /health or POST /tx waiting until a stalled
// connection's own limit (10 s for its request) would have let its slot go.
#include "ormek_relays/ingest.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ormek_narwhal_mempool/backend.hpp"

namespace ormek_relays::ingest {
namespace {

using Clock = std::chrono::steady_clock;

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_text(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

// The whole answer to `request` on a fresh connection, if it ends (the server closes)
// within `bound` of the connect; nullopt when it does not.
std::optional<std::string> exchange_within(uint16_t port, const std::string& request, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  const int c = connect_to(port);
  if (c < 0) return std::nullopt;
  send_text(c, request);
  std::string out;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{c, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n == 0) {
      ::close(c);
      return out;
    }
    if (n < 0) break;
    out.append(buf, size_t(n));
  }
  ::close(c);
  return std::nullopt;
}

// The ingest server on a loopback port, with a snapshot of `snapshot_bytes` in its
// snapshot directory (far more than both ends' socket buffers take).
struct Running {
  explicit Running(size_t snapshot_bytes = 64u << 20) {
    dir = std::filesystem::temp_directory_path() / ("ingest-pool-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
      std::ofstream f(dir / "state-snapshot.bin", std::ios::binary);
      const std::string block(1 << 20, 's');
      for (size_t i = 0; i < snapshot_bytes / block.size(); ++i) f << block;
    }
    deps = Deps{ormek_narwhal_mempool::MempoolBackend::plain(), {}, dir};
    auto l = vesk_http::RawListener::bind_loopback(0);
    EXPECT_TRUE(l.ok());
    port = l->port();
    stop = vesk_http::RawStop::make().value();
    accept = std::thread([l = std::move(l).value(), d = deps, s = stop]() mutable { serve(std::move(l), d, s); });
  }
  ~Running() {
    stop->raise();
    accept.join();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  Deps deps;
  uint16_t port = 0;
  std::shared_ptr<vesk_http::RawStop> stop;
  std::thread accept;
};

// The stalling requests: an answer never read, a body never finished, nothing at all.
const std::string kStalls[] = {"GET /snapshot HTTP/1.1\r\n\r\n", "POST /tx HTTP/1.1\r\nContent-Length: 100\r\n\r\n{",
                               ""};

const std::string kHealth = "GET /health HTTP/1.1\r\n\r\n";
const std::string kBadTx = "POST /tx HTTP/1.1\r\nContent-Length: 7\r\n\r\n{\"tx\":1";

// What the routes answer, computed apart from the server: the wire carries exactly this.
std::string expected(const Running& r, const std::string& request) {
  const Bytes b = respond(split_request(vesk_core::as_bytes(request)), r.deps);
  return std::string(b.begin(), b.end());
}

TEST(IngestPool, StalledClientsNeverHoldHealthOrTxOfOthers) {
  Running r;
  std::vector<int> stalled;
  for (const std::string& s : kStalls) {
    const int c = connect_to(r.port);
    ASSERT_GE(c, 0);
    if (!s.empty()) send_text(c, s);
    stalled.push_back(c);
  }
  const std::string health = expected(r, kHealth), bad_tx = expected(r, kBadTx);
  ASSERT_NE(bad_tx.find("bad SignedTx JSON"), std::string::npos) << bad_tx;
  for (int i = 0; i < 10; ++i) {
    const auto h = exchange_within(r.port, kHealth, std::chrono::seconds(1));
    ASSERT_TRUE(h.has_value()) << "GET /health waited past 1 s behind a stalled client (poll " << i << ")";
    EXPECT_EQ(*h, health);
    const auto t = exchange_within(r.port, kBadTx, std::chrono::seconds(1));
    ASSERT_TRUE(t.has_value()) << "POST /tx waited past 1 s behind a stalled client (poll " << i << ")";
    EXPECT_EQ(*t, bad_tx);
  }
  for (int c : stalled) ::close(c);
}

// A client that holds more connections than the server has slots, each stalled, and
// reconnects (and stalls again) whenever the server lets one go. The honest client waits
// in the kernel's accept queue behind up to a slot-full of the attacker's connections, and
// slots are let go one at a time, each after kDisplaceAfter: about a quarter of a second on
// a quiet machine, more on one that runs the whole suite. Without displacement it would
// wait the 10 s a stalled request may take; the bound sits well between the two.
TEST(IngestPool, AClientThatKeepsReconnectingCannotStarveOthers) {
  constexpr auto kBound = std::chrono::seconds(4);
  Running r;
  std::atomic<bool> done{false}, holding{false};
  std::atomic<uint64_t> reconnects{0};
  std::thread attacker([&] {
    std::vector<int> held;
    size_t next = 0;
    auto open_one = [&] {
      const int c = connect_to(r.port);
      if (c < 0) return;
      const std::string& s = kStalls[next++ % std::size(kStalls)];
      if (!s.empty()) (void)::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      held.push_back(c);
    };
    for (size_t i = 0; i < 2 * kConnections; ++i) open_one();
    holding = true;
    while (!done.load()) {
      std::vector<pollfd> ps;
      for (int c : held) ps.push_back({c, POLLRDHUP, 0});
      if (::poll(ps.data(), ps.size(), 20) <= 0) continue;
      std::vector<int> keep;
      size_t lost = 0;
      for (const pollfd& p : ps) {
        if (p.revents == 0) {
          keep.push_back(p.fd);
        } else {
          ::close(p.fd);
          ++lost;
        }
      }
      held = std::move(keep);
      for (size_t i = 0; i < lost; ++i) open_one();
      reconnects += lost;
    }
    for (int c : held) ::close(c);
  });
  const std::string health = expected(r, kHealth);
  // The honest polls start once the attacker's connections fill the slots and the queue
  // behind them (before that they would be answered at once, and nothing shown).
  while (!holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 20; ++i) {
    const auto h = exchange_within(r.port, kHealth, kBound);
    EXPECT_TRUE(h.has_value()) << "GET /health starved past " << kBound.count()
                               << " s by a reconnecting client (poll " << i << ")";
    if (h) {
      EXPECT_EQ(*h, health);
    }
  }
  done = true;
  attacker.join();
  // The attacker did hold the slots: the server had to let its connections go.
  EXPECT_GT(reconnects.load(), 0u);
}

}  // namespace
}  // namespace ormek_relays::ingest
