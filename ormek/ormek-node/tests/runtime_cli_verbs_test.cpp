// The command line: usage text byte for byte, the network check, the probes, the
// produce-block refusals and the WireGuard commands over a fake backend and fake `wg`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ormek_node/finality/producers.hpp"
#include "ormek_node/cli/cli.hpp"
#include "ormek_pipeline/produce_block.hpp"
#include "ormek_node/cli/wg_verbs.hpp"
#include "ormek_tx/signed_tx.hpp"
#include "ormek_tx/tx_codec.hpp"
#include <fmt/format.h>
#include "vesk_codec/codec.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace fs = std::filesystem;
using namespace ormek_node;

namespace {

struct Captured {
  int status = -1;
  std::string out, err;
};

struct Streams {
  char* ob = nullptr;
  char* eb = nullptr;
  size_t ol = 0, el = 0;
  std::FILE* out = ::open_memstream(&ob, &ol);
  std::FILE* err = ::open_memstream(&eb, &el);
  Captured finish(int status) {
    std::fclose(out);
    std::fclose(err);
    Captured c{status, std::string(ob, ol), std::string(eb, el)};
    std::free(ob);
    std::free(eb);
    return c;
  }
};

Captured run_cli(std::vector<std::string> args) {
  Streams s;
  int status = cli::node_main(args, cli::Io{s.out, s.err});
  return s.finish(status);
}

struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  EnvGuard(const char* n, const std::optional<std::string>& value) : name(n) {
    if (const char* v = std::getenv(n)) old = v;
    if (value) ::setenv(n, value->c_str(), 1);
    else ::unsetenv(n);
  }
  ~EnvGuard() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / ("ormek-rtverbs-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(NodeCli, UsageTextMatchesTheCheckedInFile) {
  const std::string expected = slurp(fs::path(ORMEK_TEST_DIR) / "data/runtime_cli/usage.txt");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(std::string(cli::usage_text()), expected);
  EnvGuard g("ORMEK_EXPECT_NETWORK", std::nullopt);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"ormek-node"}, 64},
      {{"ormek-node", "Version"}, 64},
      {{"ormek-node", "-v"}, 64},
      {{"ormek-node", "produce-block"}, 64},
      {{"ormek-node", "produce-block", ""}, 64},
      {{"ormek-node", "wg-add-peer", "wg0", "key", "1.2.3.4:5"}, 64},
      {{"ormek-node", "wg-up", ""}, 64},
      {{"ormek-node", "--help"}, 0},
      {{"ormek-node", "-h"}, 0},
      {{"ormek-node", "help"}, 0},
  };
  for (const Case& c : cases) {
    Captured r = run_cli(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.out, expected) << c.args.back();
    EXPECT_EQ(r.err, "");
  }
}

