// Real processes: a new user asks the dashboard's assistant (tab 5, in tmux) about a one-node
// devnet. The model stand-in calls the network tool, and the answer quotes the height the
// tool read from node 0. Then "make me a wallet": the model asks for the wallet action, the
// tab asks for a yes; "no" cancels; a "yes" typed while the next answer is still running is
// a question, not the confirmation; a yes afterwards creates the wallet, whose seed file is
// the user's alone and appears neither in the dashboard's environment nor in any request.
// Then the same person points the dashboard at a model server it takes for another machine,
// reached through a SOCKS proxy (microsocks): an e-mail and a key leave only as
// placeholders and come back restored, a wallet tool is refused for its scope, every
// request has its ledger line and the privacy report counts them, and the new wallet's
// twelve words, pasted plain, numbered or as a JSON array, never leave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "ai_walk.hpp"
#include "exe_support.hpp"
#include "modelsrv_child.hpp"
#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"
#include "tmux_pane.hpp"
#include "vesk_platform/spawn.hpp"

namespace ormek_devnet {
namespace {

using namespace std::chrono_literals;
using ormek_top::testing::Tmux;
using ormek_top::testing::TmuxProgram;
using ormek_top::testing::digits_after;
using ormek_top::testing::mode_of;
using ormek_top::testing::screen_text;
using ormek_top::testing::shows;
using ormek_top::testing::type_line;
using test::poll_until;

// The dashboard's pane for this devnet and home, with `extra` added to its environment.
TmuxProgram dashboard(const fs::path& dir, const fs::path& home, uint16_t api0,
                      const std::map<std::string, std::string>& extra) {
  TmuxProgram p;
  p.dir = dir;
  p.env = {{"HOME", home.string()},
           {"ORMEK_TOP_NODE", "0"},
           {"ORMEK_TOP_NO_AUTOUPDATE", "1"},
           {"ORMEK_NODE_URL", fmt::format("http://127.0.0.1:{}", api0)},
           // A mining address of its own, so the dashboard does not make a wallet at start.
           {"ORMEK_MINE_WALLET", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
           {"ORMEK_AI_AUTOSETUP", "0"}};
  for (const auto& [k, v] : extra) p.env[k] = v;
  p.argv = {ORMEK_TOP_EXE, "--tui", "--no-sync", "--api", fmt::format("http://127.0.0.1:{}/api/v1/status", api0),
            "--feed", "http://127.0.0.1:9/feed.json"};
  p.cols = 160;
  p.rows = 50;
  return p;
}

void quit(Tmux& t) {
  ASSERT_TRUE(t.keys("Escape"));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(t.keys("q"));
  poll_until(60s, [&] { return t.rc().has_value(); });
}

// microsocks on 127.0.0.1, its connection log in `log`; stopped with the test.
class SocksProxy {
 public:
  SocksProxy(const fs::path& log, std::mt19937& rng) {
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const uint16_t port = test::free_base(1, rng);
      if (port == 0) continue;
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0) return;
      vesk_platform::SpawnOptions o;
      o.output_fd = fd;
      auto pid = vesk_platform::spawn_program({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, o);
      ::close(fd);
      if (!pid.ok()) return;
      const bool up = poll_until(10s, [&] {
        const int c = test::connect_loopback(port, 1);
        if (c >= 0) ::close(c);
        return c >= 0;
      });
      if (up) {
        pid_ = *pid;
        port_ = port;
      } else {
        ::kill(*pid, SIGTERM);
        vesk_platform::wait_program(*pid);
      }
    }
  }
  ~SocksProxy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    vesk_platform::wait_program(pid_);
  }
  SocksProxy(const SocksProxy&) = delete;
  SocksProxy& operator=(const SocksProxy&) = delete;
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The requests the stand-in recorded for `path`, in order.
std::vector<std::string> bodies_of(const std::string& record, const std::string& path) {
  std::vector<std::string> out;
  for (std::string& line : lines_of(record))
    if (line.find("\"path\":\"" + path + "\"") != std::string::npos) out.push_back(std::move(line));
  return out;
}

// The kinds a ledger line lists as hidden, sorted.
std::vector<std::string> ledger_kinds(const std::string& line) {
  std::vector<std::string> kinds;
  const size_t from = line.find("\"redacted\":[");
  if (from == std::string::npos) return {"(no redacted list)"};
  const size_t to = line.find(']', from);
  std::string list = line.substr(from + 12, to - from - 12);
  for (size_t q = list.find('"'); q != std::string::npos; q = list.find('"', q)) {
    const size_t e = list.find('"', q + 1);
    kinds.push_back(list.substr(q + 1, e - q - 1));
    q = e + 1;
  }
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

TEST(AiToolsDevnet, ANewUserAsksTheHeightAndMakesAWallet) {
  if (!ormek_top::testing::has_tmux()) GTEST_SKIP() << "tmux not installed";
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed ^ 0x9e3779b9u);
  ormek_top::testing::OneNode node("ormek-top-devnet-ai-tools", seed);
  ASSERT_TRUE(node.ok()) << node.error();
  const fs::path dir = node.dir();
  const uint16_t api0 = node.api();
  auto height_now = [&] { return node.height(); };

  // The model: one tool step, then the answer from the tool's result; then the wallet
  // action twice (the second answer slow, so a line can be typed while it runs); then a
  // plain answer for what comes after.
  const std::string create = R"({"function":{"name":"ormek_create_wallet","arguments":{}}})";
  ormek_top::testing::ModelSrvChild srv(dir, R"({"models": [{"name": "qwen3:8b", "modified_at": "2026-01-01T00:00:00Z",
      "size": 5200000000, "capabilities": ["completion", "tools"]}],
    "routes": {"POST /api/chat": [
      {"tokens": [], "tool_calls": [{"function":{"name":"ormek_network_status","arguments":{}}}]},
      {"tokens": ["Your devnet ", "is at height {tool.height}", " right now."]},
      {"tokens": [], "tool_calls": [)" + create + R"(]},
      {"tokens": [], "tool_calls": [)" + create + R"(], "head_delay_ms": 6000},
      {"tokens": ["Answer the question above with yes or no."]}]}})");
  ASSERT_FALSE(srv.port().empty());
  const std::string port = srv.port();

  const fs::path home = dir / "home";
  fs::create_directories(home);
  const TmuxProgram p = dashboard(dir / "pane", home, api0, {{"ORMEK_OLLAMA", "http://127.0.0.1:" + port}});
  const fs::path seed_file = home / ".vesk" / "ormek-wallet-seed";
  {
    Tmux t(p);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(shows(t, "Tab cycles")) << t.screen();
    ASSERT_TRUE(t.keys("5"));
    ASSERT_TRUE(shows(t, "local model: qwen3:8b")) << t.screen();
    // On this machine the model may use every tool.
    EXPECT_TRUE(shows(t, "it can call 11 ORMEK tools (5 network · 2 wallet · 1 payment · 3 actions you confirm)", 30s))
        << t.screen();

    const uint64_t before = height_now();
    ASSERT_TRUE(type_line(t, "How high is my devnet?"));
    ASSERT_TRUE(shows(t, " right now.")) << t.screen();
    const uint64_t after = height_now();
    const std::string s = screen_text(t);
    // The arrow may be drawn as ">" on a terminal without it.
    const size_t note = s.find("🔧 network ");
    ASSERT_NE(note, std::string::npos) << t.screen();
    const std::string tool = digits_after(s.substr(note), "height ");
    const std::string said = digits_after(s, "is at height ");
    ASSERT_FALSE(tool.empty()) << t.screen();
    EXPECT_EQ(tool, said) << "the answer quotes the tool's height\n" << t.screen();
    const uint64_t n = std::stoull(tool);
    EXPECT_GE(n, before);
    EXPECT_LE(n, after);

    // "no" cancels.
    ASSERT_TRUE(type_line(t, "make me a wallet"));
    ASSERT_TRUE(shows(t, "I'd like to create a NEW ORMEK wallet on this node. Type yes to allow")) << t.screen();
    ASSERT_TRUE(type_line(t, "no"));
    ASSERT_TRUE(shows(t, "Cancelled — I did not create a NEW ORMEK wallet on this node.")) << t.screen();
    EXPECT_FALSE(fs::exists(seed_file));

    // A yes typed while the answer still runs is a question of its own.
    ASSERT_TRUE(type_line(t, "make me a wallet"));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(type_line(t, "yes"));
    ASSERT_TRUE(shows(t, "Answer the question above with yes or no.")) << t.screen();
    EXPECT_FALSE(fs::exists(seed_file)) << "a queued yes confirmed the wallet";

    // A yes now creates it.
    ASSERT_TRUE(type_line(t, "yes"));
    // The check mark may be drawn as "v" on a terminal without it.
    ASSERT_TRUE(shows(t, " New wallet created:")) << t.screen();
    ASSERT_TRUE(fs::exists(seed_file));
    EXPECT_EQ(mode_of(seed_file), 0600u);
    std::string seed_hex = test::slurp(seed_file);
    while (!seed_hex.empty() && std::isspace(static_cast<unsigned char>(seed_hex.back()))) seed_hex.pop_back();
    ASSERT_EQ(seed_hex.size(), 64u);
    const std::string environ_text = test::slurp(fmt::format("/proc/{}/environ", t.pid()));
    EXPECT_FALSE(environ_text.empty());
    EXPECT_EQ(environ_text.find(seed_hex), std::string::npos);
    EXPECT_EQ(t.screen().find(seed_hex), std::string::npos);

    quit(t);
  }
  const std::string record = test::slurp(dir / "record.jsonl");
  EXPECT_NE(record.find("\"/api/chat\""), std::string::npos);
  EXPECT_EQ(record.find(test::slurp(seed_file).substr(0, 64)), std::string::npos) << "the seed reached the model";
  EXPECT_FALSE(fs::exists(home / ".ormek-top" / "veil-egress.jsonl")) << "an on-device model's request was ledgered";

  // ---- Off this machine: "127.1" is not a name the dashboard takes for this computer.
  SocksProxy proxy(dir / "socks.log", rng);
  ASSERT_NE(proxy.port(), 0) << "microsocks did not start (scripts/setup installs it)";
  const fs::path remote_dir = dir / "remote";
  ormek_top::testing::ModelSrvChild remote(remote_dir, R"({"models": [{"name": "qwen3:8b", "modified_at": "2026-01-01T00:00:00Z",
      "size": 5200000000, "capabilities": ["completion", "tools"]}],
    "routes": {"POST /api/chat": [
      {"tokens": ["I will write to ", "[EMAIL_1] about ", "[HEX_1] today."]},
      {"tokens": [], "tool_calls": [{"function":{"name":"ormek_balance","arguments":{}}}]},
      {"tokens": ["I may not read wallet balances from here."]},
      {"tokens": ["this answer should never be asked for"]}]}})");
  ASSERT_FALSE(remote.port().empty());
  const std::map<std::string, std::string> off = {
      {"ORMEK_OLLAMA", "http://127.1:" + remote.port()},
      {"ORMEK_OLLAMA_ALLOW_REMOTE", "1"},
      {"ORMEK_AI_PROXY", fmt::format("socks5h://127.0.0.1:{}", proxy.port())}};
  const fs::path ledger = home / ".ormek-top" / "veil-egress.jsonl";
  const std::string email = "alice.walker@example.org";
  const std::string key = "9f2c4e6a8b0d1f3e5a7c9e1b3d5f7a9c0e2b4d6f8a1c3e5b7d9f0a2c4e6b8d0f";
  {
    Tmux t(dashboard(dir / "pane-off", home, api0, off));
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(shows(t, "Tab cycles")) << t.screen();
    ASSERT_TRUE(t.keys("5"));
    ASSERT_TRUE(shows(t, "local model: qwen3:8b")) << t.screen();
    // Off this machine only the network tools are offered.
    EXPECT_TRUE(shows(t, "it can call 5 ORMEK tools (5 network)", 30s)) << t.screen();

    ASSERT_TRUE(type_line(t, "Please tell " + email + " that the public key " + key + " is mine."));
    ASSERT_TRUE(shows(t, " today.")) << t.screen();
    EXPECT_NE(screen_text(t).find("I will write to " + email + " about " + key + " today."), std::string::npos)
        << "the answer is shown restored\n" << t.screen();

    ASSERT_TRUE(type_line(t, "What is my balance?"));
    ASSERT_TRUE(shows(t, "from here.")) << t.screen();
    EXPECT_NE(screen_text(t).find("ormek_balance refused — not permitted: the 'wallet' scope is not granted to a model "
                                  "off this device"),
              std::string::npos)
        << t.screen();

    ASSERT_TRUE(type_line(t, "privacy"));
    ASSERT_TRUE(shows(t, "request(s) left this machine")) << t.screen();
    const std::string report = screen_text(t);
    const size_t chats = bodies_of(remote.record(), "/api/chat").size();
    EXPECT_NE(report.find(fmt::format("{} request(s) left this machine for an off-device model", chats)),
              std::string::npos)
        << t.screen();
    // Two turns hid the e-mail and the key; the refused tool's step replaced nothing new.
    EXPECT_NE(report.find("EMAIL in 2, HEX in 2"), std::string::npos) << t.screen();
    EXPECT_NE(report.find(fmt::format("socks5h://127.0.0.1:{}", proxy.port())), std::string::npos) << t.screen();
    EXPECT_NE(report.find("permissions of the off-device model: network "), std::string::npos) << t.screen();
    quit(t);
  }
  const std::vector<std::string> chats = bodies_of(remote.record(), "/api/chat");
  ASSERT_EQ(chats.size(), 3u) << remote.record();
  for (const std::string& body : chats) {
    EXPECT_NE(body.find("[EMAIL_1]"), std::string::npos) << body;
    EXPECT_NE(body.find("[HEX_1]"), std::string::npos) << body;
    EXPECT_EQ(body.find(email), std::string::npos) << "the e-mail left in clear";
    EXPECT_EQ(body.find(key), std::string::npos) << "the key left in clear";
    EXPECT_EQ(body.find("ormek_balance\\\",\\\"parameters"), std::string::npos) << "a wallet tool was offered";
  }
  EXPECT_EQ(remote.record().find(email), std::string::npos);
  EXPECT_EQ(remote.record().find(key), std::string::npos);
  // The chat requests went through the proxy.
  EXPECT_NE(test::slurp(dir / "socks.log").find("connected to 127.0.0.1:" + remote.port()), std::string::npos)
      << test::slurp(dir / "socks.log");
  // One ledger line per request, each listing what was replaced for it: a turn's first
  // request masks the whole conversation, a later step only what its tool results added.
  const std::vector<std::string> entries = lines_of(test::slurp(ledger));
  ASSERT_EQ(entries.size(), chats.size()) << test::slurp(ledger);
  const std::vector<std::string> both{"EMAIL", "HEX"}, none{};
  const std::vector<std::string> kinds[] = {both, both, none};
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(ledger_kinds(entries[i]), kinds[i]) << entries[i];
  EXPECT_EQ(mode_of(ledger), 0600u);

  // The wallet's twelve words, each way a person might paste them, in a fresh conversation.
  std::string phrase = test::slurp(home / ".vesk" / "ormek-wallet-phrase");
  std::vector<std::string> words;
  {
    std::istringstream in(phrase);
    for (std::string w; in >> w;) words.push_back(w);
  }
  ASSERT_EQ(words.size(), 12u);
  std::string plain, numbered, array = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    plain += (i ? " " : "") + words[i];
    numbered += fmt::format("{}{}. {}", i ? "\n" : "", i + 1, words[i]);
    array += fmt::format("{}\"{}\"", i ? ", " : "", words[i]);
  }
  array += "]";
  const std::pair<const char*, std::string> pastes[] = {
      {"plain", "my words are " + plain}, {"numbered", numbered}, {"JSON array", array}};
  int run = 0;
  for (const auto& [how, text] : pastes) {
    SCOPED_TRACE(how);
    Tmux t(dashboard(dir / fmt::format("pane-phrase-{}", run++), home, api0, off));
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(shows(t, "Tab cycles")) << t.screen();
    ASSERT_TRUE(t.keys("5"));
    ASSERT_TRUE(shows(t, "local model: qwen3:8b")) << t.screen();
    ASSERT_TRUE(t.paste(text));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(t.keys("Enter"));
    ASSERT_TRUE(shows(t, "Veil stopped this message: it contains a recovery phrase")) << t.screen();
    quit(t);
  }
  EXPECT_EQ(bodies_of(remote.record(), "/api/chat").size(), 3u) << "a pasted phrase was sent";
  EXPECT_EQ(lines_of(test::slurp(ledger)).size(), 3u) << "a stopped message was ledgered";
  EXPECT_EQ(remote.record().find(words[0] + " " + words[1] + " " + words[2]), std::string::npos);
  for (int code : node.stop()) EXPECT_EQ(code, 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ormek_devnet
