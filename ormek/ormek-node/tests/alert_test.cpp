// The divergence alert: its body byte for byte, the post a receiver sees, no post without
// a URL, and the gossip and range intake paths that raise it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "ormek_node/alert/alert.hpp"
#include "ormek_node/arms/gossip_blocks.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "runtime_support.hpp"

namespace ormek_node {
namespace {

using namespace std::chrono_literals;

TEST(ChainEvent, BodyIsCompactWithMembersInByteOrder) {
  const auto rec = divergence_record("devnet-1", 7, "rr-backfill", "roots \"differ\"\nat H=7");
  EXPECT_EQ(chain_event_body(rec, 1700000000123),
            "{\"data\":{\"error\":\"roots \\\"differ\\\"\\nat H=7\",\"exit_code\":78,\"from\":\"rr-backfill\","
            "\"height\":7,\"node\":\"devnet-1\"},\"event\":\"divergence\",\"network\":\"ormek-g3\","
            "\"ts_ms\":1700000000123}");
}

// A loopback HTTP receiver: answers 204 to each request and keeps what it read.
struct Receiver {
  int fd = -1;
  uint16_t port = 0;
  std::thread th;
  std::mutex mu;
  std::vector<std::string> requests;
  std::atomic<bool> stop{false};

  Receiver() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd, 8);
    timeval tv{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    th = std::thread([this] {
      while (!stop) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        timeval ctv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &ctv, sizeof ctv);
        std::string req;
        char buf[4096];
        // Read the head, then as many body bytes as Content-Length says.
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
          req.append(buf, size_t(n));
          const size_t head = req.find("\r\n\r\n");
          if (head == std::string::npos) continue;
          const size_t cl = req.find("Content-Length: ");
          const size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
          if (req.size() >= head + 4 + want) break;
        }
        const char ok[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        (void)::send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
        ::close(c);
        std::lock_guard lk(mu);
        requests.push_back(std::move(req));
      }
    });
  }
  ~Receiver() {
    stop = true;
    th.join();
    ::close(fd);
  }
  size_t count() {
    std::lock_guard lk(mu);
    return requests.size();
  }
  bool wait_for(size_t n, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (count() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

struct UrlEnv {
  explicit UrlEnv(const char* v) {
    if (v) ::setenv("ORMEK_WEBHOOK_URL", v, 1);
    else ::unsetenv("ORMEK_WEBHOOK_URL");
  }
  ~UrlEnv() { ::unsetenv("ORMEK_WEBHOOK_URL"); }
};

TEST(ChainEvent, EachDivergencePostsOnceToTheConfiguredUrl) {
  Receiver r;
  const std::string url = "http://127.0.0.1:" + std::to_string(r.port) + "/alerts";
  {
    UrlEnv env(url.c_str());
    fire_chain_event(divergence_record("n", 3, "12D3KooWpeer", "a \"quoted\"\nline"));
    fire_chain_event(divergence_record("n", 4, "12D3KooWpeer", "second"));
    ASSERT_TRUE(r.wait_for(2, 10s));
  }
  std::lock_guard lk(r.mu);
  for (const auto& req : r.requests) {
    EXPECT_EQ(req.rfind("POST /alerts HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << req;
    const std::string body = req.substr(req.find("\r\n\r\n") + 4);
    EXPECT_EQ(body.rfind("{\"data\":{\"error\":", 0), 0u) << body;
    EXPECT_NE(body.find("\"event\":\"divergence\",\"network\":\"ormek-g3\",\"ts_ms\":"), std::string::npos) << body;
  }
  const bool quoted = r.requests[0].find("a \\\"quoted\\\"\\nline") != std::string::npos ||
                      r.requests[1].find("a \\\"quoted\\\"\\nline") != std::string::npos;
  EXPECT_TRUE(quoted);
}

TEST(ChainEvent, NoUrlNoPost) {
  Receiver r;
  for (const char* v : {static_cast<const char*>(nullptr), ""}) {
    UrlEnv env(v);
    fire_chain_event(divergence_record("n", 1, "rr-backfill", "x"));
  }
  // Nothing was started, so nothing can arrive later either; a short look suffices.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.count(), 0u);
}

using namespace runtime_testing;

// A range block under a header finality certified that fails from 8 distinct bodies
// raises the alert with the record the runbooks expect; the node does not halt. Two
// peers agreeing on a failing body under an uncertified header raise nothing.
TEST(ChainEvent, CertifiedHeaderNoBodyReachesAlertsWithItsRecord) {
  pipeline_testing::TestChain chain;
  FakeLog log;
  Console err;
  arms::ChainLogAppend append{log.fn(), err.f};
  arms::GossipBlocks g{chain.gate, &append, err.f};
  g.node_id = "devnet-2";
  std::vector<vesk_codec::JsonValue> alerts;
  g.alert = [&](const vesk_codec::JsonValue& v) { alerts.push_back(v); };
  ormek_pipeline::block::ChainTip tip = chain.tip;
  bool halted = false;
  ormek_chain_log::block::Block bad = chain.extend(chain.tip, 1)[0];
  bad.header.wallet_state_root[0] ^= 1;
  pipeline_testing::resign(bad.header, 1);
  g.take_range({bad}, "12D3KooWbad", tip, halted, nullptr);
  g.take_range({bad}, "12D3KooWalso", tip, halted, nullptr);
  EXPECT_FALSE(halted);
  EXPECT_TRUE(alerts.empty());
  const auto hash = bad.header.hash();
  g.intake.certified = [&](uint64_t h, const vesk_core::Hash32& x) { return h == 1 && x == hash; };
  for (uint64_t i = 0; i < 7; ++i) {
    ormek_chain_log::block::Block other = bad;
    other.transition.mutations.push_back(ormek_state::SetBalance{vesk_core::Hash32{0x66}, ormek_state::NATIVE, i + 1});
    g.take_range({other}, "12D3KooWalso", tip, halted, nullptr);
  }
  EXPECT_FALSE(halted);
  ASSERT_EQ(alerts.size(), 1u);
  const auto& m = alerts[0].members;
  EXPECT_EQ(m.at("from").text, "rr-backfill");
  EXPECT_EQ(m.at("node").text, "devnet-2");
  EXPECT_EQ(m.at("height").text, "1");
  EXPECT_EQ(m.at("exit_code").text, "78");
  EXPECT_NE(m.at("error").text.find("STATE DIVERGENCE at height 1"), std::string::npos);
  EXPECT_EQ(err.count("\u26a0 no body for height 1 reaches its roots: 2 peers tried\n"), 1u) << err.text();
}

}  // namespace
}  // namespace ormek_node
