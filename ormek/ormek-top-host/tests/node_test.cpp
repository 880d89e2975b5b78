// The host as the views read it: every field of the status record comes through the
// snapshot, the requests reach the supervisor's record, every other method answers as the
// module it stands for, asking before anything is installed ends the process, and a fake
// takes the installed host's place only while it is in use.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "node_fake.hpp"
#include "ormek_top_host/disk_guard.hpp"
#include "ormek_top_host/env_overlay.hpp"
#include "ormek_top_host/mining_relay.hpp"
#include "ormek_top_host/node.hpp"
#include "ormek_top_host/own_node.hpp"
#include "ormek_top_host/release.hpp"
#include "ormek_top_host/release_settings.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_host/startup_util.hpp"
#include "ormek_top_host/this_node.hpp"
#include "release_fixture.hpp"
#include "stand_in.hpp"

namespace {

namespace st = ormek_top::own_node::status;
using ormek_top::interfaces::node;

class HostedNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ormek_top::interfaces::install_node(ormek_top::interfaces::this_node());
    st::reset_for_tests();
  }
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

// Each of the host's other answers is the module's it stands for, under settings a test
// can steer without reaching outside the machine.
TEST_F(HostedNode, TheOtherAnswersAreTheModules) {
  namespace top_core = ormek_top::top_core;
  ormek_top::env_overlay::set("ORMEK_TOP_NODE_API", "http://127.0.0.1:9501");
  ormek_top::env_overlay::set_secret("ORMEK_MINE_SEED", std::string(64, '1'));
  EXPECT_EQ(node().setting("ORMEK_TOP_NODE_API"), std::optional<std::string>("http://127.0.0.1:9501"));
  EXPECT_EQ(node().api(), "http://127.0.0.1:9501");
  EXPECT_EQ(node().hosting(), ormek_top::own_node::hosting());
  EXPECT_EQ(node().engine_node_url(), top_core::engine_node_url());
  auto seed = node().miner_seed();
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(*seed, top_core::hex_to_32(std::string(64, '1')));
  EXPECT_EQ(node().miner_public_key(), top_core::miner_keypair()->public_key);
  ormek_top::env_overlay::drop_secrets_for_tests();
  ormek_top::env_overlay::clear_for_tests();

  // Caught up: live and within 64 blocks of the network's tip; the wallet reads from there.
  EXPECT_FALSE(node().caught_up_api().has_value());
  st::set_phase(2);
  st::set_polled_api("http://127.0.0.1:9502");
  st::raise_net_tip(1000);
  st::set_height(990);
  EXPECT_EQ(node().caught_up_api(), std::optional<std::string>("http://127.0.0.1:9502"));
  {
    ormek_top::testing::ScopedEnv no_node_url("ORMEK_NODE_URL", nullptr);
    EXPECT_EQ(node().wallet_read_url("http://fallback"), "http://127.0.0.1:9502");
  }

  const auto relay = node().relay();
  EXPECT_EQ(relay.enabled, ormek_top::mining_relay::enabled());
  EXPECT_EQ(relay.port, ormek_top::mining_relay::port());
  EXPECT_FALSE(relay.up);  // never started here
  EXPECT_EQ(node().release_base(), ormek_top::release::active_base());

  ormek_top::disk_guard::set_free_bytes_for_tests([](const std::filesystem::path&) { return std::optional<uint64_t>(42); });
  EXPECT_EQ(node().measured_free("/"), std::optional<uint64_t>(42));
  ormek_top::disk_guard::set_free_bytes_for_tests(nullptr);

  // Its own directory: another run of these tests may be writing its sync-mode file now.
  const auto home = std::filesystem::path(::testing::TempDir()) / ("node-test-top-home-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  {
    ormek_top::testing::ScopedEnv top_home("ORMEK_TOP_HOME", home.c_str());
    node().persist_sync_mode("light");
    EXPECT_EQ(ormek_top::startup_util::read_sync_mode(), std::optional<std::string>("light"));
  }
  std::filesystem::remove_all(home);
}

// The release answers come from the bases in force: a signed text only as the pinned key
// vouches for it; with every base a closed port, no served version and a check without one.
TEST_F(HostedNode, ReleaseAnswersFollowTheReleaseModule) {
  namespace t = ormek_top::testing;
  const t::TestKey key(0x42);
  t::ReleaseHost host;
  t::put_signed(host, "ormek-skills-latest.json", "[1,2]", key);
  host.put("forged.json", "[3]");
  host.put("forged.json.sig2", t::TestKey(0x43).sign_hex("[3]"));
  auto s = t::test_settings("http://127.0.0.1:1", "http://127.0.0.1:1", "http://127.0.0.1:1", key.pk_hex());
  s.ca_file = "/nonexistent/ca.pem";
  ormek_top::build::set_release_settings_for_tests(s);
  EXPECT_EQ(node().release_ca_file(), "/nonexistent/ca.pem");
  auto signed_text = node().fetch_signed_text(host.base(), "ormek-skills-latest.json");
  ASSERT_TRUE(signed_text.ok()) << signed_text.error();
  EXPECT_EQ(*signed_text, "[1,2]");
  for (const char* name : {"forged.json", "nothing.json"}) {
    auto via = node().fetch_signed_text(host.base(), name);
    auto direct = ormek_top::release::fetch_signed_text(host.base(), name);
    ASSERT_FALSE(via.ok()) << name;
    ASSERT_FALSE(direct.ok()) << name;
    EXPECT_EQ(via.error(), direct.error()) << name;
  }
  EXPECT_FALSE(node().served_version().has_value());
  EXPECT_EQ(node().release_check_line(), "AUTO-CHECK:");
  ormek_top::build::set_release_settings_for_tests(ormek_top::build::settings_of_build());
}

TEST_F(HostedNode, GetsGoThroughTheSharedClient) {
  ormek_top::testing::StandIn server([](const ormek_top::testing::Seen& seen) {
    const bool asked = seen.head.find("accept: application/dns-json") != std::string::npos ||
                       seen.head.find("Accept: application/dns-json") != std::string::npos;
    return ormek_top::testing::Scripted{asked ? 200 : 400, "text/plain", seen.target};
  });
  auto r = node().http_get(server.base() + "/x?y=1", std::chrono::milliseconds(5000), {{"accept", "application/dns-json"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().status, 200);
  EXPECT_EQ(r.value().body, "/x?y=1");
  EXPECT_FALSE(node().http_get("http://127.0.0.1:1/", std::chrono::milliseconds(2000), {}).ok());
}

// A process that asks for the host before its wiring installed one is a wiring fault: it
// ends with the reason rather than answer for a node it does not have.
TEST(NodeInUse, AskingBeforeOneIsInstalledEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing installed yet
  EXPECT_DEATH((void)node().snapshot(), "the hosted node was asked for before one was installed");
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
  EXPECT_EQ(&node(), &ormek_top::interfaces::this_node());  // the installed host again
}

}  // namespace
