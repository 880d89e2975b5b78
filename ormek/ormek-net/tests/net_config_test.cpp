#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "ormek_net/net_config.hpp"

namespace ormek_net {
namespace {

using K = TransportKind::Kind;

// Sets or unsets variables for one scope and restores them after.
class EnvScope {
 public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first, it->second->c_str(), 1);
      else ::unsetenv(it->first);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(Transport, ParseTable) {
  struct Case {
    const char* in;
    K kind;
    const char* iface;
  } ok[] = {
      {"", K::Direct, ""},
      {" \t\n", K::Direct, ""},
      {"  TOR  ", K::Tor, ""},
      {"Direct", K::Direct, ""},
      {"WireGuard: WG0 ", K::WireGuard, "wg0"},
      {"wg-then-tor:x0", K::WireGuardThenTor, "x0"},
      {"wg+tor:x0", K::WireGuardThenTor, "x0"},
      {"wireguard:a_=+.-9", K::WireGuard, "a_=+.-9"},
      {"wireguard:abcdefghijklmno", K::WireGuard, "abcdefghijklmno"},
      {"\u3000wireguard:\u00a0wg1\u2028", K::WireGuard, "wg1"},
  };
  for (const auto& c : ok) {
    auto r = parse_transport_str(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().to_string();
    EXPECT_EQ(r->kind, c.kind) << c.in;
    EXPECT_EQ(r->wg_interface_name, c.iface) << c.in;
  }

  struct Bad {
    const char* in;
    NetError::Kind kind;
    const char* text;
  } bad[] = {
      {"wireguard:", NetError::Kind::EmptyWgInterfaceName,
       "WireGuard transport requires a non-empty wg_interface_name"},
      {"wg+tor:   ", NetError::Kind::EmptyWgInterfaceName,
       "WireGuard transport requires a non-empty wg_interface_name"},
      {" Quic ", NetError::Kind::UnknownTransport, "unknown ORMEK_TRANSPORT value: \"Quic\""},
      {"wireguard", NetError::Kind::UnknownTransport, "unknown ORMEK_TRANSPORT value: \"wireguard\""},
      {"tors", NetError::Kind::UnknownTransport, "unknown ORMEK_TRANSPORT value: \"tors\""},
      {"Tox", NetError::Kind::UnknownTransport, "unknown ORMEK_TRANSPORT value: \"Tox\""},
      {"a\"b\\c\nd\x01", NetError::Kind::UnknownTransport,
       "unknown ORMEK_TRANSPORT value: \"a\\\"b\\\\c\\nd\\u{1}\""},
      {"wireguard:../x", NetError::Kind::InvalidWgInterfaceName,
       "invalid WireGuard interface name \"../x\": use 1 to 15 of a-z 0-9 _ = + . - (not \".\" or \"..\")"},
      {"wg+tor:..", NetError::Kind::InvalidWgInterfaceName, nullptr},
      {"wireguard:.", NetError::Kind::InvalidWgInterfaceName, nullptr},
      {"wireguard:abcdefghijklmnop", NetError::Kind::InvalidWgInterfaceName, nullptr},
      {"wireguard:wg 0", NetError::Kind::InvalidWgInterfaceName, nullptr},
      {"wireguard:wg/0", NetError::Kind::InvalidWgInterfaceName, nullptr},
  };
  for (const auto& b : bad) {
    auto r = parse_transport_str(b.in);
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().kind, b.kind) << b.in;
    if (b.text) {
      EXPECT_EQ(r.error().to_string(), b.text) << b.in;
    }
  }
}

TEST(Transport, ReadFromEnv) {
  EnvScope env;
  env.set("ORMEK_TRANSPORT", std::nullopt);
  EXPECT_EQ(read_transport_env().value(), TransportKind::direct());
  env.set("ORMEK_TRANSPORT", "wg+tor:WG7");
  EXPECT_EQ(read_transport_env().value(), TransportKind::wireguard_then_tor("wg7"));
  env.set("ORMEK_TRANSPORT", "\xff\xfe");  // not UTF-8: taken as empty
  EXPECT_EQ(read_transport_env().value(), TransportKind::direct());
  env.set("ORMEK_TRANSPORT", "quic");
  EXPECT_FALSE(read_transport_env());
}

TEST(Bootstrap, ListAndEnv) {
  EXPECT_EQ(parse_bootstrap_list(" /ip4/1.2.3.4/tcp/1 ,, ,\t/dns4/x/tcp/2\u00a0, ,"),
            (std::vector<std::string>{"/ip4/1.2.3.4/tcp/1", "/dns4/x/tcp/2"}));
  EXPECT_TRUE(parse_bootstrap_list("").empty());
  EXPECT_EQ(parse_bootstrap_list("not-a-multiaddr"), std::vector<std::string>{"not-a-multiaddr"});

  EnvScope env;
  env.set("ORMEK_BOOTSTRAP_PEERS", "");
  EXPECT_TRUE(read_bootstrap_peers().empty());
  env.set("ORMEK_BOOTSTRAP_PEERS", " a , b ");
  EXPECT_EQ(read_bootstrap_peers(), (std::vector<std::string>{"a", "b"}));
  env.set("ORMEK_BOOTSTRAP_PEERS", std::nullopt);
  auto seeds = read_bootstrap_peers();
  ASSERT_EQ(seeds.size(), 3u);
  const char* ports[] = {"/tcp/9501", "/tcp/853", "/tcp/9501"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(seeds[i].starts_with("/ip4/")) << seeds[i];
    EXPECT_TRUE(seeds[i].ends_with(ports[i])) << seeds[i];
  }
}

TEST(NetConfig, DefaultsAndDataDirectory) {
  struct Case {
    std::optional<std::string> db, home;
    const char* want;
    bool valid;
  } cases[] = {
      {"/srv/ormek", "/home/u", "/srv/ormek", true},
      {"rel/db", "/home/u", "/home/u/ormek-data", true},
      {"", "/home/u", "/home/u/ormek-data", true},
      {std::nullopt, "relhome", "relhome/ormek-data", false},
      {"\xff/abs", std::nullopt, "/var/lib/ormek-data", true},
      {std::nullopt, std::nullopt, "/var/lib/ormek-data", true},
  };
  for (const auto& c : cases) {
    EnvScope env;
    env.set("ORMEK_DB_PATH", c.db);
    env.set("HOME", c.home);
    auto cfg = OrmekNetConfig::defaults();
    EXPECT_EQ(cfg.db_path.string(), c.want);
    EXPECT_EQ(bool(cfg.validate()), c.valid) << c.want;
    if (!c.valid) {
      EXPECT_EQ(cfg.validate().error().to_string(), std::string("db path is not absolute: ") + c.want);
    }
    EXPECT_EQ(cfg.transport, TransportKind::direct());
    EXPECT_EQ(cfg.network_id, "ormek-g3");
    EXPECT_EQ(cfg.topic_prefix, "/ormek/g3/");
    EXPECT_EQ(cfg.p2p_port, 9501);
    EXPECT_EQ(cfg.api_port, 8181);
  }
}

TEST(NetConfig, ValidateOrder) {
  OrmekNetConfig c;
  c.db_path = "rel";
  c.transport = TransportKind::wireguard("");
  EXPECT_EQ(c.validate().error().kind, NetError::Kind::NonAbsoluteDbPath);  // path first
  c.db_path = "/abs";
  EXPECT_EQ(c.validate().error().kind, NetError::Kind::EmptyWgInterfaceName);
  c.transport = TransportKind::wireguard_then_tor("../etc");
  EXPECT_EQ(c.validate().error().kind, NetError::Kind::InvalidWgInterfaceName);
  c.transport = TransportKind::wireguard("wg0");
  EXPECT_TRUE(c.validate());
  c.transport = TransportKind::tor();
  c.bootstrap_peers = {"garbage"};
  c.network_id.clear();
  EXPECT_TRUE(c.validate());
}

}  // namespace
}  // namespace ormek_net
