// Start-up: configuration from the environment, banner, identity key.
#include <gtest/gtest.h>

#include <cstdio>

#include "ormek_node/runtime/startup.hpp"
#include "test_support.hpp"

namespace ormek_node::runtime {
namespace {

namespace fs = std::filesystem;
using vesk_core::settings::Env;
using vesk_core::settings::EnvEntry;

ormek_net::OrmekNetConfig base_config() {
  ormek_net::OrmekNetConfig c;
  c.db_path = "/tmp/ormek-test-db";
  return c;
}

TEST(StartPlan, EnvironmentTable) {
  struct Case {
    const char* name;
    std::vector<EnvEntry> env;
    std::string listen;
    uint16_t port;
    std::string node_id;
    std::string transport;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "/ip4/0.0.0.0/tcp/9501", 9501, "ormek-ormek-g3-node", "direct"},
      {"host name", {{"HOSTNAME", "alpha"}}, "/ip4/0.0.0.0/tcp/9501", 9501, "ormek-ormek-g3-alpha", "direct"},
      {"port with blanks", {{"ORMEK_P2P_PORT", " 9600 "}}, "/ip4/0.0.0.0/tcp/9600", 9600, "ormek-ormek-g3-node", "direct"},
      {"port with plus", {{"ORMEK_P2P_PORT", "+9600"}}, "/ip4/0.0.0.0/tcp/9600", 9600, "ormek-ormek-g3-node", "direct"},
      {"port 0 keeps the default", {{"ORMEK_P2P_PORT", "0"}}, "/ip4/0.0.0.0/tcp/9501", 9501, "ormek-ormek-g3-node", "direct"},
      {"negative port", {{"ORMEK_P2P_PORT", "-1"}}, "/ip4/0.0.0.0/tcp/9501", 9501, "ormek-ormek-g3-node", "direct"},
      {"port above 16 bits", {{"ORMEK_P2P_PORT", "65536"}}, "/ip4/0.0.0.0/tcp/9501", 9501, "ormek-ormek-g3-node", "direct"},
      {"digits and a letter", {{"ORMEK_P2P_PORT", "96a0"}}, "/ip4/0.0.0.0/tcp/9501", 9501, "ormek-ormek-g3-node", "direct"},
      {"empty node id", {{"ORMEK_NODE_ID", ""}}, "/ip4/0.0.0.0/tcp/9501", 9501, "", "direct"},
      {"node id not UTF-8", {{"ORMEK_NODE_ID", "\xff"}, {"HOSTNAME", "h"}}, "/ip4/0.0.0.0/tcp/9501", 9501,
       "ormek-ormek-g3-h", "direct"},
      {"listen host", {{"ORMEK_LISTEN_HOST", "127.0.0.1"}, {"ORMEK_P2P_PORT", "7000"}}, "/ip4/127.0.0.1/tcp/7000", 7000,
       "ormek-ormek-g3-node", "direct"},
      {"listen host not an address", {{"ORMEK_LISTEN_HOST", "localhost"}}, "/ip4/0.0.0.0/tcp/9501", 9501,
       "ormek-ormek-g3-node", "direct"},
      {"tor listens on loopback", {{"ORMEK_TRANSPORT", "tor"}}, "/ip4/127.0.0.1/tcp/9501", 9501, "ormek-ormek-g3-node",
       "tor"},
      {"tor ignores the listen host", {{"ORMEK_TRANSPORT", "tor"}, {"ORMEK_LISTEN_HOST", "10.0.0.2"}},
       "/ip4/127.0.0.1/tcp/9501", 9501, "ormek-ormek-g3-node", "tor"},
      {"wg+tor", {{"ORMEK_TRANSPORT", "wg+tor:wg0"}}, "/ip4/127.0.0.1/tcp/9501", 9501, "ormek-ormek-g3-node",
       "wireguard+tor"},
      {"wg-then-tor is the same kind", {{"ORMEK_TRANSPORT", "wg-then-tor:wg0"}}, "/ip4/127.0.0.1/tcp/9501", 9501,
       "ormek-ormek-g3-node", "wireguard+tor"},
      {"WireGuard listen address kept untrimmed",
       {{"ORMEK_TRANSPORT", "wireguard:wg0"}, {"ORMEK_WG_LISTEN_ADDR", " /ip4/10.0.0.1/tcp/1 "}},
       " /ip4/10.0.0.1/tcp/1 ", 9501, "ormek-ormek-g3-node", "wireguard"},
      {"blank WireGuard listen address",
       {{"ORMEK_TRANSPORT", "wireguard:wg0"}, {"ORMEK_WG_LISTEN_ADDR", "   "}, {"ORMEK_P2P_PORT", "7000"}},
       "/ip4/127.0.0.1/tcp/7000", 7000, "ormek-ormek-g3-node", "wireguard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = plan_start(Env(c.env), base_config());
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->listen_addr, c.listen);
    EXPECT_EQ(p->config.p2p_port, c.port);
    EXPECT_EQ(p->node_id, c.node_id);
    EXPECT_EQ(transport_display(p->config.transport), c.transport);
    EXPECT_FALSE(p->local_peer_id.empty());
  }
  auto bad = plan_start(Env(std::vector<EnvEntry>{{"ORMEK_TRANSPORT", "quic"}}), base_config());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("parsing ORMEK_TRANSPORT: ", 0), 0u) << bad.error();
  auto rel = base_config();
  rel.db_path = "relative";
  EXPECT_FALSE(plan_start(Env(), rel).ok());
}

TEST(StartPlan, HandshakeRequireFlag) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"1", true}, {"true", true}, {"TRUE", true}, {"yes", false},
      {" 1", false},         {"true ", false}, {"0", false},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(handshake_required(v), want) << v.value_or("(unset)");
}

TEST(StartPlan, BannerLines) {
  auto p = plan_start(Env(std::vector<EnvEntry>{{"ORMEK_TRANSPORT", "wg+tor:wg0"}}), base_config());
  ASSERT_TRUE(p.ok());
  p->config.bootstrap_peers = {"/ip4/1.2.3.4/tcp/9501", "/dns4/x/tcp/853"};
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  print_banner_head(f, *p);
  print_banner_body(f, *p, "   peerid published:/tmp/x\n");
  std::fclose(f);
  const std::string out(buf, len);
  std::free(buf);
  const std::string want_tail =
      "   peerid published:/tmp/x\n"
      "   network_id:      ormek-g3\n"
      "   transport:       wireguard+tor\n"
      "   wg_interface:    wg0 (operator must bring up via wg-quick(8))\n";
  EXPECT_EQ(out.rfind("\u26a1 ormek-node start\n   node_id:         ormek-ormek-g3-node\n   local_peer_id:   ", 0), 0u);
  EXPECT_NE(out.find(want_tail), std::string::npos) << out;
  EXPECT_NE(out.find("   tor:             \u26a0"), std::string::npos);
  EXPECT_NE(out.find("   listen_addr:     /ip4/127.0.0.1/tcp/9501\n   p2p_port:        9501\n   api_port:        8181\n"
                     "   db_path:         /tmp/ormek-test-db\n   bootstrap_peers: 2 entries\n"
                     "                    - /ip4/1.2.3.4/tcp/9501\n                    - /dns4/x/tcp/853\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace ormek_node::runtime
