// The WireGuard hello's byte form, its admission checks, the manifest and the exchange
// between two nodes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <thread>

#include "ormek_relays/wg_relay.hpp"
#include "pipeline_support.hpp"
#include "vesk_p2p/network/manager.hpp"

namespace ormek_node {
namespace {

using ormek_relays::wg_relay::WgHelloMsg;
using vesk_core::Bytes;

Bytes le64(uint64_t n) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(n >> (8 * i)));
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes txt(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(WgHello, ByteExactAndRefusals) {
  const std::string key = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80=";
  ASSERT_EQ(key.size(), 44u);
  const WgHelloMsg m{key, 51820, "10.99.0.17"};
  const Bytes want = cat({le64(44), txt(key), {0x6C, 0xCA}, le64(10), txt("10.99.0.17")});
  EXPECT_EQ(m.encode(), want);
  EXPECT_EQ(want.size(), 18u + 44 + 10);
  EXPECT_EQ(WgHelloMsg::decode(want), m);
  // Bytes after the second text are ignored.
  EXPECT_EQ(WgHelloMsg::decode(cat({want, {1, 2, 3}})), m);
  EXPECT_EQ(WgHelloMsg::decode(cat({le64(0), {0, 0}, le64(0)})), (WgHelloMsg{"", 0, ""}));

  const std::pair<const char*, Bytes> bad[] = {
      {"empty", {}},
      {"cut in the first length", Bytes(7, 0)},
      {"first text runs past the end", cat({le64(45), txt(key)})},
      {"length near 2^64", cat({le64(~uint64_t{0}), txt(key)})},
      {"no port", cat({le64(1), txt("a")})},
      {"half a port", cat({le64(1), txt("a"), {1}})},
      {"second length cut", cat({le64(1), txt("a"), {1, 0}, Bytes(7, 0)})},
      {"second text short", cat({le64(1), txt("a"), {1, 0}, le64(3), txt("ab")})},
      {"key not UTF-8", cat({le64(1), {0xFF}, {1, 0}, le64(0)})},
      {"ip not UTF-8", cat({le64(0), {1, 0}, le64(2), {0xC3, 0x28}})},
  };
  for (const auto& [name, bytes] : bad) EXPECT_EQ(WgHelloMsg::decode(bytes), std::nullopt) << name;
}

TEST(WgManifest, PathUnderTheDataDirectory) {
  EXPECT_EQ(ormek_relays::wg_manifest::peers_manifest_path("/data", "ormek0"), std::filesystem::path("/data/wg-peers/ormek0.json"));
  EXPECT_EQ(ormek_relays::wg_manifest::peers_manifest_path("rel", "wg0"), std::filesystem::path("rel/wg-peers/wg0.json"));
}

const std::string K1 = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80=";
const std::string K2 = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

TEST(WgManifest, ReadingRules) {
  const std::string entry = "{\"public_key\":\"" + K1 + "\",\"allowed_ips\":[\"10.99.0.2/32\"]}";
  const std::pair<std::string, std::optional<size_t>> cases[] = {
      {"[]", 0},
      {" [ ] \n", 0},
      {"[" + entry + "]", 1},
      {"[{\"comment\":\"x\",\"public_key\":\" " + K1 + " \",\"allowed_ips\":[]}]", 1},
      {"[[\"" + K1 + "\",null,\"1.2.3.4:5\",[],25]]", 1},
      {"[[\"" + K1 + "\",null,null,[]]]", std::nullopt},
      {"[{\"public_key\":\"" + K1 + "\",\"allowed_ips\":[],\"preshared_key\":\"" + K2 + "\"}]", std::nullopt},
      {"[{\"public_key\":\"" + K1 + "\",\"allowed_ips\":[],\"endpoint\":\"example.org:51820\"}]", std::nullopt},
      {"[{\"public_key\":\"" + K1 + "\",\"allowed_ips\":[],\"allowed_ips\":[]}]", std::nullopt},
      {"[{\"public_key\":\"" + K1 + "\"}]", std::nullopt},
      {"[{\"public_key\":\"" + K1.substr(1) + "\",\"allowed_ips\":[]}]", std::nullopt},
      {"[" + entry + "] x", std::nullopt},
      {"[7]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto r = ormek_relays::wg_manifest::parse_manifest(vesk_core::as_bytes(text));
    EXPECT_EQ(r.ok() ? std::optional(r->size()) : std::nullopt, want) << text;
  }
  auto only = ormek_relays::wg_manifest::parse_manifest(vesk_core::as_bytes("[" + entry + "]"));
  ASSERT_TRUE(only.ok());
  EXPECT_FALSE((*only)[0].preshared_key || (*only)[0].endpoint || (*only)[0].persistent_keepalive);
  std::string many = "[";
  for (size_t i = 0; i < 255; ++i) many += (i ? "," : "") + entry;
  EXPECT_FALSE(ormek_relays::wg_manifest::parse_manifest(vesk_core::as_bytes(many + "]")).ok());
}

TEST(WgManifest, PrettyWriterRoundTrips) {
  ormek_net_wg::WgPeer p;
  p.public_key = *ormek_net_wg::WgPublicKey::from_base64(K1);
  p.endpoint = ormek_net_wg::SocketAddr{"1.2.3.4", 51820};
  p.allowed_ips = {"10.99.0.17/32"};
  p.persistent_keepalive = 25;
  EXPECT_EQ(ormek_relays::wg_manifest::write_manifest({p}), "[\n  {\n    \"public_key\": \"" + K1 +
                                                  "\",\n    \"preshared_key\": null,\n    \"endpoint\": \"1.2.3.4:51820\",\n"
                                                  "    \"allowed_ips\": [\n      \"10.99.0.17/32\"\n    ],\n"
                                                  "    \"persistent_keepalive\": 25\n  }\n]");
  EXPECT_EQ(ormek_relays::wg_manifest::write_manifest({}), "[]");
  ormek_net_wg::WgPeer q = p;
  q.preshared_key.emplace();
  (*q.preshared_key)[31] = 9;
  q.endpoint = ormek_net_wg::SocketAddr{"2001:db8::1", 7};
  auto back = ormek_relays::wg_manifest::parse_manifest(vesk_core::as_bytes(ormek_relays::wg_manifest::write_manifest({p, q})));
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].preshared_key, q.preshared_key);
  EXPECT_EQ((*back)[1].endpoint->to_string(), "[2001:db8::1]:7");
}

struct HelloFixture : ::testing::Test {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pipe2-wg-" + std::to_string(::getpid()));
  ormek_relays::wg_relay::WgState st;
  std::string err;
  void SetUp() override {
    std::filesystem::create_directories(dir);
    st.iface = "ormek0";
    st.pubkey = K2;
    st.wg_ip = "10.99.0.1";
    st.listen_port = 51820;
    st.base_dir = dir;
    st.wg_program = (dir / "wg").string();
    fake_wg(0);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The stand-in records its arguments and exits with `code`.
  void fake_wg(int code) {
    std::ofstream(dir / "wg") << "#!/bin/sh\necho \"$@\" >> " << (dir / "wg.args").string() << "\nexit " << code << "\n";
    std::filesystem::permissions(dir / "wg", std::filesystem::perms::owner_all);
  }
  std::string hello(const std::string& peer, ormek_relays::wg_relay::WgHelloMsg m) {
    ::testing::internal::CaptureStderr();
    ormek_relays::wg_relay::handle_hello(st, peer, m);
    return ::testing::internal::GetCapturedStderr();
  }
  std::string args() {
    std::ifstream in(dir / "wg.args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(HelloFixture, AdmissionTable) {
  st.peer_ips["P"] = "192.0.2.7";
  st.peer_ips["V6"] = "2001:db8::1";
  struct Case {
    const char* peer;
    std::string key, ip;
    std::string line_start;  // "" = silent
  };
  const std::string warn = "\xE2\x9A\xA0 wg-relay: ";
  const Case cases[] = {
      {"P", K2, "10.99.0.5", ""},  // our own key
      {"Q", K1, "10.99.0.5", warn + "hello from Q but no known IP"},
      {"P", K1.substr(0, 43), "10.99.0.5", warn + "hello from P carried an unparseable pubkey"},
      {"V6", K1, "10.99.0.5", warn + "bad endpoint 2001:db8::1:51822 from V6"},
      {"P", K1, "10.99.0.0", warn + "P claimed wg_ip \"10.99.0.0\""},
      {"P", K1, "10.99.0.255", warn + "P claimed wg_ip \"10.99.0.255\""},
      {"P", K1, "10.99.1.5", warn + "P claimed wg_ip \"10.99.1.5\""},
      {"P", K1, "10.099.0.5", warn + "P claimed wg_ip \"10.099.0.5\""},
      {"P", K1, "10.99.0.1", warn + "P claimed wg_ip \"10.99.0.1\""},
      {"P", K1, "10.99.0.254", "\xE2\x9C\x93 wg-relay: peered P live \xE2\x80\x94 q83vEjRWeJq8 @ 192.0.2.7:51822"},
      {"Q", K1, "10.99.0.9", ""},  // the key was taken this run
  };
  for (const auto& k : cases) {
    const std::string out = hello(k.peer, {k.key, 51822, k.ip});
    if (k.line_start.empty()) EXPECT_EQ(out, "") << k.ip;
    else EXPECT_TRUE(out.starts_with(k.line_start)) << out;
  }
  EXPECT_EQ(args(), "set ormek0 peer " + K1 + " endpoint 192.0.2.7:51822 allowed-ips 10.99.0.254/32\n");
  auto m = ormek_relays::wg_relay::load_peers_manifest_for(dir, "ormek0");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].allowed_ips, std::vector<std::string>{"10.99.0.254/32"});
  EXPECT_EQ(m[0].persistent_keepalive, 25);
}

TEST_F(HelloFixture, ManifestKeepsOneEntryPerKeyAndRefusesAHeldAddress) {
  st.peer_ips["P"] = "192.0.2.7";
  st.peer_ips["R"] = "192.0.2.8";
  fake_wg(3);
  // The same key recorded before ends up once, last; a failing wg still records it.
  ormek_net_wg::WgPeer old;
  old.public_key = *ormek_net_wg::WgPublicKey::from_base64(K1);
  old.allowed_ips = {"10.99.0.40/32"};
  ormek_net_wg::WgPeer other;
  other.public_key.bytes[0] = 7;
  other.allowed_ips = {"10.99.0.30/32"};
  ormek_relays::wg_relay::save_peers_manifest_for(dir, "ormek0", {old, other});
  EXPECT_TRUE(hello("P", {K1, 1, "10.99.0.40"}).starts_with("\xE2\x9A\xA0 wg-relay: wg set for P exited 3"));
  auto m = ormek_relays::wg_relay::load_peers_manifest_for(dir, "ormek0");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].public_key.to_base64(), K1);
  // Entries may carry preshared keys: only the owner reads the file.
  EXPECT_EQ(std::filesystem::status(ormek_relays::wg_manifest::peers_manifest_path(dir, "ormek0")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Another key may not take an address the manifest gives to someone else.
  const std::string k3 = "BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU=";
  EXPECT_TRUE(hello("R", {k3, 1, "10.99.0.30"}).find("already held by another key; not peering") != std::string::npos);
  EXPECT_EQ(ormek_relays::wg_relay::load_peers_manifest_for(dir, "ormek0").size(), 2u);
  // A broken manifest is kept aside, not overwritten.
  std::ofstream(ormek_relays::wg_manifest::peers_manifest_path(dir, "ormek0")) << "{broken";
  (void)hello("R", {k3, 1, "10.99.0.31"});
  EXPECT_TRUE(std::filesystem::exists(dir / "wg-peers" / "ormek0.json.bad"));
  EXPECT_EQ(ormek_relays::wg_relay::load_peers_manifest_for(dir, "ormek0").size(), 1u);
  // No manifest, or an unreadable one, reads as empty.
  EXPECT_TRUE(ormek_relays::wg_relay::load_peers_manifest_for(dir, "none").empty());
}

TEST(WgHelloExchange, RemoteAddressFromTheMultiaddress) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/ip4/192.0.2.7/tcp/4001", "192.0.2.7"},
      {"/ip6/2001:db8::1/tcp/4001", "2001:db8::1"},
      {"/ip4/192.0.2.7", "192.0.2.7"},
      {"/ip4//tcp/1", std::nullopt},
      {"/ip4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(ormek_relays::wg_relay::remote_ip_of(addr), want) << addr;
  ormek_relays::wg_relay::WgState st;
  ormek_relays::wg_relay::record_peer_ip(st, "P", "/ip4/192.0.2.7/tcp/1");
  ormek_relays::wg_relay::record_peer_ip(st, "P", "/ip4/192.0.2.9/tcp/1");
  ormek_relays::wg_relay::record_peer_ip(st, "P", "junk");
  EXPECT_EQ(st.peer_ips.at("P"), "192.0.2.9");
  for (size_t i = 0; i < ormek_relays::wg_relay::kMaxPeerIps + 10; ++i)
    ormek_relays::wg_relay::record_peer_ip(st, "N" + std::to_string(i), "/ip4/192.0.2.1/tcp/1");
  EXPECT_EQ(st.peer_ips.size(), ormek_relays::wg_relay::kMaxPeerIps);
}

// Two nodes: A sees the connection and sends its hello as a request; B takes it, answers
// with its own; both end up peered with each other, once, and each manifest holds the other.
TEST(WgHelloExchange, TwoNodesPeerEachOtherOnce) {
  const auto root = std::filesystem::temp_directory_path() / ("pipe2-wgx-" + std::to_string(::getpid()));
  struct Side {
    std::shared_ptr<ormek_relays::wg_relay::WgState> st = std::make_shared<ormek_relays::wg_relay::WgState>();
    std::shared_ptr<ormek_relays::wg_relay::HelloWorker> worker;
    vesk_p2p::PeerId id = vesk_p2p::PeerId::random();
  };
  auto make = [&](const std::string& name, const std::string& key, const std::string& ip) {
    Side s;
    const auto dir = root / name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "wg") << "#!/bin/sh\necho \"$@\" >> " << (dir / "wg.args").string() << "\n";
    std::filesystem::permissions(dir / "wg", std::filesystem::perms::owner_all);
    s.st->iface = "ormek0";
    s.st->pubkey = key;
    s.st->wg_ip = ip;
    s.st->listen_port = 51822;
    s.st->base_dir = dir;
    s.st->wg_program = (dir / "wg").string();
    s.worker = std::make_shared<ormek_relays::wg_relay::HelloWorker>(s.st);
    return s;
  };
  Side a = make("a", K1, "10.99.0.10");
  Side b = make("b", K2, "10.99.0.20");
  // B learns A's address from its side of the connection.
  ormek_relays::wg_relay::record_peer_ip(*b.st, a.id.to_base58(), "/ip4/127.0.0.2/tcp/4001");
  // A's request goes straight to B's request handler; B answers with its hello.
  auto send = [&](const vesk_p2p::PeerId& to, vesk_core::Bytes req) {
    EXPECT_EQ(to, b.id);
    std::promise<vesk_p2p::network::RequestResult> p;
    auto answer = ormek_relays::wg_relay::answer_hello_request(*b.worker, a.id.to_base58(), req);
    if (answer) p.set_value(std::move(*answer));
    else p.set_value(vesk_core::Err(std::string("not a hello")));
    return p.get_future();
  };
  EXPECT_EQ(ormek_relays::wg_relay::answer_hello_request(*b.worker, "X", vesk_core::as_bytes("{\"from\":1}")), std::nullopt);
  boost::asio::io_context io;
  ::testing::internal::CaptureStderr();
  ormek_relays::wg_relay::on_peer_connected(io, a.worker, send, b.id, "/ip4/127.0.0.3/tcp/4001");
  // A second connection between the same two nodes changes nothing.
  ormek_relays::wg_relay::on_peer_connected(io, a.worker, send, b.id, "/ip4/127.0.0.3/tcp/4002");
  io.run();
  a.worker->wait_idle();
  b.worker->wait_idle();
  const std::string out = ::testing::internal::GetCapturedStderr();
  auto args = [&](const char* name) {
    std::ifstream in(root / name / "wg.args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(args("a"), "set ormek0 peer " + K2 + " endpoint 127.0.0.3:51822 allowed-ips 10.99.0.20/32\n") << out;
  EXPECT_EQ(args("b"), "set ormek0 peer " + K1 + " endpoint 127.0.0.2:51822 allowed-ips 10.99.0.10/32\n") << out;
  auto ma = ormek_relays::wg_relay::load_peers_manifest_for(root / "a", "ormek0");
  auto mb = ormek_relays::wg_relay::load_peers_manifest_for(root / "b", "ormek0");
  ASSERT_EQ(ma.size(), 1u);
  ASSERT_EQ(mb.size(), 1u);
  EXPECT_EQ(ma[0].public_key.to_base64(), K2);
  EXPECT_EQ(mb[0].public_key.to_base64(), K1);
  a.worker.reset();
  b.worker.reset();
  std::filesystem::remove_all(root);
}

// The same exchange between two real network handles on 127.0.0.1: each side sends its
// hello when the connection is up and answers the other's request with its own.
TEST(WgHelloExchange, OverTwoNetworkManagers) {
  namespace net = vesk_p2p::network;
  using namespace std::chrono_literals;
  const auto root = std::filesystem::temp_directory_path() / ("pipe2-wgn-" + std::to_string(::getpid()));
  pipeline_testing::Runtime rt;
  auto worker_for = [&](const std::string& name, const std::string& key, const std::string& ip) {
    const auto dir = root / name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "wg") << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(dir / "wg", std::filesystem::perms::owner_all);
    auto st = std::make_shared<ormek_relays::wg_relay::WgState>();
    st->iface = "ormek0";
    st->pubkey = key;
    st->wg_ip = ip;
    st->listen_port = 51822;
    st->base_dir = dir;
    st->wg_program = (dir / "wg").string();
    return std::make_shared<ormek_relays::wg_relay::HelloWorker>(st);
  };
  auto config = [](const std::string& name, const std::string& listen, std::vector<std::string> boot) {
    net::NetworkConfig c;
    c.node_id = name;
    c.listen_addr = listen;
    c.bootstrap_peers = std::move(boot);
    c.topics = {"/ormek/g3/blocks"};
    return c;
  };
  const uint16_t port = [] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acc.local_endpoint().port();
  }();
  const std::string a_id = vesk_p2p::peer_id_string(vesk_core::as_bytes("pipe2-wg-a"));
  auto a = std::make_shared<net::NetworkManager>(config("pipe2-wg-a", "/ip4/127.0.0.1/tcp/" + std::to_string(port), {}));
  auto b = std::make_shared<net::NetworkManager>(
      config("pipe2-wg-b", "/ip4/127.0.0.1/tcp/0", {"/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/p2p/" + a_id}));
  auto wa = worker_for("a", K1, "10.99.0.10");
  auto wb = worker_for("b", K2, "10.99.0.20");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(a->start(rt.io));
  ASSERT_TRUE(b->start(rt.io));
  // What the main loop does with the two kinds of event, for both nodes.
  auto turn = [&](net::NetworkManager& m, const std::shared_ptr<net::NetworkManager>& handle,
                  const std::shared_ptr<ormek_relays::wg_relay::HelloWorker>& w) {
    for (auto& e : m.drain_events()) {
      if (auto* c = std::get_if<net::app::PeerConnected>(&e)) {
        ormek_relays::wg_relay::on_peer_connected(rt.io, w, handle, c->peer, c->addr);
      } else if (auto* r = std::get_if<net::app::BackfillRequest>(&e)) {
        auto answer = ormek_relays::wg_relay::answer_hello_request(*w, r->peer.to_base58(), r->request);
        m.respond(r->request_id, answer ? std::move(*answer) : vesk_core::Bytes{});
      }
    }
  };
  auto peered = [&](const char* name) { return ormek_relays::wg_relay::load_peers_manifest_for(root / name, "ormek0").size() == 1; };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!(peered("a") && peered("b")) && std::chrono::steady_clock::now() < deadline) {
    turn(*a, a, wa);
    turn(*b, b, wb);
    std::this_thread::sleep_for(10ms);
  }
  wa->wait_idle();
  wb->wait_idle();
  const std::string out = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(peered("a") && peered("b")) << out;
  EXPECT_EQ(ormek_relays::wg_relay::load_peers_manifest_for(root / "a", "ormek0")[0].public_key.to_base64(), K2);
  auto mb = ormek_relays::wg_relay::load_peers_manifest_for(root / "b", "ormek0");
  EXPECT_EQ(mb[0].public_key.to_base64(), K1);
  EXPECT_EQ(mb[0].endpoint->to_string(), "127.0.0.1:51822");
  (void)a->stop();
  (void)b->stop();
  wa.reset();
  wb.reset();
  std::filesystem::remove_all(root);
}

