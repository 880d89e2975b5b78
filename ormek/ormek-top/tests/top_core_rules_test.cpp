// The settings, URL rules and small reports of top_core.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ormek_top_host/mining_relay.hpp"
#include "ormek_top_host/own_node.hpp"
#include "ormek_top_base/line_channel.hpp"
#include "ormek_top_views/status_feed.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "ormek_top_views/chain_view.hpp"
#include "stand_in.hpp"

namespace {

using ormek_top::testing::ScopedEnv;
namespace tc = ormek_top::top_core;

TEST(VersionGt, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"10.8.10", "10.8.9", true}, {"10.8.9", "10.8.10", false}, {"10.8.4", "10.8.4", false},
      {"10.8.4", "10.8.4.0", false}, {"10.8.4.1", "10.8.4", true}, {"v11.0", "10.9", false},
      {"10.9.0", "10.8.4", true}, {"10.8.", "10.8", false}, {"+11", "10", true},
      {"18446744073709551616", "1", false}, {"", "0", false}, {"1..2", "1.0.1", true},
      {"10.8.4 ", "10.8.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tc::version_gt(c.a, c.b), c.want) << c.a << " > " << c.b;
}

TEST(HexTo32, EdgeCases) {
  // A prefix in either case, capital digits and a trailing newline are accepted, as pasted keys
  // often have them.
  const std::string digits(64, 'A');
  EXPECT_TRUE(tc::hex_to_32("0X" + digits + "\n"));
  EXPECT_FALSE(tc::hex_to_32(std::string(63, 'a')));
  EXPECT_FALSE(tc::hex_to_32(std::string(65, 'a')));
  // The two-byte character brings the length to 64 bytes, so this input passes a length check and
  // must fail on its digits.
  EXPECT_FALSE(tc::hex_to_32(std::string(62, 'a') + "\xc3\xa9"));
}

// Submissions go to the hosted node while it is live and within 64 blocks of the network's tip.
TEST(NodeUrls, SubmitUsesTheHostedNodeWithin64BlocksOfTheTip) {
  // Both overrides are cleared first, because a set one would win over the hosted node.
  ScopedEnv mn("ORMEK_MINE_NODE", nullptr), nu("ORMEK_NODE_URL", nullptr);
  namespace st = ormek_top::own_node::status;
  st::set_polled_api("http://127.0.0.1:18999");
  st::set_phase(2);
  st::set_height(1000);
  // 1064 - 1000 is 64, still within the limit. The tip of 1065 below makes it 65, and both
  // functions fall back: submissions to the public site, reads to the URL the caller gave.
  st::raise_net_tip(1064);
  EXPECT_EQ(tc::money_submit_url(), "http://127.0.0.1:18999");
  EXPECT_EQ(tc::wallet_read_url("http://fallback"), "http://127.0.0.1:18999");
  st::raise_net_tip(1065);
  EXPECT_EQ(tc::money_submit_url(), tc::kPublicSiteBase);
  EXPECT_EQ(tc::wallet_read_url("http://fallback"), "http://fallback");
  st::reset_for_tests();  // the network tip only rises: later tests must not see this one's
}

// ORMEK_MINE_NODE comes before ORMEK_NODE_URL, which comes before the defaults. The scopes below
// add one setting at a time, and each ScopedEnv ends with its block, so a case starts from the
// cleared state.
TEST(NodeUrls, RulesInOrder) {
  ScopedEnv mn("ORMEK_MINE_NODE", nullptr), nu("ORMEK_NODE_URL", nullptr), mu("ORMEK_MINE_URL", nullptr);
  EXPECT_EQ(tc::money_node_url(), tc::kPublicSiteBase);
  EXPECT_EQ(tc::money_submit_url(), tc::kPublicSiteBase);
  // Other tests in this process may have started the relay and verified its node.
  const std::string engine = ormek_top::mining_relay::relay_is_up() ? ormek_top::mining_relay::url()
                                                                     : std::string(tc::kPublicSiteBase);
  EXPECT_EQ(tc::engine_node_url(), engine);
  EXPECT_EQ(tc::wallet_read_url("http://fallback"), "http://fallback");
  EXPECT_EQ(tc::mine_url(), tc::kPublicMineUrl);
  {
    ScopedEnv url("ORMEK_NODE_URL", "http://n:1");
    EXPECT_EQ(tc::money_node_url(), "http://n:1");
    EXPECT_EQ(tc::money_submit_url(), "http://n:1");
    EXPECT_EQ(tc::wallet_read_url("http://fallback"), "http://n:1");
    // ORMEK_NODE_URL moves the money and wallet URLs but not the engine's, which still follows the
    // relay or the public site.
    EXPECT_EQ(tc::engine_node_url(), engine);
  }
  {
    // An empty value counts as set and is used unchanged.
    ScopedEnv empty("ORMEK_MINE_NODE", "");
    EXPECT_EQ(tc::money_node_url(), "");
    EXPECT_EQ(tc::engine_node_url(), "");
    EXPECT_EQ(tc::money_submit_url(), "");
  }
  {
    // Not valid text: unset.
    ScopedEnv bad("ORMEK_MINE_NODE", "\xff");
    // The byte 0xff is not valid UTF-8, so the lookup goes on to the next rule instead of using
    // the value.
    EXPECT_EQ(tc::money_node_url(), tc::kPublicSiteBase);
  }
  ScopedEnv m("ORMEK_MINE_URL", "http://m/v1/mine");
  EXPECT_EQ(tc::mine_url(), "http://m/v1/mine");
}

TEST(VeskHome, EmptyHomeCountsAsUnset) {
  {
    ScopedEnv h("HOME", "/home/u");
    EXPECT_EQ(tc::vesk_home(), "/home/u");
  }
  {
    ScopedEnv h("HOME", "");
    // An empty HOME must not be used as it is, since paths built on it would start at the file
    // system's root.
    EXPECT_EQ(tc::vesk_home(), "/root");
  }
  ScopedEnv h("HOME", nullptr);
  EXPECT_EQ(tc::vesk_home(), "/root");
}

TEST(PanicMemo, DefaultThenLastLine) {
  // Holds only while nothing in this process has recorded a panic, so it has to come before the
  // two calls below. Each call replaces the line before it.
  EXPECT_EQ(tc::last_panic_line(), "[PANIC] <panic hook did not run>");
  tc::remember_panic("[PANIC] a @ x.cpp:1");
  tc::remember_panic("[PANIC] b @ y.cpp:2");
  EXPECT_EQ(tc::last_panic_line(), "[PANIC] b @ y.cpp:2");
}

TEST(HashRows, TextAndJson) {
  // The second row has no hash: the text form shows a dash for it and the JSON form null, so the
  // height is still listed.
  const std::vector<std::pair<uint64_t, std::optional<std::string>>> rows = {{10, "ab"}, {11, std::nullopt}};
  EXPECT_EQ(tc::format_hash_rows(10, rows, false), "synced_to 10\n10 ab\n11 \u2014\n");
  EXPECT_EQ(tc::format_hash_rows(10, rows, true),
            "{\"synced_to\":10,\"blocks\":[{\"height\":10,\"hash\":\"ab\"},{\"height\":11,\"hash\":null}]}\n");
  EXPECT_EQ(tc::format_hash_rows(0, {}, true), "{\"synced_to\":0,\"blocks\":[]}\n");
}

// The built-in fleet: the operators' node unless ORMEK_TOP_FLEET_NODE names another
// ("host:port") or none (blank).
TEST(BuiltinFleet, TheSettingNamesTheNodeOrNone) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::pair<std::string, uint16_t>> want;
  };
  // Returned when the setting is absent or malformed. A blank value is different: it asks for no
  // node at all. Ports must lie between 1 and 65535, so 0 and 65536 count as malformed, as do a
  // missing port and a missing host.
  const std::pair<std::string, uint16_t> operators{"seed.ormek.network", 9501};
  const Case cases[] = {
      {std::nullopt, {operators}},
      {"127.0.0.1:19710", {{"127.0.0.1", 19710}}},
      {" 127.0.0.1:19710 ", {{"127.0.0.1", 19710}}},
      {"", {}},
      {"  ", {}},
      {"127.0.0.1", {operators}},
      {"127.0.0.1:0", {operators}},
      {"127.0.0.1:65536", {operators}},
      {":19710", {operators}},
  };
  for (const auto& c : cases) {
    if (c.value) ::setenv("ORMEK_TOP_FLEET_NODE", c.value->c_str(), 1);
    else ::unsetenv("ORMEK_TOP_FLEET_NODE");
    std::vector<std::pair<std::string, uint16_t>> got;
    for (const auto& n : tc::builtin_fleet()) got.emplace_back(n.host, n.port);
    // The message names the value, since all cases share this one line.
    EXPECT_EQ(got, c.want) << c.value.value_or("<unset>");
  }
  ::unsetenv("ORMEK_TOP_FLEET_NODE");
}

