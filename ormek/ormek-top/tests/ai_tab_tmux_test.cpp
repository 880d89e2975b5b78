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

#include "tmux_pane.hpp"
#include "vesk_platform/spawn.hpp"

namespace {

namespace fs = std::filesystem;
using ormek_top::testing::Tmux;
using ormek_top::testing::TmuxProgram;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Polls the screen (generous limits: a loaded machine with sanitizers is slow).
bool shows(Tmux& t, const std::string& text, std::chrono::seconds limit = 90s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (t.screen().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(AiTabInTmux, QuestionStreamsLive) {
  if (!ormek_top::testing::has_tmux()) GTEST_SKIP() << "tmux not installed";
  const fs::path dir = fs::temp_directory_path() / ("ormek-top-ai-tmux-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  // Each piece of the answer comes seconds after the one before, so the screen can be seen
  // holding a part of it.
  std::ofstream(dir / "script.json") << R"({"models": [{"name": "qwen3:8b", "modified_at": "2026-01-01T00:00:00Z",
      "size": 5200000000, "capabilities": ["completion"]}],
    "routes": {"POST /api/chat": [{"tokens": ["Blocks come ", "about every ", "two seconds."], "delay_ms": 4000}]}})";
  vesk_platform::SpawnOptions quiet;
  quiet.null_stdio = true;
  auto pid = vesk_platform::spawn_program({ORMEK_TOP_MODELSRV_EXE, "--script", (dir / "script.json").string(), "--record",
                                           (dir / "record.jsonl").string(), "--port", "0", "--port-file",
                                           (dir / "port").string(), "--store", (dir / "store").string()},
                                          quiet);
  ASSERT_TRUE(pid.ok()) << pid.error();
  // The stand-in goes with the test, also when an assertion ends it early.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      vesk_platform::wait_program(pid);
    }
  } stop{*pid};
  std::string port;
  for (int i = 0; i < 600 && (port.empty() || port.back() != '\n'); ++i) {
    std::this_thread::sleep_for(50ms);
    port = slurp(dir / "port");
  }
  ASSERT_FALSE(port.empty());
  port.pop_back();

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
  p.cols = 120;
  p.rows = 40;
  {
    Tmux t(p);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(shows(t, "Tab cycles")) << t.screen();
    ASSERT_TRUE(t.keys("5"));
    ASSERT_TRUE(shows(t, "local model: qwen3:8b")) << t.screen();
    // Short enough that the terminal's reader never takes it for a paste (which this tab drops).
    ASSERT_TRUE(t.keys("-l 'blocks?'"));
    ASSERT_TRUE(t.keys("Enter"));
    // A part of the answer on the screen while the rest is still on its way.
    ASSERT_TRUE(shows(t, "Blocks come")) << t.screen();
    EXPECT_EQ(t.screen().find("two seconds."), std::string::npos) << t.screen();
    ASSERT_TRUE(shows(t, "Blocks come about every two seconds.")) << t.screen();
    EXPECT_TRUE(shows(t, " tok · ")) << t.screen();
    // Esc back to the Node tab, seen there before [Q] (an Esc with a letter close behind
    // reads as Alt and that letter).
    ASSERT_TRUE(t.keys("Escape"));
    const auto back = std::chrono::steady_clock::now() + 60s;
    while (ormek_top::testing::active_tab(t.styled()) != 1 && std::chrono::steady_clock::now() < back)
      std::this_thread::sleep_for(100ms);
    ASSERT_EQ(ormek_top::testing::active_tab(t.styled()), 1) << t.screen();
    ASSERT_TRUE(t.keys("q"));
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!t.rc() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(t.rc(), 0) << t.screen();
  }
  const std::string record = slurp(dir / "record.jsonl");
  EXPECT_NE(record.find("\"/api/chat\""), std::string::npos) << record;
  fs::remove_all(dir);
}

}  // namespace
