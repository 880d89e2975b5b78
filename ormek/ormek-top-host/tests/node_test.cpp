// The hosted node as the views read it: every field of the status record comes through
// the snapshot, the two requests reach the supervisor's record, and a fake takes the real
// node's place only while it is in use.
#include <gtest/gtest.h>

#include "node_fake.hpp"
#include "ormek_top_host/node.hpp"
#include "ormek_top_host/own_node.hpp"

namespace {

namespace st = ormek_top::own_node::status;
using ormek_top::interfaces::node;

class HostedNode : public ::testing::Test {
 protected:
  void SetUp() override { st::reset_for_tests(); }
  void TearDown() override { st::reset_for_tests(); }
};

TEST_F(HostedNode, SnapshotCarriesEveryFieldOfTheRecord) {
  st::set_phase(2);
  st::set_pid(4242);
  st::set_peers(7);
  st::set_height(1'000'001);
  st::raise_net_tip(1'000'050);
  st::set_settled(999'000);
  st::set_retry_at(1'700'000'000);
  st::add_restart();
  st::add_restart();
  st::set_boot(30, 120);
  st::set_message("exited (1): boom");
  st::set_log("/tmp/node.log");
  st::set_polled_api("http://127.0.0.1:9501");
  st::set_queue(std::string(R"({"queued":3})"));

  const auto s = node().snapshot();
  EXPECT_EQ(s.phase, 2);
  EXPECT_EQ(s.pid, 4242u);
  EXPECT_EQ(s.peers, 7u);
  EXPECT_EQ(s.height, 1'000'001u);
  EXPECT_EQ(s.net_tip, 1'000'050u);
  EXPECT_EQ(s.settled, 999'000u);
  EXPECT_EQ(s.retry_at, 1'700'000'000u);
  EXPECT_EQ(s.restarts, 2u);
  EXPECT_EQ(s.boot.first, 30u);
  EXPECT_EQ(s.boot.second, 120u);
  EXPECT_EQ(s.message, "exited (1): boom");
  EXPECT_EQ(s.log, "/tmp/node.log");
  EXPECT_EQ(s.polled_api, "http://127.0.0.1:9501");
  EXPECT_EQ(s.queue, std::optional<std::string>(R"({"queued":3})"));
  EXPECT_EQ(node().line(), st::line());
}

TEST_F(HostedNode, AFreshRecordIsNotHosting) {
  const auto s = node().snapshot();
  EXPECT_EQ(s.phase, 0);
  EXPECT_EQ(s.height, 0u);
  EXPECT_EQ(s.restarts, 0u);
  EXPECT_TRUE(s.message.empty());
  EXPECT_FALSE(s.queue.has_value());
}

TEST_F(HostedNode, RequestsReachTheRecord) {
  node().raise_net_tip(500);
  node().raise_net_tip(20);  // a lower tip never lowers it
  EXPECT_EQ(st::net_tip(), 500u);
  EXPECT_FALSE(st::take_resync());
  node().request_resync();
  EXPECT_TRUE(st::take_resync());
  EXPECT_FALSE(st::take_resync());  // taken once
}

TEST_F(HostedNode, SettledBlocksComeFromTheRecord) {
  std::array<uint8_t, 32> h{};
  h[0] = 0xab;
  st::push_settled(77, h);
  EXPECT_EQ(node().settled_top(), 77u);
  EXPECT_EQ(node().settled_hash_at(77), h);
  EXPECT_FALSE(node().settled_hash_at(76).has_value());
}

TEST_F(HostedNode, AFakeStandsInOnlyWhileInPlace) {
  st::set_height(10);
  ormek_top::testing::FakeHostedNode fake;
  fake.state.height = 99;
  fake.state.phase = 1;
  {
    ormek_top::testing::ScopedFakeHostedNode in_place(fake);
    EXPECT_EQ(node().snapshot().height, 99u);
    node().request_resync();
    node().raise_net_tip(1234);
    EXPECT_EQ(fake.resyncs, 1);
    EXPECT_EQ(fake.raised, 1234u);
    EXPECT_FALSE(st::take_resync());  // the real record saw nothing
  }
  EXPECT_EQ(node().snapshot().height, 10u);
}

}  // namespace