TEST(OneChainView, StampsUptimeWithoutLedger) {
  ormek_top::NodeStatus s;
  // With no ledger the pair is false and zero, yet the call still writes an uptime of at least one
  // second into the status passed in. The later call with false must leave the 77 alone.
  EXPECT_EQ(tc::one_chain_view(s, true), (std::pair<bool, uint64_t>{false, 0}));
  EXPECT_GE(s.uptime_secs, 1u);
  s.uptime_secs = 77;
  (void)tc::one_chain_view(s, false);
  EXPECT_EQ(s.uptime_secs, 77u);
}

}  // namespace

namespace {

// Heights 5, 7, 5, 6 become 7, 6, 5 once sorted and stripped of the repeat, and the limit of 2
// then drops the 5.
TEST(MergeBlockStream, HighestFirstDistinctCut) {
  auto blk = [](uint64_t h, std::string hash) {
    ormek_top::FeedBlock b;
    b.height = h;
    b.hash = std::move(hash);
    return b;
  };
  std::vector<ormek_top::FeedBlock> b = {blk(5, "a"), blk(7, "b"), blk(5, "c"), blk(6, "d")};
  tc::merge_block_stream(b, 2);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].height, 7u);
  EXPECT_EQ(b[1].height, 6u);
  std::vector<ormek_top::FeedBlock> same = {blk(5, "first"), blk(5, "second")};
  tc::merge_block_stream(same, 10);
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].hash, "first");  // the first of equal heights stays
}

TEST(FleetHealth, OpenPeerPortIsReachableWithoutHttp) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address has port 0, so the kernel picks a free one, which getsockname reads back for the
  // fleet entry.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing ever calls accept. The kernel completes connections into the backlog by itself, so a
  // probe can connect although no HTTP answer will come.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<tc::FleetNode> fleet = {{"op", "127.0.0.1", "v9", 42, 7, ntohs(a.sin_port), false}};
  tc::check_fleet_health(fleet);
  EXPECT_TRUE(fleet[0].reachable);
  // Without an HTTP report there is nothing newer to show, so the version, height and uptime
  // already in the entry must survive the check.
  EXPECT_EQ(fleet[0].version, "v9");
  EXPECT_EQ(fleet[0].height, 42u);
  EXPECT_EQ(fleet[0].uptime, 7u);
  ::close(fd);
}

}  // namespace
