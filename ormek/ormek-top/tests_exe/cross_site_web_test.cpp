// What another site's page can read from the loopback web surface, in headless Chromium
// (web/tests/browser/cross_site.mjs): this process's surface on a free port, its local JSON
// API answering /api/v1/status and its proxy going to a stand-in node. A page of the
// surface's own origin reads the status, a node answer and a file; a page served from a
// second loopback port fetches the same and the browser refuses every answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ormek_top_serve/local_api.hpp"
#include "ormek_top_serve/serve.hpp"
#include "stand_in.hpp"
#include "vesk_platform/spawn.hpp"

namespace {

namespace fs = std::filesystem;
using ormek_top::testing::Scripted;
using ormek_top::testing::Seen;
using ormek_top::testing::StandIn;

// The dashboard's status, as its local JSON API gives it.
class StatusApi : public ormek_top::local_api::LocalApi {
 public:
  std::optional<std::string> handle(std::string_view target) const override {
    if (target == "/api/v1/status") return std::string(R"({"height":42,"wallet":"local-status"})");
    return std::nullopt;
  }
};

TEST(CrossSiteWeb, AnotherOriginReadsNothing) {
  const fs::path dir = fs::temp_directory_path() / ("ormek-cross-site-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "ui");
  std::ofstream(dir / "ui" / "own.html") << "<!doctype html><title>own</title>";
  std::ofstream(dir / "ui" / "peers.json") << R"({"file":"ui-file"})";
  StandIn node([](const Seen& s) -> Scripted {
    if (s.target == "/v1/health") return {200, "application/json", R"({"ok":true,"node":"stand-in"})"};
    return {404, "application/json", R"({"ok":false})"};
  });
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::unsetenv("ORMEK_MINE_SEED");
  ::setenv("ORMEK_NODE_URL", node.base().c_str(), 1);
  ::setenv("ORMEK_UI_PREFER_DISK", "1", 1);
  auto started = ormek_top::serve::start_with_api((dir / "ui").string(), 0, std::make_shared<StatusApi>());
  ASSERT_TRUE(started.ok()) << started.error();

  vesk_platform::SpawnOptions walk_env;
  walk_env.environment = std::vector<std::string>{
      "PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(),
      "ORMEK_SURFACE=http://127.0.0.1:" + std::to_string(started->port),
      std::string("ORMEK_PLAYWRIGHT=") + ORMEK_PLAYWRIGHT, std::string("ORMEK_CHROMIUM=") + ORMEK_CHROMIUM,
      R"(ORMEK_CROSS_PATHS=[{"path": "/api/v1/status", "holds": "local-status"},
        {"path": "/v1/health", "holds": "stand-in"}, {"path": "/peers.json", "holds": "ui-file"}])"};
  walk_env.new_session = false;
  auto walk = vesk_platform::spawn_program({ORMEK_NODE_JS, ORMEK_CROSS_SITE_WALK}, walk_env);
  ASSERT_TRUE(walk.ok()) << walk.error();
  EXPECT_EQ(vesk_platform::wait_program(*walk), 0);
  started->stop->raise();
  ::unsetenv("ORMEK_NODE_URL");
  fs::remove_all(dir);
}

}  // namespace
