// A new user in a real terminal (tmux): the first-run wallet question, answered "3" (only
// mining here) twice, the second time with an address the stand-in node knows; then in the
// dashboard [P] back to this computer's own wallet, [P] again with the address pasted and
// confirmed, [E] a miner name, and [Q].
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "stand_in.hpp"
#include "tmux_pane.hpp"

namespace {

namespace fs = std::filesystem;
using ormek_top::testing::Scripted;
using ormek_top::testing::Seen;
using ormek_top::testing::StandIn;
using ormek_top::testing::Tmux;
using ormek_top::testing::TmuxProgram;
using namespace std::chrono_literals;

const std::string kPub2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// Polls the screen, whose lines tmux gives without trailing blanks (a loaded machine with sanitizers is slow: generous limits).
bool shows(Tmux& t, const std::string& text, size_t times = 1, std::chrono::seconds limit = 90s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (count(t.screen(), text) >= times) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(PayoutDialogInTmux, FirstRunThenPayoutAndMinerNameDialogs) {
  if (!ormek_top::testing::has_tmux()) GTEST_SKIP() << "tmux not installed";
  // The money node: every wallet is known with nothing on it and not registered, except
  // the address, which holds coins. It also answers the status, so the dashboard is online
  // and its notice line shows.
  StandIn node([](const Seen& seen) {
    if (seen.target == "/api/v1/status") return Scripted{200, "application/json", "{\"network\":\"ormek-g3\",\"height\":5}"};
    if (seen.target.rfind("/v1/balance?wallet=", 0) == 0) {
      const bool ours = seen.target.find(kPub2) != std::string::npos;
      return Scripted{200, "application/json",
                      std::string("{\"ok\":true,\"data\":{\"balance\":\"") + (ours ? "12340000000000" : "0") + "\"}}"};
    }
    if (seen.target.rfind("/v1/shielded/address?wallet=", 0) == 0)
      return Scripted{200, "application/json", "{\"ok\":false,\"error\":\"wallet not registered\"}"};
    return Scripted{404, "text/plain", "not found"};
  });
  const fs::path dir = fs::temp_directory_path() / ("ormek-top-payout-tmux-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  TmuxProgram p;
  p.dir = dir / "pane";
  p.env = {{"HOME", (dir / "home").string()},
           {"ORMEK_TOP_NODE", "0"},
           {"ORMEK_TOP_NO_AUTOUPDATE", "1"},
           {"ORMEK_MINE_NODE", "http://127.0.0.1:" + std::to_string(node.port())}};
  const std::string base = "http://127.0.0.1:" + std::to_string(node.port());
  p.argv = {ORMEK_TOP_EXE, "--tui", "--no-sync", "--api", base + "/api/v1/status", "--feed", base + "/feed.json"};
  p.cols = 120;
  p.rows = 40;
  Tmux t(p);
  ASSERT_TRUE(t.started());

  // First question: "3" and no address; asked once more, since nothing was set up.
  ASSERT_TRUE(shows(t, "Choose 1, 2 or 3 [2]:")) << t.screen();
  EXPECT_TRUE(shows(t, "[3] I only mine here")) << t.screen();
  ASSERT_TRUE(t.keys("3 Enter"));
  ASSERT_TRUE(shows(t, "Paste the address (phone app or ormek.network > Receive):")) << t.screen();
  ASSERT_TRUE(t.keys("Enter"));
  ASSERT_TRUE(shows(t, "No payout address set. You can set it any time: press P in the dashboard.")) << t.screen();
  ASSERT_TRUE(shows(t, "Press Enter to open the dashboard")) << t.screen();
  ASSERT_TRUE(t.keys("Enter"));
  ASSERT_TRUE(shows(t, "Choose 1, 2 or 3 [2]:", 2)) << t.screen();
  ASSERT_TRUE(t.keys("3 Enter"));
  ASSERT_TRUE(shows(t, "Paste the address", 2)) << t.screen();
  ASSERT_TRUE(t.keys("-l " + kPub2));
  ASSERT_TRUE(t.keys("Enter"));
  ASSERT_TRUE(shows(t, "this wallet is on the chain: public balance 1234.0000 ORMEK")) << t.screen();
  ASSERT_TRUE(shows(t, "You can change it any time: press P in the dashboard.")) << t.screen();
  EXPECT_EQ(slurp(dir / "home" / ".vesk" / "ormek-mine-payout"), kPub2 + "\n");
  ASSERT_TRUE(t.keys("Enter"));
  ASSERT_TRUE(shows(t, "Tab cycles")) << t.screen();

  // [P], "own": back to this computer's own wallet.
  ASSERT_TRUE(t.keys("p"));
  ASSERT_TRUE(shows(t, "WHERE YOUR MINED COINS GO", 1, 20s)) << t.screen();
  EXPECT_TRUE(shows(t, "Now: the address you chose")) << t.screen();
  ASSERT_TRUE(t.keys("-l own"));
  ASSERT_TRUE(t.keys("Enter"));
  ASSERT_TRUE(shows(t, "(this computer's own wallet). Press M to start mining.")) << t.screen();
  EXPECT_FALSE(fs::exists(dir / "home" / ".vesk" / "ormek-mine-payout"));

  // [P], the address pasted in one burst, checked, confirmed.
  ASSERT_TRUE(t.keys("p"));
  ASSERT_TRUE(shows(t, "Now: this computer's own wallet", 1, 20s)) << t.screen();
  ASSERT_TRUE(t.keys("-l " + kPub2));
  ASSERT_TRUE(shows(t, kPub2.substr(40))) << t.screen();  // the box shows the end of what it holds
  ASSERT_TRUE(t.keys("Enter"));
  ASSERT_TRUE(shows(t, "This wallet is on the chain: public balance 1234.0000 ORMEK.")) << t.screen();
  std::this_thread::sleep_for(500ms);  // past the guard against an early "y"
  ASSERT_TRUE(t.keys("y"));
  ASSERT_TRUE(shows(t, "f4660c (the address you chose). Press M to start mining.")) << t.screen();
  EXPECT_EQ(slurp(dir / "home" / ".vesk" / "ormek-mine-payout"), kPub2 + "\n");

  // [E]: a miner name.
  ASSERT_TRUE(t.keys("e"));
  ASSERT_TRUE(shows(t, "NAME THIS MINER", 1, 20s)) << t.screen();
  ASSERT_TRUE(t.keys("-l 'my rig'"));
  ASSERT_TRUE(shows(t, "will be saved as my-rig")) << t.screen();
  ASSERT_TRUE(t.keys("Enter"));
  ASSERT_TRUE(shows(t, "this miner is now called my-rig")) << t.screen();
  EXPECT_EQ(slurp(dir / "home" / ".vesk" / "ormek-mine-rig-name"), "my-rig\n");

  ASSERT_TRUE(t.keys("q"));
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!t.rc() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(t.rc(), 0) << t.screen();
  fs::remove_all(dir);
}

}  // namespace
