// The WireGuard hello's byte form and the manifest path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "ormek_node/wg_relay.hpp"

namespace ormek_node {
namespace {

using wg_relay::WgHelloMsg;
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
  EXPECT_EQ(wg_manifest::peers_manifest_path("/data", "ormek0"), std::filesystem::path("/data/wg-peers/ormek0.json"));
  EXPECT_EQ(wg_manifest::peers_manifest_path("rel", "wg0"), std::filesystem::path("rel/wg-peers/wg0.json"));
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
    auto r = wg_manifest::parse_manifest(vesk_core::as_bytes(text));
    EXPECT_EQ(r.ok() ? std::optional(r->size()) : std::nullopt, want) << text;
  }
  auto only = wg_manifest::parse_manifest(vesk_core::as_bytes("[" + entry + "]"));
  ASSERT_TRUE(only.ok());
  EXPECT_FALSE((*only)[0].preshared_key || (*only)[0].endpoint || (*only)[0].persistent_keepalive);
  std::string many = "[";
  for (size_t i = 0; i < 255; ++i) many += (i ? "," : "") + entry;
  EXPECT_FALSE(wg_manifest::parse_manifest(vesk_core::as_bytes(many + "]")).ok());
}

TEST(WgManifest, PrettyWriterRoundTrips) {
  ormek_net_wg::WgPeer p;
  p.public_key = *ormek_net_wg::WgPublicKey::from_base64(K1);
  p.endpoint = ormek_net_wg::SocketAddr{"1.2.3.4", 51820};
  p.allowed_ips = {"10.99.0.17/32"};
  p.persistent_keepalive = 25;
  EXPECT_EQ(wg_manifest::write_manifest({p}), "[\n  {\n    \"public_key\": \"" + K1 +
                                                  "\",\n    \"preshared_key\": null,\n    \"endpoint\": \"1.2.3.4:51820\",\n"
                                                  "    \"allowed_ips\": [\n      \"10.99.0.17/32\"\n    ],\n"
                                                  "    \"persistent_keepalive\": 25\n  }\n]");
  EXPECT_EQ(wg_manifest::write_manifest({}), "[]");
  ormek_net_wg::WgPeer q = p;
  q.preshared_key.emplace();
  (*q.preshared_key)[31] = 9;
  q.endpoint = ormek_net_wg::SocketAddr{"2001:db8::1", 7};
  auto back = wg_manifest::parse_manifest(vesk_core::as_bytes(wg_manifest::write_manifest({p, q})));
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].preshared_key, q.preshared_key);
  EXPECT_EQ((*back)[1].endpoint->to_string(), "[2001:db8::1]:7");
}

struct HelloFixture : ::testing::Test {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pipe2-wg-" + std::to_string(::getpid()));
  wg_relay::WgState st;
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
  std::string hello(const std::string& peer, wg_relay::WgHelloMsg m) {
    ::testing::internal::CaptureStderr();
    wg_relay::handle_hello(st, peer, m);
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
  auto m = wg_relay::load_peers_manifest_for(dir, "ormek0");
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
  wg_relay::save_peers_manifest_for(dir, "ormek0", {old, other});
  EXPECT_TRUE(hello("P", {K1, 1, "10.99.0.40"}).starts_with("\xE2\x9A\xA0 wg-relay: wg set for P exited 3"));
  auto m = wg_relay::load_peers_manifest_for(dir, "ormek0");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].public_key.to_base64(), K1);
  // Another key may not take an address the manifest gives to someone else.
  const std::string k3 = "BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU=";
  EXPECT_TRUE(hello("R", {k3, 1, "10.99.0.30"}).find("already held by another key; not peering") != std::string::npos);
  EXPECT_EQ(wg_relay::load_peers_manifest_for(dir, "ormek0").size(), 2u);
  // A broken manifest is kept aside, not overwritten.
  std::ofstream(wg_manifest::peers_manifest_path(dir, "ormek0")) << "{broken";
  (void)hello("R", {k3, 1, "10.99.0.31"});
  EXPECT_TRUE(std::filesystem::exists(dir / "wg-peers" / "ormek0.json.bad"));
  EXPECT_EQ(wg_relay::load_peers_manifest_for(dir, "ormek0").size(), 1u);
  // No manifest, or an unreadable one, reads as empty.
  EXPECT_TRUE(wg_relay::load_peers_manifest_for(dir, "none").empty());
}

}  // namespace
}  // namespace ormek_node
