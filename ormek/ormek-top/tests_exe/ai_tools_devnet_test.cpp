// Real processes: a new user asks the dashboard's assistant (tab 5, in tmux) about a one-node
// devnet. The model stand-in calls the network tool, and the answer quotes the height the
// tool read from node 0. Then "make me a wallet": the model asks for the wallet action, the
// tab asks for a yes; "no" cancels; a "yes" typed while the next answer is still running is
// a question, not the confirmation; a yes afterwards creates the wallet, whose seed file is
// the user's alone and appears neither in the dashboard's environment nor in any request.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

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

TEST(AiToolsDevnet, ANewUserAsksTheHeightAndMakesAWallet) {
  if (!ormek_top::testing::has_tmux()) GTEST_SKIP() << "tmux not installed";
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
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
  TmuxProgram p;
  p.dir = dir / "pane";
  p.env = {{"HOME", home.string()},
           {"ORMEK_TOP_NODE", "0"},
           {"ORMEK_TOP_NO_AUTOUPDATE", "1"},
           {"ORMEK_NODE_URL", fmt::format("http://127.0.0.1:{}", api0)},
           // A mining address of its own, so the dashboard does not make a wallet at start.
           {"ORMEK_MINE_WALLET", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
           {"ORMEK_OLLAMA", "http://127.0.0.1:" + port},
           {"ORMEK_AI_AUTOSETUP", "0"}};
  p.argv = {ORMEK_TOP_EXE, "--tui", "--no-sync", "--api", fmt::format("http://127.0.0.1:{}/api/v1/status", api0),
            "--feed", "http://127.0.0.1:9/feed.json"};
  p.cols = 160;
  p.rows = 50;
  const fs::path seed_file = home / ".vesk" / "ormek-wallet-seed";
  {
    Tmux t(p);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(shows(t, "Tab cycles")) << t.screen();
    ASSERT_TRUE(t.keys("5"));
    ASSERT_TRUE(shows(t, "local model: qwen3:8b")) << t.screen();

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

    ASSERT_TRUE(t.keys("Escape"));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(t.keys("q"));
    poll_until(60s, [&] { return t.rc().has_value(); });
  }
  const std::string record = test::slurp(dir / "record.jsonl");
  EXPECT_NE(record.find("\"/api/chat\""), std::string::npos);
  EXPECT_EQ(record.find(test::slurp(seed_file).substr(0, 64)), std::string::npos) << "the seed reached the model";
  for (int code : node.stop()) EXPECT_EQ(code, 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ormek_devnet