TEST(NodeCli, NetworkCheckComesFirstExceptForNetworkId) {
  const std::string refusal_tail = " but this binary was built as header=ormek-g3 net=ormek-g3. Rebuild for the network you mean.\n";
  struct Case {
    std::optional<std::string> expect;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::string version = "ormek-node 5.1.1 (header schema v0)\n";
  const Case cases[] = {
      {std::nullopt, {"ormek-node", "version"}, 0, version, ""},
      {"ormek-g3", {"ormek-node", "-V", "extra", "words"}, 0, version, ""},
      {"ormek-g3", {"ormek-node", "--version"}, 0, version, ""},
      {"ORMEK-G3", {"ormek-node", "version"}, 2, "",
       "🛑 ormek-node: refusing to start — ORMEK_EXPECT_NETWORK=ORMEK-G3" + refusal_tail},
      {"ormek-g3 ", {"ormek-node"}, 2, "", "🛑 ormek-node: refusing to start — ORMEK_EXPECT_NETWORK=ormek-g3 " + refusal_tail},
      {"ormek", {"ormek-node", "--help"}, 2, "", "🛑 ormek-node: refusing to start — ORMEK_EXPECT_NETWORK=ormek" + refusal_tail},
      {"\xff", {"ormek-node", "version"}, 0, version, ""},  // not UTF-8: the check is skipped
      {"other", {"ormek-node", "network-id"}, 0, "header=ormek-g3 net=ormek-g3 g3_rules=true\n", ""},
  };
  for (const Case& c : cases) {
    EnvGuard g("ORMEK_EXPECT_NETWORK", c.expect);
    Captured r = run_cli(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

TEST(NodeCli, ShowTipAndMintGenesisAreFixed) {
  EnvGuard g("ORMEK_EXPECT_NETWORK", std::nullopt);
  Captured tip = run_cli({"ormek-node", "show-tip"});
  EXPECT_EQ(tip.status, 0);
  EXPECT_EQ(tip.out.rfind("height:      0\nparent_hash: " + std::string(64, '0') + "\nwallet_root: ", 0), 0u) << tip.out;
  EXPECT_NE(tip.out.find("\ncontract_root: "), std::string::npos);
  Captured a = run_cli({"ormek-node", "mint-genesis"});
  Captured b = run_cli({"ormek-node", "mint-genesis"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.out.rfind("✓ minted + applied genesis block\n  height: 0\n  hash:   ", 0), 0u) << a.out;
  const std::string hash = a.out.substr(a.out.find("hash:   ") + 8, 64);
  EXPECT_NE(a.out.find("  tip:    height=1, parent=" + hash + "\n"), std::string::npos) << a.out;
}

namespace {

ormek_tx::SignedTx unfunded_send(uint8_t tag, uint64_t amount) {
  ormek_tx::Ed25519Wallet w;
  w.seed.fill(tag);
  w.public_key = vesk_sqisign::ed25519::keypair_from_seed(w.seed).public_key;
  w.wallet_id = ormek_tx::wallet_id(vesk_core::ByteSpan(w.public_key));
  ormek_tx::Send s;
  s.from = w.wallet_id;
  s.amount = amount;
  return ormek_tx::ed25519_sign_tx(ormek_tx::OrmekTx(s), w.seed, w.public_key);
}

std::string list_json(const std::vector<ormek_tx::SignedTx>& txs) {
  std::string j = "[";
  for (size_t i = 0; i < txs.size(); ++i) j += (i ? "," : "") + vesk_codec::to_json_string(txs[i]);
  return j + "]";
}

}  // namespace

TEST(ProduceBlock, ArgumentsFlagsOnlyAfterThePath) {
  auto o = ormek_pipeline::produce_block::parse_args({"--broadcast", "--dry-run"});
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->tx_path, "--broadcast");
  EXPECT_TRUE(o->dry_run);
  EXPECT_FALSE(o->broadcast);
  o = ormek_pipeline::produce_block::parse_args({"txs.json", "--dry-run", "x", "--broadcast"});
  EXPECT_TRUE(o->broadcast && o->dry_run);
  EXPECT_FALSE(ormek_pipeline::produce_block::parse_args({""}).has_value());
}

TEST(ProduceBlock, RefusalsNameTheCause) {
  TempDir t;
  auto tampered = unfunded_send(1, 5);
  std::get<ormek_tx::Send>(tampered.tx).amount = 6;  // signed for 5
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: missing file
    std::string error_prefix;
    std::string warnings;  // expected lines on the error stream (the key line aside)
    const char* device = nullptr;  // read this path instead of a file made from `file`
  };
  const Case cases[] = {
      {"missing", std::nullopt, "reading tx file ", ""},
      {"empty array", "[]", "no applicable txs in batch (0 rejected, 0 applied) — refusing to mint empty block 1", ""},
      {"empty file", "", "parsing ", ""},
      {"object", "{}", "parsing ", ""},
      {"trailing", "[] x", "parsing ", ""},
      {"bad signature", list_json({unfunded_send(1, 5), tampered}), "signature check on tx #1: ", ""},
      {"duplicate", list_json({unfunded_send(1, 5), unfunded_send(2, 5), unfunded_send(1, 5)}), "duplicate tx #2", ""},
      {"all refused", list_json({unfunded_send(1, 5), unfunded_send(2, 7)}),
       "no applicable txs in batch (2 rejected, 0 applied) — refusing to mint empty block 1",
       "⚠ tx #0 rejected: |⚠ tx #1 rejected: "},
      // No size to check before reading, and no end: the read stops at the limit.
      {"endless device", std::nullopt, "reading tx file /dev/zero: more than the 67108864 bytes a batch file may hold",
       "", "/dev/zero"},
  };
  for (const Case& c : cases) {
    fs::path p = c.device ? fs::path(c.device) : t.path / (std::string(c.what) + ".json");
    if (c.file) std::ofstream(p, std::ios::binary) << *c.file;
    Streams s;
    auto r = ormek_pipeline::produce_block::run({p.string(), false, false}, ormek_node::producers::for_produce_block(), {}, s.out, s.err, 1'800'000'000'000);
    Captured got = s.finish(0);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.what << ": " << r.error();
    EXPECT_EQ(got.out, "") << c.what;
    std::string rest = c.warnings;
    while (!rest.empty()) {
      size_t bar = rest.find('|');
      EXPECT_NE(got.err.find(rest.substr(0, bar)), std::string::npos) << c.what << ": " << got.err;
      rest = bar == std::string::npos ? "" : rest.substr(bar + 1);
    }
    if (c.warnings.empty()) {
      EXPECT_EQ(got.err.find("rejected"), std::string::npos) << got.err;
    }
  }
}

namespace {

struct FakeBackend : ormek_net_wg::WgBackend {
  std::vector<ormek_net_wg::WgInterface> applied;
  std::vector<std::string> downs;
  bool fail = false;
  vesk_core::Result<void, ormek_net_wg::WgBackendError> apply_interface(const ormek_net_wg::WgInterface& i) override {
    if (fail) return vesk_core::Err(ormek_net_wg::WgBackendError{ormek_net_wg::WgBackendError::Kind::Cli, "no tool"});
    ormek_net_wg::WgInterface copy;
    copy.name = i.name;
    copy.private_key.bytes = i.private_key.bytes;
    copy.listen_port = i.listen_port;
    copy.addresses = i.addresses;
    copy.peers = i.peers;
    applied.push_back(std::move(copy));
    return {};
  }
  vesk_core::Result<void, ormek_net_wg::WgBackendError> down(const std::string& name) override {
    if (fail) return vesk_core::Err(ormek_net_wg::WgBackendError{ormek_net_wg::WgBackendError::Kind::Cli, "exit 1"});
    downs.push_back(name);
    return {};
  }
};

struct WgHarness {
  TempDir t;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::map<std::string, std::string> env;
  std::vector<std::vector<std::string>> runs;
  std::optional<int> wg_exit = 0;  // none: the tool cannot be started
  wg_verbs::Deps deps() {
    wg_verbs::Deps d;
    d.data_dir = [this]() -> vesk_core::Result<fs::path, std::string> { return t.path; };
    d.env = [this](const char* n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    d.backend = backend;
    d.run = [this](const std::vector<std::string>& argv) -> vesk_core::Result<vesk_platform::ProcessOutput, std::string> {
      runs.push_back(argv);
      if (!wg_exit) return vesk_core::Err(std::string("spawn wg: No such file or directory"));
      vesk_platform::ProcessOutput o;
      o.exit_code = *wg_exit;
      return o;
    };
    return d;
  }
  Captured run(wg_verbs::Verb v, std::vector<std::string> words) {
    Streams s;
    auto r = wg_verbs::run(v, words, deps(), s.out, s.err);
    Captured c = s.finish(r.ok() ? 0 : 1);
    if (!r.ok()) c.err += "ERROR " + r.error();
    return c;
  }
};

const std::string kKeyA = ormek_net_wg::encode_b64_32(std::array<uint8_t, 32>{0xAA});
const std::string kKeyB = ormek_net_wg::encode_b64_32(std::array<uint8_t, 32>{0xBB});

}  // namespace

TEST(WgVerbs, UpOnFreshDirectoryAndSettings) {
  struct Case {
    std::map<std::string, std::string> env;
    int status;
    uint16_t port;
    std::string address;
    bool warns_address;
  };
  const Case cases[] = {
      {{}, 0, 51820, "10.42.0.1/16", true},
      {{{"ORMEK_WG_LISTEN_PORT", ""}, {"ORMEK_WG_ADDRESS", "10.1.0.2/16"}}, 0, 51820, "10.1.0.2/16", false},
      {{{"ORMEK_WG_LISTEN_PORT", "0"}, {"ORMEK_WG_ADDRESS", ""}}, 0, 0, "", false},
      {{{"ORMEK_WG_LISTEN_PORT", "+51821"}}, 0, 51821, "10.42.0.1/16", true},
      {{{"ORMEK_WG_LISTEN_PORT", " 51820"}}, 1, 0, "", false},  // the port fails before the address is read
      {{{"ORMEK_WG_LISTEN_PORT", "65536"}}, 1, 0, "", false},
  };
  for (const Case& c : cases) {
    WgHarness h;
    h.env = c.env;
    Captured r = h.run(wg_verbs::Verb::Up, {"wg0"});
    ASSERT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.find("⚠ ORMEK_WG_ADDRESS unset") != std::string::npos, c.warns_address) << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find("ERROR ORMEK_WG_LISTEN_PORT must be a u16"), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(h.t.path / "wg-keys")) << "nothing made before the settings are good";
      continue;
    }
    const std::string key_text = slurp(h.t.path / "wg-keys/wg0.key");
    EXPECT_EQ(key_text.size(), 44u);
    EXPECT_NE(r.err.find("📝 generated fresh WG keypair at " + (h.t.path / "wg-keys/wg0.key").string()), std::string::npos);
    EXPECT_NE(r.err.find("   peers:       0 (add via `ormek-node wg-add-peer wg0 <pubkey> <endpoint> <allowed_ips>`)\n"),
              std::string::npos);
    EXPECT_EQ(r.err.find(key_text), std::string::npos) << "the private key is never printed";
    ASSERT_EQ(h.backend->applied.size(), 1u);
    EXPECT_EQ(h.backend->applied[0].listen_port, c.port);
    EXPECT_EQ(h.backend->applied[0].addresses, std::vector<std::string>{c.address});
    EXPECT_EQ(ormek_net_wg::encode_b64_32(h.backend->applied[0].private_key.bytes), key_text);
    const std::string pub = h.backend->applied[0].private_key.public_key().to_base64();
    EXPECT_EQ(r.out, "✓ wg-up: interface wg0 is up. Share this public key with peer operators:\n  " + pub + "\n");
    // A second run reuses the key and says nothing about generating one.
    Captured again = h.run(wg_verbs::Verb::Up, {"wg0"});
    EXPECT_EQ(again.err.find("📝"), std::string::npos);
    EXPECT_EQ(slurp(h.t.path / "wg-keys/wg0.key"), key_text);
  }
}

TEST(WgVerbs, AddListAndUpShareTheManifest) {
  WgHarness h;
  // A temporary a crashed write left with wider bits is not renamed in with them.
  fs::create_directories(h.t.path / "wg-peers");
  std::ofstream(h.t.path / "wg-peers/wg0.json.tmp") << "stale";
  fs::permissions(h.t.path / "wg-peers/wg0.json.tmp", fs::perms(0644));
  Captured list0 = h.run(wg_verbs::Verb::ListPeers, {"wg0"});
  EXPECT_EQ(list0.status, 0);
  EXPECT_EQ(list0.out, "manifest: " + (h.t.path / "wg-peers/wg0.json").string() +
                           "\n(no peers — add with `ormek-node wg-add-peer wg0 <pubkey> <endpoint> <allowed_ips>`)\n");

  Captured a = h.run(wg_verbs::Verb::AddPeer, {"wg0", kKeyA, "198.51.100.7:51820", ",10.42.0.5/32 ,,"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, "✓ wg-add-peer: added peer " + kKeyA + " (1 total in manifest)\n  manifest: " +
                       (h.t.path / "wg-peers/wg0.json").string() + "\n  live: wg set succeeded (peer reachable immediately)\n");
  EXPECT_EQ(fs::status(h.t.path / "wg-peers/wg0.json").permissions(), fs::perms::owner_read | fs::perms::owner_write)
      << "entries may carry preshared keys";
  ASSERT_EQ(h.runs.size(), 1u);
  EXPECT_EQ(h.runs[0], (std::vector<std::string>{"wg", "set", "wg0", "peer", kKeyA, "endpoint", "198.51.100.7:51820",
                                                  "allowed-ips", ",10.42.0.5/32 ,,"}));
  h.wg_exit = 1;
  Captured b = h.run(wg_verbs::Verb::AddPeer, {"wg0", kKeyB, "[2001:db8::1]:51820", "10.42.0.6/32"});
  EXPECT_EQ(b.status, 0);
  EXPECT_NE(b.err.find("⚠ live apply: wg set wg0 exited Some(1) — manifest saved, peer takes effect on next `ormek-node "
                       "wg-up wg0`\n"),
            std::string::npos)
      << b.err;
  h.wg_exit.reset();
  Captured c = h.run(wg_verbs::Verb::AddPeer, {"wg0", kKeyA, "203.0.113.9:1", "10.42.0.7/32"});
  EXPECT_EQ(c.status, 0);
  EXPECT_NE(c.out.find("✓ wg-add-peer: updated peer " + kKeyA + " (2 total in manifest)"), std::string::npos) << c.out;
  EXPECT_NE(c.err.find("⚠ live apply: wg binary not invokable (spawn wg:"), std::string::npos) << c.err;
  EXPECT_FALSE(fs::exists(h.t.path / "wg-peers/wg0.json.tmp"));

  auto peers = wg_verbs::load_peers_manifest(h.t.path, "wg0");
  ASSERT_TRUE(peers.ok()) << peers.error();
  ASSERT_EQ(peers->size(), 2u);
  EXPECT_EQ(ormek_net_wg::encode_b64_32((*peers)[1].public_key), kKeyA);  // the update moved to the end
  EXPECT_EQ((*peers)[0].allowed_ips, std::vector<std::string>{"10.42.0.6/32"});

  Captured list = h.run(wg_verbs::Verb::ListPeers, {"wg0"});
  EXPECT_EQ(list.out, fmt::format("manifest: {}\n{:<4} {:<48} {:<22} allowed_ips\n{:<4} {:<48} {:<22} {}\n{:<4} {:<48} {:<22} {}\n",
                                  (h.t.path / "wg-peers/wg0.json").string(), "#", "public_key", "endpoint", 0, kKeyB,
                                  "[2001:db8::1]:51820", "10.42.0.6/32", 1, kKeyA, "203.0.113.9:1", "10.42.0.7/32"));
  Captured up = h.run(wg_verbs::Verb::Up, {"wg0"});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_NE(up.err.find("   peers:       2 (from manifest)\n                - " + kKeyB.substr(0, 16) +
                        " → [2001:db8::1]:51820\n"),
            std::string::npos)
      << up.err;
  ASSERT_EQ(h.backend->applied.size(), 1u);
  EXPECT_EQ(h.backend->applied[0].peers.size(), 2u);
}

TEST(WgVerbs, BadInputIsRefusedAndFilesUntouched) {
  WgHarness h;
  struct Case {
    wg_verbs::Verb verb;
    std::vector<std::string> words;
    std::string error;
    std::map<std::string, std::string> env = {};
  };
  // A line break would reach the wg-quick file as a line of its own (PostUp runs a command).
  const std::string injected = "10.0.0.1/32\nPostUp = touch /tmp/ormek-wg-injected";
  const Case cases[] = {
      {wg_verbs::Verb::AddPeer, {"wg0", "not-a-key", "1.2.3.4:5", "10.0.0.1/32"}, "parsing WG public key \"not-a-key\": "},
      {wg_verbs::Verb::AddPeer, {"wg0", kKeyA, "localhost:51820", "10.0.0.1/32"},
       "parsing endpoint \"localhost:51820\" as <host>:<port>"},
      {wg_verbs::Verb::AddPeer, {"wg0", kKeyA, "1.2.3.4", "10.0.0.1/32"}, "parsing endpoint \"1.2.3.4\" as <host>:<port>"},
      {wg_verbs::Verb::AddPeer, {"wg0", kKeyA, "1.2.3.4:5", ","}, "allowed_ips must contain at least one CIDR"},
      {wg_verbs::Verb::AddPeer, {"wg0", kKeyA, "1.2.3.4:5", "10.0.0.2/32," + injected},
       "allowed_ips entry \"10.0.0.1/32\\nPostUp = touch /tmp/ormek-wg-injected\" is not an IP address"},
      {wg_verbs::Verb::Up, {"wg0"}, "ORMEK_WG_ADDRESS must be an address with a prefix such as 10.42.0.1/16: ",
       {{"ORMEK_WG_ADDRESS", injected}}},
      {wg_verbs::Verb::Up, {"../etc"}, "invalid WireGuard interface name \"../etc\""},
      {wg_verbs::Verb::ListPeers, {"WG0"}, "invalid WireGuard interface name"},
  };
  for (const Case& c : cases) {
    h.env = c.env;
    Captured r = h.run(c.verb, c.words);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR " + c.error), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(h.t.path / "wg-peers"));
  EXPECT_FALSE(fs::exists(h.t.path / "wg-keys"));
  EXPECT_TRUE(h.backend->applied.empty());
  EXPECT_TRUE(h.runs.empty());

  // Nor does a hand-edited manifest carry one into the file.
  fs::create_directories(h.t.path / "wg-peers");
  std::ofstream(h.t.path / "wg-peers/wg2.json")
      << "[{\"public_key\": \"" << kKeyA << "\", \"allowed_ips\": [\"10.0.0.1/32\\nPostUp = true\"]}]";
  Captured edited = h.run(wg_verbs::Verb::Up, {"wg2"});
  EXPECT_NE(edited.err.find("peer #0 allowed_ips entry \"10.0.0.1/32\\nPostUp = true\" is not an IP address"),
            std::string::npos)
      << edited.err;
  EXPECT_TRUE(h.backend->applied.empty());

  // A damaged manifest is reported and left as it is.
  fs::create_directories(h.t.path / "wg-peers");
  const std::string damaged = "[{\"public_key\": \"abc\"}";
  std::ofstream(h.t.path / "wg-peers/wg1.json") << damaged;
  Captured r = h.run(wg_verbs::Verb::AddPeer, {"wg1", kKeyA, "1.2.3.4:5", "10.0.0.1/32"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR parsing JSON manifest at "), std::string::npos) << r.err;
  EXPECT_EQ(slurp(h.t.path / "wg-peers/wg1.json"), damaged);
  Captured up = h.run(wg_verbs::Verb::Up, {"wg1"});
  EXPECT_NE(up.err.find("ERROR loading WG peers manifest for wg1: parsing JSON manifest at "), std::string::npos);

  h.backend->fail = true;
  Captured down = h.run(wg_verbs::Verb::Down, {"wg0"});
  EXPECT_NE(down.err.find("ERROR wg-quick down wg0 failed: "), std::string::npos) << down.err;
  Captured up2 = h.run(wg_verbs::Verb::Up, {"wg0"});
  EXPECT_NE(up2.err.find("ERROR wg-quick up wg0 failed — check that wg/wg-quick is installed and CAP_NET_ADMIN is held: "),
            std::string::npos);
}
