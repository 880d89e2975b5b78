// The desktop page's AI console in headless Chromium (web/tests/browser/ai_console.mjs)
// against this process's web surface on a free port, whose chats run on the model-server
// stand-in: the answer streams in as start, token and done lines, a model answer holding
// markup shows as text, another origin is refused, and the conversation reaches the AI
// tab's mirror as "🌐 " lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "modelsrv_child.hpp"
#include "ormek_top_assistant/bridge.hpp"
#include "ormek_top_serve/local_api.hpp"
#include "ormek_top_serve/serve.hpp"
#include "vesk_platform/spawn.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AiWebConsole, AsksStreamsAndMirrors) {
  const fs::path dir = fs::temp_directory_path() / ("ormek-ai-web-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  ormek_top::testing::ModelSrvChild srv(dir, R"({"models": [{"name": "qwen3:8b", "modified_at": "2026-01-01T00:00:00Z",
      "size": 5200000000, "capabilities": ["completion", "tools"]}],
    "routes": {"POST /api/chat": [{"tokens": ["Node 0 is at ", "height 42. ",
      "<img src=x onerror=\"window.__ran=1\"><b>bold</b>"], "delay_ms": 300}]}})");
  ASSERT_FALSE(srv.port().empty());
  const std::string port = srv.port();

  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("ORMEK_TOP_HOME", (dir / "home" / ".ormek-top").c_str(), 1);
  ::setenv("ORMEK_OLLAMA", ("http://127.0.0.1:" + port).c_str(), 1);
  ::setenv("ORMEK_AI_MODEL", "qwen3:8b", 1);
  ::setenv("ORMEK_AI_AUTOSETUP", "0", 1);
  auto started = ormek_top::serve::start_with_api((dir / "ui").string(), 0, ormek_top::local_api::make_local_api(nullptr));
  ASSERT_TRUE(started.ok()) << started.error();

  vesk_platform::SpawnOptions walk_env;
  walk_env.environment = std::vector<std::string>{
      "PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(),
      "ORMEK_SURFACE=http://127.0.0.1:" + std::to_string(started->port),
      "ORMEK_SIGNER_TOKEN=" + ormek_top::serve::signer_token(), std::string("ORMEK_PLAYWRIGHT=") + ORMEK_PLAYWRIGHT,
      std::string("ORMEK_CHROMIUM=") + ORMEK_CHROMIUM, "ORMEK_AI_MODE=assistant: local",
      R"(ORMEK_AI_ASKS=[{"message": "How high is my devnet?", "log": [["me", "> How high is my devnet?"],
        ["start", "· qwen3:8b"], ["reply", "Node 0 is at height 42. <img src=x onerror=\"window.__ran=1\"><b>bold</b>"],
        ["done", {"re": "^✓ \\d+ tokens · \\d+ ms$"}]]}])"};
  walk_env.new_session = false;
  auto walk = vesk_platform::spawn_program({ORMEK_NODE_JS, ORMEK_AI_CONSOLE_WALK}, walk_env);
  ASSERT_TRUE(walk.ok()) << walk.error();
  EXPECT_EQ(vesk_platform::wait_program(*walk), 0);
  started->stop->raise();

  // The web turn ran on the local model with the web console's note in its system text.
  EXPECT_NE(slurp(dir / "record.jsonl").find("ORMEK OS web console"), std::string::npos);
  std::vector<std::pair<std::string, std::string>> lines;
  ormek_top::ai_bridge::WebReplyMarker marker;
  ormek_top::ai_bridge::apply_mirrored(lines, marker, ormek_top::ai_bridge::take_mirrored());
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                       {"user", "🌐 How high is my devnet?"},
                       {"assistant", "🌐 Node 0 is at height 42. <img src=x onerror=\"window.__ran=1\"><b>bold</b>"}}));
  fs::remove_all(dir);
}

}  // namespace
