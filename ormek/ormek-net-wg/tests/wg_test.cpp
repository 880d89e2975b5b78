#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "ormek_net_wg/wg.hpp"

namespace ormek_net_wg {
namespace {
namespace fs = std::filesystem;

std::array<uint8_t, 32> from_hex(std::string_view h) {
  std::array<uint8_t, 32> a{};
  for (size_t i = 0; i < 32; ++i) a[i] = static_cast<uint8_t>(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
  return a;
}

TEST(WgKeys, Rfc7748PublicKey) {
  // RFC 7748 section 6.1, Alice.
  WgPrivateKey k;
  k.bytes = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(k.public_key().bytes, from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_NE(WgPrivateKey::generate().bytes, WgPrivateKey::generate().bytes);
}

TEST(WgKeys, Base64Table) {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i * 7);
  std::string text = encode_b64_32(k);
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(decode_b64_32(" " + text + "\n").value(), k);
  EXPECT_EQ(decode_b64_32("\u00a0" + text + "\u3000").value(), k);
  struct Case { std::string text; std::string error; };
  const Case cases[] = {
      {text.substr(0, 43), "base64 decode: invalid length"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", "expected 32-byte WireGuard key, got 31 bytes"},
      {text.substr(0, 42) + "B=", "base64 decode: invalid padding bits"},
      {"!" + text.substr(1), "base64 decode: invalid symbol at offset 0"},
  };
  for (const auto& c : cases) {
    auto r = decode_b64_32(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
  EXPECT_EQ(WgPublicKey::from_base64(text)->to_base64(), text);
}

WgInterface iface(std::string name = "wg0") {
  WgInterface i;
  i.name = std::move(name);
  i.private_key.bytes.fill(1);
  i.listen_port = 51820;
  return i;
}

TEST(WgConf, Rendering) {
  auto i = iface();
  std::string pk = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  EXPECT_EQ(i.to_conf_file(), "[Interface]\nPrivateKey = " + pk + "\nListenPort = 51820\n");
  WgPeer p;
  p.public_key.bytes.fill(2);
  p.allowed_ips = {"10.0.0.2/32"};
  i.peers.push_back(p);
  std::string pub2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
  EXPECT_EQ(i.to_conf_file(), "[Interface]\nPrivateKey = " + pk + "\nListenPort = 51820\n\n[Peer]\nPublicKey = " +
                                  pub2 + "\nAllowedIPs = 10.0.0.2/32\n");
  WgPeer full = p;
  full.preshared_key.emplace().fill(3);
  full.endpoint = SocketAddr{"fd00::1", 51820};
  full.allowed_ips = {"10.0.0.3/32", "fd00::3/128"};
  full.persistent_keepalive = 25;
  EXPECT_EQ(full.to_conf_block(), "[Peer]\nPublicKey = " + pub2 +
                                      "\nPresharedKey = AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=\n"
                                      "Endpoint = [fd00::1]:51820\nAllowedIPs = 10.0.0.3/32, fd00::3/128\n"
                                      "PersistentKeepalive = 25\n");
  i.addresses = {"10.0.0.1/24", "fd00::1/64"};
  i.mtu = 1420;
  EXPECT_NE(i.to_conf_file().find("\nAddress = 10.0.0.1/24, fd00::1/64\nMTU = 1420\n\n[Peer]\n"), std::string::npos);
  EXPECT_EQ((SocketAddr{"1.2.3.4", 5}).to_string(), "1.2.3.4:5");
}

TEST(WgConf, InterfaceNames) {
  for (const char* ok : {"wg0", "a", "x.y-z_=+", "abcdefghijklmno"}) EXPECT_TRUE(valid_interface_name(ok)) << ok;
  for (const char* bad : {"", ".", "..", "abcdefghijklmnop", "../etc", "wg/0", "WG0", "wg 0"})
    EXPECT_FALSE(valid_interface_name(bad)) << bad;
}

struct FakeTool {
  fs::path dir = fs::temp_directory_path() / ("wg-test-" + std::to_string(::getpid()));
  fs::path log = dir / "log";
  CliWgBackend backend;
  FakeTool() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    backend.config_dir = dir / "conf";
    backend.program = std::string(ORMEK_TEST_DIR) + "/fake-wg-quick";
    // A child sees only PATH, LANG and HOME: the fake finds its files through HOME.
    if (const char* h = std::getenv("HOME")) old_home = h;
    ::setenv("HOME", dir.c_str(), 1);
  }
  ~FakeTool() {
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
    else ::unsetenv("HOME");
    fs::remove_all(dir);
  }
  void exit_with(int code) { std::ofstream(dir / "exit") << code; }
  std::optional<std::string> old_home;
  std::string read_log() {
    std::ifstream f(log);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

TEST(CliWgBackend, UpWritesPrivateConfAndRunsTheTool) {
  FakeTool t;
  auto i = iface();
  ASSERT_TRUE(t.backend.apply_interface(i));
  EXPECT_EQ(t.read_log(), "argv:up wg0\nmode:600\n" + i.to_conf_file());
  struct stat st {};
  ASSERT_EQ(::stat((t.backend.config_dir / "wg0.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(t.backend.config_dir / "wg0.conf.tmp"));
  ASSERT_TRUE(t.backend.down("wg0"));
  EXPECT_NE(t.read_log().find("argv:down wg0\n"), std::string::npos);
}

TEST(CliWgBackend, ExitTextsAndRefusals) {
  FakeTool t;
  t.exit_with(1);
  auto up = t.backend.apply_interface(iface());
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().to_string(), "wg/wg-quick CLI: wg-quick up wg0 exited with Some(1)");
  EXPECT_TRUE(fs::exists(t.backend.config_dir / "wg0.conf"));  // not rolled back
  EXPECT_EQ(t.backend.down("wg0").error().to_string(), "wg/wg-quick CLI: wg-quick down wg0 exited with Some(1)");
  t.backend.program = "/nonexistent/wg-quick";
  EXPECT_EQ(t.backend.down("wg0").error().to_string(), "wg/wg-quick CLI: spawn wg-quick: No such file or directory");
  auto bad = t.backend.apply_interface(iface("../../x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "io: invalid interface name: ../../x");
  EXPECT_EQ(t.read_log().find("x.conf"), std::string::npos);
}

// Callers are tested on an in-memory backend like this one.
class MemoryWgBackend final : public WgBackend {
 public:
  std::map<std::string, std::string> up;
  vesk_core::Result<void, WgBackendError> apply_interface(const WgInterface& i) override {
    up[i.name] = i.to_conf_file();
    return {};
  }
  vesk_core::Result<void, WgBackendError> down(const std::string& name) override {
    if (!up.erase(name)) return vesk_core::Err(WgBackendError{WgBackendError::Kind::Cli, "not up: " + name});
    return {};
  }
};

TEST(MemoryWgBackend, StandsInForTheTool) {
  MemoryWgBackend m;
  WgBackend& b = m;
  ASSERT_TRUE(b.apply_interface(iface()));
  EXPECT_TRUE(m.up.contains("wg0"));
  ASSERT_TRUE(b.down("wg0"));
  EXPECT_EQ(b.down("wg0").error().to_string(), "wg/wg-quick CLI: not up: wg0");
}

// The real tool, only as root with the module loaded (label manual).
TEST(RealWgQuick, DISABLED_UpAndDownAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root or CAP_NET_ADMIN";
  if (!fs::exists("/sys/module/wireguard")) GTEST_SKIP() << "wireguard kernel module not loaded";
  CliWgBackend b;
  b.config_dir = fs::temp_directory_path() / "ormek-wg-manual";
  auto i = iface("ormektest0");
  i.private_key = WgPrivateKey::generate();
  i.addresses = {"10.213.0.1/24"};
  auto up = b.apply_interface(i);
  ASSERT_TRUE(up) << up.error().to_string();
  EXPECT_TRUE(b.down("ormektest0"));
}

}  // namespace
}  // namespace ormek_net_wg
