// Real processes: the dashboard's wallet and payments as a new user meets them on a three-node
// devnet whose node 0 mints only on verified solves. In one home the user makes a wallet with
// `ormek-top wallet new` (B), then imports 12 standard words with a password in tmux (A), which
// sets B aside. `ormek-top mine-rig` with A's seed mines the blocks; its keeper keeps A
// registered. The browser walk (web/tests/browser/pay_devnet.mjs) runs `ormek-top serve` and
// pays B from A's private balance in headless Chromium: a double click, then a kill -9 after
// the hand-over and a restart. Then `wallet mine-to C` (C a new wallet nothing has happened
// on, so the command asks for "yes") and `miner-name "my rig #1"`: the dashboard's mining tab
// shows both, and the restarted miner pays C under that name. Every node and the server stop
// with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <thread>

#include "child_process.hpp"
#include "exe_support.hpp"
#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "ormek_wallet_phrase/wallet_phrase.hpp"
#include "tmux_pane.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_devnet {
namespace {

using namespace std::chrono_literals;
using ormek_top::testing::Tmux;
using ormek_top::testing::TmuxProgram;
using test::poll_until;

constexpr uint16_t kServePort = 9800;
// A published BIP-39 vector: twelve words with a valid checksum, so the import asks for a
// password and, with one, opens the new-style wallet alone.
constexpr const char* kWords = "legal winner thank year wave sausage worth useful legal winner thank yellow";
constexpr const char* kPassword = "tulip-Horse-42";

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string wallet_of(const std::array<uint8_t, 32>& seed) {
  return vesk_core::hex_encode(vesk_sqisign::ed25519::keypair_from_seed(seed).public_key);
}

std::optional<std::array<uint8_t, 32>> seed_in(const fs::path& key_file) {
  std::string text = test::slurp(key_file);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  auto bytes = vesk_core::hex_decode_array<32>(text);
  if (!bytes.ok()) return std::nullopt;
  return *bytes;
}

// The text after `marker` up to the next white space.
std::string word_after(const std::string& s, const std::string& marker) {
  const size_t p = s.find(marker);
  if (p == std::string::npos) return {};
  const size_t b = p + marker.size();
  size_t e = b;
  while (e < s.size() && !std::isspace(static_cast<unsigned char>(s[e]))) ++e;
  return s.substr(b, e - b);
}

uint64_t balance_at(uint16_t api, const std::string& wallet) {
  const auto b = test::http(api, "GET", "/v1/balance?wallet=" + wallet);
  if (!b) return 0;
  std::string v = test::member(*b, "balance").value_or("");
  v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
  try {
    return v.empty() ? 0 : std::stoull(v);
  } catch (...) {
    return 0;
  }
}

TEST(PayDevnet, ANewUsersWalletMinesPaysAndRenamesItsMiner) {
  if (!ormek_top::testing::has_tmux()) GTEST_SKIP() << "tmux not installed";
  // Listening, not bindable: the last run's closed connections may linger in TIME_WAIT. A
  // dashboard another test started may hold it for a while.
  ASSERT_TRUE(poll_until(120s, [] {
    const int fd = test::connect_loopback(kServePort, 1);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  })) << "port 9800 is taken: another ormek-top serve is running";
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  Options o = test::devnet_options("ormek-top-pay-devnet", 3, rng);
  for (int tries = 0; tries < 20 && test::usable(o) &&
                      ((kServePort >= o.p2p_base && kServePort < o.p2p_base + o.nodes) ||
                       (kServePort >= o.api_base && kServePort < o.api_base + o.nodes));
       ++tries) {
    o.p2p_base = test::free_base(o.nodes, rng);
    o.api_base = test::free_base(o.nodes, rng);
  }
  ASSERT_TRUE(test::usable(o));
  // Node 0 mints only on the rig's verified solves (a small target and VDF), so every block
  // pays the wallet the rig mines for.
  o.node_env = {{{"ORMEK_MINING_GATED", "1"},
                 {"ORMEK_MINING_BLAKE4_BITS", "12"},
                 {"ORMEK_MINING_VDF_T", "64"},
                 {"ORMEK_SHARE_EASE_BITS", "4"},
                 {"ORMEK_SHARE_VDF_T", "8"}},
                {},
                {}};
  const fs::path dir = o.dir;
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  const auto& ns = net->nodes();
  auto logs = [&] {
    std::string s;
    for (const auto& n : ns) s += fmt::format("---- node {}\n{}\n", n.index, test::slurp(n.log));
    return s;
  };
  ASSERT_TRUE(net->wait_for_apis(std::chrono::seconds(60)).ok()) << logs();
  const uint16_t api0 = ns[0].api_port;
  const std::string node_url = fmt::format("http://127.0.0.1:{}", api0);

  const fs::path home = dir / "home";
  fs::create_directories(home);
  const fs::path vesk = home / ".vesk";
  const test::ChildEnv user_env = {{"HOME", home.string()}, {"ORMEK_NODE_URL", node_url}};

  // 1. `wallet new`: twelve words in the box, the wallet installed and its receiving key
  //    published; the folder is the user's alone and so is every file in it.
  const auto made = test::run_logged({ORMEK_TOP_EXE, "wallet", "new"}, user_env, dir / "wallet-new.log", 120s);
  ASSERT_EQ(made.code, 0) << made.out;
  EXPECT_NE(made.out.find("\u250c\u2500 YOUR RECOVERY PHRASE"), std::string::npos) << made.out;
  const std::string b = word_after(made.out, "\u2713 wallet ");
  ASSERT_EQ(b.size(), 64u) << made.out;
  EXPECT_NE(made.out.find("\u2713 receiving key published"), std::string::npos) << made.out;
  EXPECT_EQ(mode_of(vesk), 0700u);
  for (const char* f : {"ormek-wallet-seed", "ormek-wallet-phrase"}) EXPECT_EQ(mode_of(vesk / f), 0600u) << f;
  const auto b_seed = seed_in(vesk / "ormek-wallet-seed");
  ASSERT_TRUE(b_seed);
  ASSERT_EQ(wallet_of(*b_seed), b);

  // 2. `wallet import` in a terminal: the words, then the password typed blind, then the
  //    switch confirmed. The password never reaches the screen.
  const auto a_secret = ormek_wallet_phrase::derive_v3(kWords, kPassword);
  ASSERT_TRUE(a_secret.ok());
  const std::string a = wallet_of(a_secret->bytes);
  {
    TmuxProgram p{dir / "tmux-import", {{"HOME", home.string()}, {"ORMEK_NODE_URL", node_url}},
                  {ORMEK_TOP_EXE, "wallet", "import"}, 200, 50, std::nullopt};
    Tmux tmux(p);
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(tmux.record(dir / "import-terminal.bytes"));
    std::string seen;
    auto has = [&](std::chrono::seconds limit, const std::string& text) {
      return poll_until(limit, [&] {
        const std::string s = tmux.screen();
        if (s.find(kPassword) != std::string::npos) seen = s;
        return s.find(text) != std::string::npos;
      });
    };
    ASSERT_TRUE(has(60s, "Recovery phrase from")) << tmux.screen();
    ASSERT_TRUE(tmux.keys("-l " + ormek_top::testing::sh_quote(kWords)));
    ASSERT_TRUE(tmux.keys("Enter"));
    ASSERT_TRUE(has(60s, "Password (typing is hidden")) << tmux.screen();
    ASSERT_TRUE(tmux.keys("-l " + ormek_top::testing::sh_quote(kPassword)));
    ASSERT_TRUE(tmux.keys("Enter"));
    ASSERT_TRUE(has(60s, "Type yes to switch:")) << tmux.screen();
    const std::string asked = tmux.screen();
    EXPECT_NE(asked.find("These words open new-style (v3) wallet " + a), std::string::npos) << asked;
    EXPECT_NE(asked.find("ormek-top keeps the words, never the password"), std::string::npos) << asked;
    EXPECT_NE(asked.find("It REPLACES this install's wallet " + b), std::string::npos) << asked;
    ASSERT_TRUE(tmux.keys("-l yes"));
    ASSERT_TRUE(tmux.keys("Enter"));
    EXPECT_TRUE(poll_until(60s, [&] { return tmux.rc().has_value(); })) << tmux.screen();
    const std::string done = tmux.screen();
    EXPECT_EQ(tmux.rc(), std::optional<int>(0)) << done;
    EXPECT_NE(done.find("\u2713 wallet " + a + " is this install's wallet"), std::string::npos) << done;
    EXPECT_NE(done.find("The previous wallet " + b + " is kept aside"), std::string::npos) << done;
    EXPECT_EQ(seen, "") << "the password was on the screen";
    EXPECT_EQ(done.find(kPassword), std::string::npos) << done;
    EXPECT_EQ(test::slurp(dir / "import-terminal.bytes").find(kPassword), std::string::npos)
        << "the password was written to the terminal";
  }
  const auto a_seed = seed_in(vesk / "ormek-wallet-seed");
  ASSERT_TRUE(a_seed);
  EXPECT_EQ(wallet_of(*a_seed), a);
  EXPECT_EQ(test::slurp(vesk / "ormek-wallet-phrase"), std::string("v3:") + kWords);
  EXPECT_EQ(test::slurp(vesk / "ormek-wallet-phrase").find(kPassword), std::string::npos);
  size_t aside = 0;
  for (const auto& e : fs::directory_iterator(vesk)) {
    EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    if (e.path().filename().string().find(".replaced-") != std::string::npos) {
      ++aside;
      if (e.path().filename().string().rfind("ormek-wallet-seed", 0) == 0) {
        EXPECT_EQ(seed_in(e.path()), b_seed) << "B's key is kept aside";
      }
    }
  }
  EXPECT_EQ(aside, 2u) << "B's key and phrase are kept aside";

  // 3. The rig, as its help says: A's seed in ORMEK_MINE_SEED. Its keeper finds A registered
  //    (the import published the key), and the blocks it mines pay A on every node.
  const std::string a_seed_hex = vesk_core::hex_encode(*a_seed);
  auto rig_env = [&](bool with_seed) {
    test::ChildEnv e = user_env;
    e["ORMEK_MINE_NODE"] = node_url;  // the rig's node (its default is the public network)
    e["ORMEK_MINE_CPU"] = "1";
    e["ORMEK_MINE_THREADS"] = "2";
    if (with_seed) e["ORMEK_MINE_SEED"] = a_seed_hex;
    return e;
  };
  const fs::path rig_log = dir / "mine-rig.log";
  pid_t rig = test::spawn_logged({ORMEK_TOP_EXE, "mine-rig"}, rig_env(true), rig_log);
  ASSERT_GT(rig, 0);
  EXPECT_TRUE(poll_until(120s, [&] { return test::slurp(rig_log).find("for shielded mining") != std::string::npos; }))
      << test::slurp(rig_log);
  const std::string rig_out = test::slurp(rig_log);
  EXPECT_NE(rig_out.find("mining wallet derived: " + a.substr(0, 8) + "\u2026"), std::string::npos) << rig_out;
  const std::string a_pk = vesk_core::hex_encode(ormek_shield::wallet_v7::AccountV7(*a_seed).owner_pk().to_wire());
  EXPECT_TRUE(poll_until(120s, [&] {
    for (const auto& n : ns) {
      auto r = test::http(n.api_port, "GET", "/v1/shielded/address?wallet=" + a);
      if (!r || r->find("\"pk_shield\":\"" + a_pk + "\"") == std::string::npos) return false;
    }
    return true;
  })) << "A's v7 receiving key is not on every node\n" << test::slurp(rig_log);
  ASSERT_TRUE(poll_until(240s, [&] {
    for (const auto& n : ns)
      if (balance_at(n.api_port, a) < 30'000'000'000ull) return false;
    return true;
  })) << "the rig's blocks do not pay A\n" << test::slurp(rig_log) << logs();
  // The node mints every reward transparent, registered or not: say so when that changes.
  const std::string attribution = test::http(api0, "GET", "/v1/mining/attribution").value_or("");
  std::printf("attribution: %s\n", attribution.c_str());

  // 4. The browser walk over `ormek-top serve` (started, killed and restarted by the walk).
  std::string ports;
  for (const auto& n : ns) ports += (ports.empty() ? "" : ",") + std::to_string(n.api_port);
  const fs::path walk_log = dir / "walk.log";
  const std::string cmd = fmt::format(
      "ORMEK_API_PORTS={} ORMEK_WASM_DIST='{}' ORMEK_TEST_OUT='{}' ORMEK_TOP_EXE='{}' ORMEK_SERVE_HOME='{}' "
      "ORMEK_SERVE_LOG='{}' ORMEK_WALLET_B='{}' ORMEK_WALLET_A_SEED_FILE='{}' ORMEK_WALLET_B_SEED_HEX='{}' "
      "ORMEK_PLAYWRIGHT='{}' ORMEK_CHROMIUM='{}' '{}' '{}' > '{}' 2>&1",
      ports, ORMEK_WASM_DIST, ORMEK_TEST_OUT, ORMEK_TOP_EXE, home.string(), (dir / "serve.log").string(), b,
      (vesk / "ormek-wallet-seed").string(), vesk_core::hex_encode(*b_seed), ORMEK_PLAYWRIGHT, ORMEK_CHROMIUM,
      ORMEK_NODE_JS, ORMEK_PAY_DEVNET_WALK, walk_log.string());
  const int status = std::system(cmd.c_str());
  const std::string walked = test::slurp(walk_log);
  std::printf("%s", walked.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << walked << "---- serve\n" << test::slurp(dir / "serve.log") << "---- rig\n" << test::slurp(rig_log);
  EXPECT_NE(walked.find("walk done: every check held"), std::string::npos);

  // 5. `wallet mine-to C`: C is a wallet nobody has used (B is registered and was paid, so
  //    the check would call it on the chain and save without a question). Nothing has
  //    happened on C, so the command warns and saves only after a typed "yes".
  std::array<uint8_t, 32> c_seed{};
  for (auto& byte : c_seed) byte = uint8_t(rng());
  const std::string c = wallet_of(c_seed);
  {
    TmuxProgram p{dir / "tmux-mine-to", {{"HOME", home.string()}, {"ORMEK_NODE_URL", node_url}},
                  {ORMEK_TOP_EXE, "wallet", "mine-to", c}, 200, 50, std::nullopt};
    Tmux tmux(p);
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(poll_until(60s, [&] {
      return tmux.screen().find("Mine to it? Type yes:") != std::string::npos || tmux.rc().has_value();
    })) << tmux.screen();
    const std::string asked = tmux.screen();
    ASSERT_FALSE(tmux.rc().has_value()) << "mine-to saved a new wallet without asking\n" << asked;
    EXPECT_NE(asked.find("\u26a0 nothing has ever happened on this address \u2014 normal for a new wallet, but a "
                         "typo looks the same."),
              std::string::npos)
        << asked;
    EXPECT_NE(asked.find("\n  Mine to it? Type yes:"), std::string::npos) << asked;
    ASSERT_TRUE(tmux.keys("-l yes"));
    ASSERT_TRUE(tmux.keys("Enter"));
    EXPECT_TRUE(poll_until(60s, [&] { return tmux.rc().has_value(); })) << tmux.screen();
    const std::string s = tmux.screen();
    EXPECT_EQ(tmux.rc(), std::optional<int>(0)) << s;
    EXPECT_NE(s.find("\u2713 mined coins go to " + c), std::string::npos) << s;
    std::printf("wallet mine-to C:\n%s\n", s.c_str());
  }
  const auto shown = test::run_logged({ORMEK_TOP_EXE, "wallet", "mine-to"}, user_env, dir / "mine-to-show.log", 60s);
  EXPECT_NE(shown.out.find("mined coins go to  " + c + "  (the address you chose)"), std::string::npos) << shown.out;
  {
    const fs::path log = dir / "serve-again.log";
    const pid_t serve = test::spawn_logged({ORMEK_TOP_EXE, "serve"}, user_env, log);
    ASSERT_GT(serve, 0);
    std::string mine;
    EXPECT_TRUE(poll_until(60s, [&] {
      mine = test::http(kServePort, "GET", "/api/v1/mine-wallet").value_or("");
      return !mine.empty();
    })) << test::slurp(log);
    EXPECT_NE(mine.find("\"payout\":\"" + c + "\""), std::string::npos) << mine;
    EXPECT_NE(mine.find("\"mining_wallet\":\"" + a + "\""), std::string::npos) << mine;
    ::kill(serve, SIGTERM);
    const auto served = test::wait_for(serve, 20s);
    if (!served) test::kill_group(serve);
    EXPECT_EQ(served, std::optional<int>(0)) << test::slurp(log);
  }

  // 6. `miner-name "my rig #1"`, then the rig restarted without a seed: it mines for the
  //    chosen address C under the clean name.
  const auto named =
      test::run_logged({ORMEK_TOP_EXE, "miner-name", "my rig #1"}, user_env, dir / "miner-name.log", 60s);
  EXPECT_EQ(named.code, 0) << named.out;
  EXPECT_NE(named.out.find("\u2713 miner name saved: my-rig--1\n"), std::string::npos) << named.out;
  EXPECT_NE(named.out.find("you typed \"my rig #1\")"), std::string::npos) << named.out;

  // The dashboard's mining tab: its row says where the coins go and under which name.
  {
    TmuxProgram p{dir / "tmux-tui",
                  {{"HOME", home.string()},
                   {"LANG", "C.UTF-8"},
                   {"ORMEK_NODE_URL", node_url},
                   {"ORMEK_MINE_NODE", node_url},
                   {"ORMEK_TOP_NODE", "0"},
                   {"ORMEK_TOP_NO_AUTOUPDATE", "1"},
                   {"ORMEK_MIN_FREE_GB", "0"},
                   {"ORMEK_TOP_DB", (dir / "tui-blocks.db").string()}},
                  {ORMEK_TOP_EXE, "--tui", "--no-sync"},
                  200,
                  60,
                  std::nullopt};
    Tmux tmux(p);
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(poll_until(60s, [&] { return tmux.screen().find("Tab cycles") != std::string::npos; }))
        << tmux.screen();
    ASSERT_TRUE(tmux.keys("x"));  // any key ends the welcome card
    const std::string row = " coins go to " + c + "  the address you chose   [P] change it   miner my-rig--1 ";
    std::string screen;
    EXPECT_TRUE(poll_until(30s, [&] {
      (void)tmux.keys("3");
      screen = tmux.screen();
      return screen.find(row) != std::string::npos;
    })) << screen;
    fs::create_directories(ORMEK_TEST_OUT);
    std::ofstream(fs::path(ORMEK_TEST_OUT) / "pay-mining-tab.txt") << screen;
    ASSERT_TRUE(tmux.keys("q"));
    EXPECT_TRUE(poll_until(60s, [&] { return tmux.rc().has_value(); })) << tmux.screen();
    EXPECT_EQ(tmux.rc(), std::optional<int>(0)) << tmux.screen();
  }
  test::kill_group(rig);
  const uint64_t c_before = balance_at(api0, c);
  const fs::path rig2_log = dir / "mine-rig-c.log";
  rig = test::spawn_logged({ORMEK_TOP_EXE, "mine-rig"}, rig_env(false), rig2_log);
  ASSERT_GT(rig, 0);
  EXPECT_TRUE(poll_until(30s, [&] {
    return test::slurp(rig2_log).find("wallet: " + c.substr(0, 8) + "\u2026") != std::string::npos;
  })) << test::slurp(rig2_log);
  EXPECT_TRUE(poll_until(240s, [&] {
    for (const auto& n : ns)
      if (balance_at(n.api_port, c) <= c_before) return false;
    return true;
  })) << "new blocks do not pay C\n" << test::slurp(rig2_log);
  std::string miners;
  EXPECT_TRUE(poll_until(60s, [&] {
    miners = test::http(api0, "GET", "/v1/mining/miners").value_or("");
    return miners.find("\"rig\":\"my-rig--1\"") != std::string::npos;
  })) << miners;
  test::kill_group(rig);

  net->signal_all(SIGTERM);
  for (int s : net->wait_all()) EXPECT_EQ(s, 0) << logs();
  EXPECT_EQ(logs().find("STATE DIVERGENCE"), std::string::npos);
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
