#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_p2p/identity.hpp"
#include "vesk_p2p/network/config.hpp"

namespace vesk_p2p::network {
namespace {
using testing::ScopedEnv;
namespace fs = std::filesystem;

fs::path fresh_dir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("swarm-test-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(NetworkConfig, DefaultsAndPeerIdVectors) {
  NetworkConfig c;
  EXPECT_EQ(c.node_id, "vesk-node-0");
  EXPECT_EQ(c.listen_addr, "/ip4/0.0.0.0/tcp/9003");
  ASSERT_EQ(c.bootstrap_peers.size(), 2u);
  for (const auto& b : c.bootstrap_peers) EXPECT_TRUE(b.starts_with("/ip4/") && b.ends_with("/tcp/9003")) << b;
  EXPECT_EQ(c.topics.size(), 6u);
  EXPECT_EQ(c.topics.back(), "/vesk/combo-affinity/v1");
  // Derived independently: Ed25519 public key of BLAKE3(name) (openssl), identity
  // multihash of the protobuf key, base58btc.
  EXPECT_EQ(peer_id_string(vesk_core::as_bytes("vesk-node-0")), "12D3KooWQ2RX4xiTJsZjVRn5Lp41CfJsKnq7KDjuVLCJkxYz4w9L");
  // Without a secret the host key is exactly peer_id_string's.
  EXPECT_EQ(PeerId::from_ed25519(vesk_sqisign::ed25519::keypair_from_seed(host_identity_seed(c)).public_key).to_base58(),
            "12D3KooWQ2RX4xiTJsZjVRn5Lp41CfJsKnq7KDjuVLCJkxYz4w9L");
  // With a secret: seed = BLAKE3 keyed by the secret over the name (b3sum --keyed).
  c.node_secret.emplace();
  c.node_secret->fill(0x42);
  EXPECT_EQ(PeerId::from_ed25519(vesk_sqisign::ed25519::keypair_from_seed(host_identity_seed(c)).public_key).to_base58(),
            "12D3KooWKSDjRD1DUqm9W3GUxmkJ1v52CCm6aKPHeFmmMbvwETSo");
}

TEST(NetworkConfig, BootstrapEnvSplitsAndWarnsWhenEmpty) {
  auto cap = testing::capture();
  {
    ScopedEnv e("ORMEK_BOOTSTRAP_PEERS", std::string("a,b;c d\te"));
    EXPECT_EQ(bootstrap_env("ORMEK_BOOTSTRAP_PEERS"), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  }
  {
    ScopedEnv e("ORMEK_BOOTSTRAP_PEERS", std::string("x\u00a0y\u2028z\u3000"));  // Unicode spaces split too
    EXPECT_EQ(bootstrap_env("ORMEK_BOOTSTRAP_PEERS"), (std::vector<std::string>{"x", "y", "z"}));
  }
  {
    cap->clear();
    ScopedEnv e("ORMEK_BOOTSTRAP_PEERS", std::string(" ,;, ; "));
    EXPECT_FALSE(bootstrap_env("ORMEK_BOOTSTRAP_PEERS"));
    EXPECT_EQ(cap->count("bootstrap env var was set but empty after parsing; ignoring name=ORMEK_BOOTSTRAP_PEERS"), 1u);
  }
  {
    ScopedEnv e("ORMEK_BOOTSTRAP_PEERS", std::string("a,\xff"));  // not UTF-8: absent, no line
    cap->clear();
    EXPECT_FALSE(bootstrap_env("ORMEK_BOOTSTRAP_PEERS"));
    EXPECT_EQ(cap->lines().size(), 0u);
  }
  ScopedEnv e("ORMEK_BOOTSTRAP_PEERS", std::nullopt);
  EXPECT_FALSE(bootstrap_env("ORMEK_BOOTSTRAP_PEERS"));
}

TEST(NetworkConfig, DedupeKeepsFirstOccurrence) {
  EXPECT_EQ(dedupe_bootstrap_peers({"x", "y", "x", "z", "y"}), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(dedupe_bootstrap_peers({"/ip4/1.2.3.4/tcp/1", "/ip4/1.2.3.4/tcp/1/p2p/Qm", " x", "x"}).size(), 4u);
}

TEST(NetworkConfig, EndpointAndHostForms) {
  struct Case { const char* in; std::optional<std::string> endpoint, host; };
  const Case cases[] = {
      {"/ip4/10.0.0.1/tcp/9003/p2p/Qm1", "/ip4/10.0.0.1/tcp/9003", "/ip4/10.0.0.1"},
      {"/ip6/::1/tcp/7", "/ip6/::1/tcp/7", "/ip6/::1"},
      {"/dns4/example/tcp/1", std::nullopt, std::nullopt},
      {"/ip4/10.0.0.1/udp/9", std::nullopt, "/ip4/10.0.0.1"},
      {"/ip4/10.0.0.1/tcp", std::nullopt, "/ip4/10.0.0.1"},
      {"/ip4/10.0.0.1/tcp/", "/ip4/10.0.0.1/tcp/", "/ip4/10.0.0.1"},
      {"ip4/A", std::nullopt, std::nullopt},
      {"/IP4/A", std::nullopt, std::nullopt},
      {"/ip4/", std::nullopt, "/ip4/"},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ip_tcp_endpoint(c.in), c.endpoint) << c.in;
    EXPECT_EQ(ip_host(c.in), c.host) << c.in;
  }
}

TEST(NetworkConfig, PeerIdPathAndFile) {
  auto dir = fresh_dir("peerid");
  {
    ScopedEnv e("ORMEK_PEERID_FILE", std::nullopt);
    auto p = ormek_peerid_path();
    EXPECT_EQ(p.filename(), "ormek-node-g0.peerid");
    EXPECT_EQ(p.parent_path().filename(), "ormek-" + std::to_string(::getuid()));
    ScopedEnv blank("ORMEK_PEERID_FILE", std::string("   "));
    EXPECT_EQ(ormek_peerid_path(), p);
  }
  {
    ScopedEnv e("ORMEK_PEERID_FILE", std::string(" /x/id "));
    EXPECT_EQ(ormek_peerid_path(), fs::path(" /x/id "));
  }
  auto file = dir / "node.peerid";
  ScopedEnv e("ORMEK_PEERID_FILE", file.string());
  ASSERT_TRUE(vesk_core::write_file_atomic(file, std::string_view("older and longer content")));
  ASSERT_TRUE(publish_ormek_peerid("  12D3KooWQ2RX  \n"));
  EXPECT_EQ(vesk_core::read_file(file).value(), vesk_core::to_bytes("12D3KooWQ2RX"));
  // A link planted at the file's place is refused, and its target left alone.
  auto target = dir / "target";
  ASSERT_TRUE(vesk_core::write_file_atomic(target, std::string_view("keep")));
  fs::remove(file);
  fs::create_symlink(target, file);
  EXPECT_FALSE(publish_ormek_peerid("abc"));
  EXPECT_EQ(vesk_core::read_file(target).value(), vesk_core::to_bytes("keep"));
  fs::remove_all(dir);
}

TEST(NetworkConfig, DefaultPeerIdDirectoryMustBePrivate) {
  ScopedEnv e("ORMEK_PEERID_FILE", std::nullopt);
  ScopedEnv t("TMPDIR", fresh_dir("tmpdir").string());
  auto path = ormek_peerid_path();
  ASSERT_TRUE(publish_ormek_peerid("id1"));
  struct stat st {};
  ASSERT_EQ(::lstat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(vesk_core::read_file(path).value(), vesk_core::to_bytes("id1"));
  ::chmod(path.parent_path().c_str(), 0755);  // opened up by someone: refuse
  EXPECT_FALSE(publish_ormek_peerid("id2"));
  fs::remove_all(path.parent_path().parent_path());
}

TEST(NetworkConfig, NodeSecretCreatedOnceNeverRegenerated) {
  auto dir = fresh_dir("secret");
  auto path = dir / "node-secret";
  auto a = load_or_create_node_secret(path);
  ASSERT_TRUE(a) << a.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto b = load_or_create_node_secret(path);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  // Wrong size: an error, and the file is left as it is.
  { std::ofstream(path, std::ios::trunc) << "short"; }
  EXPECT_FALSE(load_or_create_node_secret(path));
  EXPECT_EQ(vesk_core::read_file(path).value(), vesk_core::to_bytes("short"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vesk_p2p::network

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vesk_p2p/multiaddr.hpp"
#include "vesk_p2p/network/manager.hpp"

namespace vesk_p2p::network {
namespace {

TEST(ForOrmek, IdentityIsMintedOnceAndKeyedBySecret) {
  auto dir = fresh_dir("top");
  ScopedEnv home("ORMEK_TOP_HOME", dir.string());
  ScopedEnv id("ORMEK_TOP_IDENTITY", std::string("   "));
  ScopedEnv over("ORMEK_BOOTSTRAP_PEERS", std::nullopt);
  ScopedEnv legacy("ORMEK_BOOTSTRAP", std::nullopt);
  // No co-located producer: the machine-wide peer id file names whatever node last ran
  // here, and another test's node may listen on its port right now.
  ScopedEnv peerid("ORMEK_PEERID_FILE", (dir / "no-peerid").string());
  auto cap = testing::capture();
  cap->clear();
  auto a = NetworkManager::for_ormek("top");
  ASSERT_TRUE(a) << a.error();
  auto ident = vesk_core::read_file(dir / "identity").value();
  ASSERT_EQ(ident.size(), 16u);
  for (auto c : ident) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c));
  EXPECT_EQ(a->config().node_id, "ormek-top-top-" + std::string(vesk_core::as_chars(ident)));
  EXPECT_EQ(cap->count("source=minted-first-launch"), 1u);
  auto b = NetworkManager::for_ormek("top");
  EXPECT_EQ(b->config().node_id, a->config().node_id);
  EXPECT_EQ(b->config().node_secret, a->config().node_secret);
  EXPECT_EQ(cap->count("source=persisted"), 1u);
  // The name alone does not give the key.
  NetworkConfig bare;
  bare.node_id = a->config().node_id;
  EXPECT_NE(host_identity_seed(a->config()), host_identity_seed(bare));
  const auto& c = a->config();
  EXPECT_EQ(c.listen_addr, "/ip4/0.0.0.0/tcp/0");
  EXPECT_EQ(c.topics.front(), "/ormek/g2/blocks");
  EXPECT_EQ(c.topics.back(), "/ormek/g2/finality-votes");
  EXPECT_FALSE(c.gossip || c.peer_scoring || c.kademlia || c.entanglement);
  EXPECT_EQ(c.bootstrap_peers.size(), 7u);
  for (const auto& p : c.bootstrap_peers) EXPECT_TRUE(Multiaddr::parse(p)) << p;
  a->observe_peer_response("p", 1, 1, true);
  EXPECT_EQ(a->summary().scored_peers, 0u);
  // A hand-written identity with spaces and a line end.
  ASSERT_TRUE(vesk_core::write_file_atomic(dir / "identity", std::string_view(" abc \n")));
  EXPECT_EQ(NetworkManager::for_ormek("top")->config().node_id, "ormek-top-top-abc");
  fs::remove_all(dir);
}

TEST(ForOrmek, BootstrapOrder) {
  auto dir = fresh_dir("top-boot");
  ScopedEnv home("ORMEK_TOP_HOME", dir.string());
  ScopedEnv id("ORMEK_TOP_IDENTITY", std::string("fixed"));
  ScopedEnv peerid("ORMEK_PEERID_FILE", (dir / "peerid").string());
  const std::string node_id = "12D3KooWQ2RX4xiTJsZjVRn5Lp41CfJsKnq7KDjuVLCJkxYz4w9L";
  ASSERT_TRUE(vesk_core::write_file_atomic(dir / "peerid", std::string_view(node_id)));
  boost::asio::io_context io;
  boost::system::error_code ec;
  boost::asio::ip::tcp::acceptor acc(io);
  acc.open(boost::asio::ip::tcp::v4());
  acc.set_option(boost::asio::socket_base::reuse_address(true));
  acc.bind({boost::asio::ip::make_address("127.0.0.1"), 9501}, ec);
  if (ec) GTEST_SKIP() << "127.0.0.1:9501 is busy";
  acc.listen();
  {
    ScopedEnv over("ORMEK_BOOTSTRAP_PEERS", std::string("/ip4/1.1.1.1/tcp/1, /ip4/1.1.1.1/tcp/1 /ip4/2.2.2.2/tcp/2"));
    ScopedEnv legacy("ORMEK_BOOTSTRAP", std::string("/ip4/3.3.3.3/tcp/3"));
    EXPECT_EQ(NetworkManager::for_ormek("top")->config().bootstrap_peers,
              (std::vector<std::string>{"/ip4/1.1.1.1/tcp/1", "/ip4/2.2.2.2/tcp/2"}));
  }
  ScopedEnv over("ORMEK_BOOTSTRAP_PEERS", std::nullopt);
  auto builtin0 = NetworkManager::for_ormek("x");  // learn one built-in entry
  ScopedEnv legacy("ORMEK_BOOTSTRAP", "/ip4/3.3.3.3/tcp/3;" + builtin0->config().bootstrap_peers.back());
  auto m = NetworkManager::for_ormek("top");
  const auto& boot = m->config().bootstrap_peers;
  ASSERT_EQ(boot.size(), 9u);  // co-located + 2 legacy + 7 built-in - 1 duplicate
  EXPECT_EQ(boot[0], "/ip4/127.0.0.1/tcp/9501/p2p/" + node_id);
  EXPECT_EQ(boot[1], "/ip4/3.3.3.3/tcp/3");
  EXPECT_EQ(boot[2], builtin0->config().bootstrap_peers.back());
  // A short id: no co-located entry.
  ASSERT_TRUE(vesk_core::write_file_atomic(dir / "peerid", std::string_view(node_id.substr(0, 45))));
  EXPECT_EQ(NetworkManager::for_ormek("top")->config().bootstrap_peers.size(), 8u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vesk_p2p::network
