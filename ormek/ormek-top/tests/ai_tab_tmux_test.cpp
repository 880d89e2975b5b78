// The real dashboard in a real terminal (tmux) against the model-server stand-in: tab 5
// finds the installed model, a typed question goes out as one streamed chat, and its
// answer appears piece by piece while the stand-in is still sending it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "modelsrv_child.hpp"
#include "tmux_pane.hpp"

namespace {

namespace fs = std::filesystem;
using ormek_top::testing::ModelSrvChild;
using ormek_top::testing::Tmux;
using ormek_top::testing::TmuxProgram;
using namespace std::chrono_literals;

// Polls the screen (generous limits: a loaded machine with sanitizers is slow).
bool shows(Tmux& t, const std::string& text, std::chrono::seconds limit = 90s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (t.screen().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The dashboard on the stand-in at `port`, no setup of its own.
TmuxProgram dashboard(const fs::path& dir, const std::string& port, unsigned cols, unsigned rows) {
  TmuxProgram p;
  p.dir = dir / "pane";
  p.env = {{"HOME", (dir / "home").string()},
           {"ORMEK_TOP_NODE", "0"},
           {"ORMEK_TOP_NO_AUTOUPDATE", "1"},
           {"ORMEK_MINE_WALLET", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
           {"ORMEK_OLLAMA", "http://127.0.0.1:" + port},
           {"ORMEK_AI_AUTOSETUP", "0"}};
  p.argv = {ORMEK_TOP_EXE, "--tui", "--no-sync", "--api", "http://127.0.0.1:9/api/v1/status", "--feed",
            "http://127.0.0.1:9/feed.json"};
  p.cols = cols;
  p.rows = rows;
  return p;
}

fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("ormek-top-ai-tmux-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  return dir;
}

// One installed model that can answer.
constexpr const char* kInstalled = R"("models": [{"name": "qwen3:8b", "modified_at": "2026-01-01T00:00:00Z",
      "size": 5200000000, "capabilities": ["completion"]}])";

// Esc back to the Node tab, seen there before [Q] (an Esc with a letter close behind reads
// as Alt and that letter); true when the dashboard then ends with status 0.
bool back_and_quit(Tmux& t) {
  if (!t.keys("Escape")) return false;
  const auto back = std::chrono::steady_clock::now() + 60s;
  while (ormek_top::testing::active_tab(t.styled()) != 1 && std::chrono::steady_clock::now() < back)
    std::this_thread::sleep_for(100ms);
  if (ormek_top::testing::active_tab(t.styled()) != 1 || !t.keys("q")) return false;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!t.rc() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  return t.rc() == 0;
}

TEST(AiTabInTmux, QuestionStreamsLive) {
  if (!ormek_top::testing::has_tmux()) GTEST_SKIP() << "tmux not installed";
  const fs::path dir = fresh_dir("live");
  // Each piece of the answer comes seconds after the one before, so the screen can be seen
  // holding a part of it.
  ModelSrvChild srv(dir / "srv", std::string("{") + kInstalled + R"(,
    "routes": {"POST /api/chat": [{"tokens": ["Blocks come ", "about every ", "two seconds."], "delay_ms": 4000}]}})");
  ASSERT_FALSE(srv.port().empty());
  {
    Tmux t(dashboard(dir, srv.port(), 120, 40));
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(shows(t, "Tab cycles")) << t.screen();
    ASSERT_TRUE(t.keys("5"));
    ASSERT_TRUE(shows(t, "local model: qwen3:8b")) << t.screen();
    // Short enough that the terminal's reader takes it as keys, not as a paste.
    ASSERT_TRUE(t.keys("-l 'blocks?'"));
    ASSERT_TRUE(t.keys("Enter"));
    // A part of the answer on the screen while the rest is still on its way.
    ASSERT_TRUE(shows(t, "Blocks come")) << t.screen();
    EXPECT_EQ(t.screen().find("two seconds."), std::string::npos) << t.screen();
    ASSERT_TRUE(shows(t, "Blocks come about every two seconds.")) << t.screen();
    EXPECT_TRUE(shows(t, " tok · ")) << t.screen();
    EXPECT_TRUE(back_and_quit(t)) << t.screen();
  }
  const std::string record = srv.record();
  EXPECT_NE(record.find("\"/api/chat\""), std::string::npos) << record;
  fs::remove_all(dir);
}

// A question longer than the key reader's burst comes as one paste event: sent with
// send-keys as literal text, and pasted from a buffer, both reach the model as typed.
TEST(AiTabInTmux, PastedQuestionIsAsked) {
  if (!ormek_top::testing::has_tmux()) GTEST_SKIP() << "tmux not installed";
  const fs::path dir = fresh_dir("paste");
  ModelSrvChild srv(dir / "srv", std::string("{") + kInstalled + R"(,
    "routes": {"POST /api/chat": [{"tokens": ["First answer."]}, {"tokens": ["Second answer."]}]}})");
  ASSERT_FALSE(srv.port().empty());
  const std::string typed = "how long does a block take on this devnet, and who mines them?";
  const std::string pasted = "what does the payout address do when the wallet is offline?";
  {
    Tmux t(dashboard(dir, srv.port(), 120, 40));
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(shows(t, "Tab cycles")) << t.screen();
    ASSERT_TRUE(t.keys("5"));
    ASSERT_TRUE(shows(t, "local model: qwen3:8b")) << t.screen();
    ASSERT_TRUE(t.keys("-l " + ormek_top::testing::sh_quote(typed)));
    ASSERT_TRUE(shows(t, "who mines them?")) << t.screen();
    ASSERT_TRUE(t.keys("Enter"));
    ASSERT_TRUE(shows(t, "First answer.")) << t.screen();
    ASSERT_TRUE(shows(t, " tok · ")) << t.screen();
    ASSERT_TRUE(t.paste(pasted));
    ASSERT_TRUE(shows(t, "wallet is offline?")) << t.screen();
    ASSERT_TRUE(t.keys("Enter"));
    ASSERT_TRUE(shows(t, "Second answer.")) << t.screen();
    EXPECT_TRUE(back_and_quit(t)) << t.screen();
  }
  const std::string record = srv.record();
  EXPECT_NE(record.find(typed), std::string::npos) << record;
  EXPECT_NE(record.find(pasted), std::string::npos) << record;
  fs::remove_all(dir);
}

}  // namespace