TEST(WgHelloExchange, WorkerQueueIsBoundedAndUnansweredHellosAreIgnored) {
  const auto dir = std::filesystem::temp_directory_path() / ("pipe2-wgq-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto gate = dir / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The stand-in `wg` waits until the test opens the gate, so the worker is held inside
  // its first hello while the queue fills.
  std::ofstream(dir / "wg") << "#!/bin/sh\nread x < " << gate.string() << "\n";
  std::filesystem::permissions(dir / "wg", std::filesystem::perms::owner_all);
  auto st = std::make_shared<ormek_relays::wg_relay::WgState>();
  st->iface = "ormek0";
  st->pubkey = K2;
  st->wg_ip = "10.99.0.1";
  st->base_dir = dir;
  st->wg_program = (dir / "wg").string();
  st->wg_timeout = std::chrono::seconds(120);
  st->peer_ips["P"] = "192.0.2.7";
  ::testing::internal::CaptureStderr();
  {
    ormek_relays::wg_relay::HelloWorker w(st, 2);
    size_t taken = 0;
    for (int i = 0; i < 10; ++i) taken += w.offer("P", {K1, 1, "10.99.0.3"});
    // At most one left the queue (the one held in `wg`), so two or three were taken.
    EXPECT_GE(taken, 2u);
    EXPECT_LE(taken, 3u);
    std::ofstream(gate) << "x\n";
    w.wait_idle();
  }
  // A peer that fails or never answers: the task ends (at its deadline), nothing is taken.
  auto w = std::make_shared<ormek_relays::wg_relay::HelloWorker>(st);
  boost::asio::io_context io;
  std::promise<vesk_p2p::network::RequestResult> never;
  ormek_relays::wg_relay::on_peer_connected(
      io, w,
      [](const vesk_p2p::PeerId&, vesk_core::Bytes) {
        std::promise<vesk_p2p::network::RequestResult> p;
        p.set_value(vesk_core::Err(std::string("Request dropped before a response arrived")));
        return p.get_future();
      },
      vesk_p2p::PeerId::random(), "/ip4/127.0.0.4/tcp/1");
  ormek_relays::wg_relay::on_peer_connected(
      io, w, [&](const vesk_p2p::PeerId&, vesk_core::Bytes) { return never.get_future(); },
      vesk_p2p::PeerId::random(), "/ip4/127.0.0.5/tcp/1", std::chrono::milliseconds(20));
  io.run();
  w->wait_idle();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(st->peered.size(), 1u);  // K1, from the held hello only
  EXPECT_EQ(st->peer_ips.size(), 3u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ormek_node
