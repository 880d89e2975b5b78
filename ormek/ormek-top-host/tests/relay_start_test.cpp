#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ormek_top_host/mining_relay.hpp"
#include "stand_in.hpp"

namespace {

namespace relay = ormek_top::mining_relay;
using ormek_top::testing::ScopedEnv;

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The process-wide relay: off by its switch, then up once, configured once.
TEST(RelayStart, SwitchedOffThenStartedOnceWithTheOwnNodeLast) {
  {
    ScopedEnv off("ORMEK_MINING_RELAY", "off");
    relay::start("http://127.0.0.1:1");
    relay::set_node_verified(true, 1);
    EXPECT_FALSE(relay::relay_is_up());
  }
  const std::string port = std::to_string(free_port());
  ScopedEnv p("ORMEK_MINING_RELAY_PORT", port.c_str());
  const std::string upstreams = " http://10.0.0.1:9/ ,,http://127.0.0.1:" + port;  // the relay itself is skipped
  ScopedEnv ups("ORMEK_MINING_UPSTREAMS", upstreams.c_str());
  relay::set_node_verified(false, 0);
  relay::start("http://127.0.0.1:2/");
  EXPECT_FALSE(relay::relay_is_up()) << "up, but the chain is not verified";
  relay::set_node_verified(true, 77);
  EXPECT_TRUE(relay::relay_is_up());
  relay::start("http://127.0.0.1:3");  // a second start changes nothing
  const auto snap = relay::snapshot();
  ASSERT_EQ(snap.upstreams.size(), 2u);
  EXPECT_EQ(snap.upstreams[0].base, "http://10.0.0.1:9");
  EXPECT_EQ(snap.upstreams[1].base, "http://127.0.0.1:2");

  // Stopped, it is gone: nothing of this test runs on into the next one.
  relay::stop();
  relay::set_node_verified(false, 0);
  EXPECT_FALSE(relay::relay_is_up());
  EXPECT_TRUE(relay::snapshot().upstreams.empty());
  relay::stop();  // a second stop changes nothing
}

}  // namespace
