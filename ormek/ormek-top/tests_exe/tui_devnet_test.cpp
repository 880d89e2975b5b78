// The dashboard itself (`ormek-top --tui`) against a real devnet, tried as a new user
// would through tmux at 200 x 60: three nodes, the operators' host stand-in over node 0
// (status, feed, monitor file, resolver), no hosted node, the devnet's join.env sourced.
// The header goes live with node 0's height, the tip verifies, the block stream and the
// sync card follow the devnet; the keys act; the stand-in's stall and control characters
// show and clear; q and Ctrl-C end it with status 0 and the terminal put back. A second
// suite runs the dashboard hosting its own node beside the same devnet.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "exe_support.hpp"
#include "operator_child.hpp"
#include "ormek_devnet/devnet.hpp"
#include "tls_host.hpp"
#include "tmux_pane.hpp"
#include "views_net.hpp"

namespace {

using namespace std::chrono_literals;
namespace dt = ormek_devnet::test;
namespace fs = std::filesystem;
using ormek_top::testing::active_tab;
using ormek_top::testing::kFffd;
using ormek_top::testing::number_after;
using ormek_top::testing::ViewsNet;
using ormek_top::testing::Tmux;
using ormek_top::testing::TmuxProgram;

// The pane's terminal settings after the program ended: canonical mode, echo and signals.
void expect_terminal_back(Tmux& tmux) {
  const std::string stty = ormek_top::testing::run_out("stty -a -F " + tmux.tty());
  EXPECT_NE(stty.find("icanon"), std::string::npos) << stty;
  for (const char* off : {"-icanon", "-echo ", "-isig"}) EXPECT_EQ(stty.find(off), std::string::npos) << off << "\n" << stty;
}

}  // namespace

TEST(TuiDevnet, ANewUserWatchesAndDrivesTheDevnet) {
  if (!ormek_top::testing::has_tmux()) GTEST_SKIP() << "tmux not installed";
  ViewsNet net("ormek-top-tui");
  ASSERT_TRUE(net.ok()) << net.error();
  const auto& op = net.op();

  // The three DNS-over-HTTPS resolvers: one HTTPS host of ours passing the questions to
  // the stand-in's resolver, trusted by the dashboard's test build.
  ormek_top::testing::TlsReleaseHost doh(0, "");
  ASSERT_TRUE(doh.listening());
  doh.answer_with([port = op.port](const std::string& target) { return dt::http(port, "GET", target); });
  ormek_top::testing::TmuxProgram user = net.dashboard("user");
  user.argv[0] = ORMEK_TOP_TEST_EXE;
  user.env["ORMEK_TOP_TEST_CA_FILE"] = doh.ca_file();
  const std::string doh_host = "127.0.0.1:" + doh.base().substr(doh.base().rfind(':') + 1);
  for (const char* name : {"ORMEK_TOP_DOH_CLOUDFLARE", "ORMEK_TOP_DOH_GOOGLE", "ORMEK_TOP_DOH_QUAD9"}) user.env[name] = doh_host;
  Tmux tmux(user);
  ASSERT_TRUE(tmux.started());
  auto has = [&](std::chrono::seconds limit, const std::string& text) {
    return dt::poll_until(limit, [&] { return tmux.screen().find(text) != std::string::npos; });
  };
  auto tab_is = [&](int tab) { return dt::poll_until(5s, [&] { return active_tab(tmux.styled()) == tab; }); };

  // Live on node 0's chain, its tip verified, the blocks streaming.
  ASSERT_TRUE(has(60s, "Tab cycles")) << tmux.screen();
  ASSERT_TRUE(tmux.keys("x"));  // any key ends the welcome card
  ASSERT_TRUE(has(60s, "\u25c6 LIVE")) << tmux.screen();
  ASSERT_TRUE(has(60s, " VERIFIED ")) << tmux.screen();
  {
    const uint64_t before = net.height0();
    const std::string s = tmux.screen();
    const uint64_t after = net.height0();
    const auto shown = number_after(s, "net height ");
    ASSERT_TRUE(shown) << s;
    EXPECT_LE(*shown, after + 2) << s;
    EXPECT_GE(*shown + 40, before) << s;
    EXPECT_NE(s.find("eclipse K="), std::string::npos) << s;

    EXPECT_NE(s.find("BLOCK STREAM"), std::string::npos) << s;
    EXPECT_NE(s.find("\u25c7 SYNC"), std::string::npos) << s;
  }
  EXPECT_TRUE(dt::poll_until(60s, [&] { return tmux.screen().find("\u2588  ") != std::string::npos; })) << tmux.screen();
  // The node and all three resolvers agree with the verified tip (the stand-in's record
  // follows node 0's chain, so a block between the two reads may cost a turn).
  EXPECT_TRUE(has(60s, "eclipse K=4")) << tmux.screen();

  // The tabs: digits, Tab and Shift+Tab (both forward).
  const std::pair<const char*, int> steps[] = {{"2", 2}, {"3", 3}, {"4", 4}, {"5", 5}, {"Escape", 1}, {"6", 6},
                                               {"Tab", 1}, {"BTab", 2}, {"1", 1}};
  for (const auto& [k, tab] : steps) {
    ASSERT_TRUE(tmux.keys(k));
    EXPECT_TRUE(tab_is(tab)) << k << "\n" << tmux.screen();
  }

  // [V], [R], [N]: the footer says what happened.
  ASSERT_TRUE(tmux.keys("v"));
  EXPECT_TRUE(dt::poll_until(10s, [&] {
    const std::string s = tmux.screen();
    return s.find("\u2713 tip ") != std::string::npos && s.find(" verified in ") != std::string::npos;
  })) << tmux.screen();
  ASSERT_TRUE(tmux.keys("r"));
  ASSERT_TRUE(tmux.keys("n"));
  EXPECT_TRUE(has(30s, "\u2693 Fleet check: ")) << tmux.screen();
  EXPECT_TRUE(has(30s, " nodes online")) << tmux.screen();

  // [G] three times on the Mining tab: the warning, the GPU, the CPU.
  ASSERT_TRUE(tmux.keys("3"));
  ASSERT_TRUE(tab_is(3));
  ASSERT_TRUE(tmux.keys("g"));
  EXPECT_TRUE(has(10s, "GPU mining can overheat a laptop")) << tmux.screen();
  ASSERT_TRUE(tmux.keys("g"));
  EXPECT_TRUE(has(10s, "\u2699 engine \u2192 GPU")) << tmux.screen();
  ASSERT_TRUE(tmux.keys("g"));
  EXPECT_TRUE(has(10s, "\u2699 engine \u2192 CPU")) << tmux.screen();

  // [M] starts and stops the engine; [Y] re-syncs the dashboard's own block sync.
  ASSERT_TRUE(tmux.keys("m"));
  EXPECT_TRUE(has(20s, "MINING STARTED")) << tmux.screen();
  ASSERT_TRUE(tmux.keys("m"));
  EXPECT_TRUE(has(20s, "mining stopped")) << tmux.screen();
  ASSERT_TRUE(tmux.keys("1"));

  // A stalled host: offline with the retry countdown; the tabs still switch at once.
  // [R] first: the mining notice is pinned, and a pinned notice keeps the reconnection's.
  ASSERT_TRUE(tmux.keys("r"));
  ASSERT_TRUE(op.fault("stall"));
  EXPECT_TRUE(has(60s, "\u2715 OFFLINE")) << tmux.screen();
  EXPECT_TRUE(has(30s, "retry in ")) << tmux.screen();
  ASSERT_TRUE(tmux.keys("2"));
  EXPECT_TRUE(tab_is(2)) << tmux.screen();
  ASSERT_TRUE(tmux.keys("1"));
  EXPECT_TRUE(tab_is(1)) << tmux.screen();
  ASSERT_TRUE(op.fault("clear"));
  EXPECT_TRUE(has(90s, "\u2713 reconnected after ")) << tmux.screen();
  EXPECT_TRUE(has(30s, "\u25c6 LIVE")) << tmux.screen();

  // ESC and bidi controls in a producer: U+FFFD on screen, the frame intact.
  ASSERT_TRUE(op.fault("esc"));
  EXPECT_TRUE(dt::poll_until(30s, [&] { return tmux.screen().find(kFffd) != std::string::npos; })) << tmux.screen();
  EXPECT_NE(tmux.screen().find("Tab cycles"), std::string::npos) << tmux.screen();
  ASSERT_TRUE(op.fault("clear"));

  // [Y] without a hosted node starts the dashboard's own block sync on the devnet.
  ASSERT_TRUE(tmux.keys("y"));
  EXPECT_TRUE(has(30s, "RESYNC")) << tmux.screen();
  EXPECT_TRUE(dt::poll_until(90s, [&] {
    const auto peers = number_after(tmux.screen(), "mesh ");
    return peers && *peers > 0;
  })) << tmux.screen();

  // q: status 0, the main screen with the start notice, the terminal's settings back.
  ASSERT_TRUE(tmux.keys("q"));
  ASSERT_TRUE(dt::poll_until(30s, [&] { return tmux.rc().has_value(); })) << tmux.screen() << net.sanitizer_reports("user");
  EXPECT_EQ(tmux.rc(), 0) << tmux.with_history();
  // With the history: the block sync's lines printed while it stops may scroll the notice
  // off the screen.
  const std::string after = tmux.with_history();
  EXPECT_NE(after.find("\u25c7 ORMEK v10.8.4 \u2014 starting\u2026 (block store opens in the background; the mesh dials immediately)"),
            std::string::npos)
      << after;
  EXPECT_EQ(after.find("Tab cycles"), std::string::npos) << after;
  expect_terminal_back(tmux);

  // Ctrl-C ends a second run the same way.
  Tmux again(net.dashboard("again"));
  ASSERT_TRUE(again.started());
  ASSERT_TRUE(dt::poll_until(60s, [&] { return again.screen().find("Tab cycles") != std::string::npos; })) << again.screen();
  ASSERT_TRUE(again.keys("C-c"));
  ASSERT_TRUE(dt::poll_until(30s, [&] { return again.rc().has_value(); })) << again.screen() << net.sanitizer_reports("again");
  EXPECT_EQ(again.rc(), 0);
  expect_terminal_back(again);
}

namespace {

// `text` without its SGR sequences.
std::string without_sgr(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      const size_t end = text.find_first_of("ABCDEFGHJKSTfmhl", i + 2);
      if (end == std::string::npos) break;
      i = end;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

// The two plain modes as a new user runs them beside the devnet: `--once` printed into a
// file (the status card of node 0's chain, its tip verified), and `--lite` in a terminal,
// which paints its status line again at the top of a cleared screen every turn.
TEST(TuiDevnet, OnceToAFileAndTheLiteLoop) {
  if (!ormek_top::testing::has_tmux()) GTEST_SKIP() << "tmux not installed";
  ViewsNet net("ormek-top-plain");
  ASSERT_TRUE(net.ok()) << net.error();
  ASSERT_TRUE(dt::poll_until(60s, [&] { return net.height0() > 2; }));

  ormek_top::testing::TmuxProgram once = net.top("once", {"--once"});
  const fs::path out = once.dir.parent_path() / "status.txt";
  once.argv.insert(once.argv.begin(), {"sh", "-c", "exec \"$@\" > " + out.string(), "-"});
  {
    Tmux tmux(once);
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(dt::poll_until(90s, [&] { return tmux.rc().has_value(); })) << tmux.screen() << net.sanitizer_reports("once");
    EXPECT_EQ(tmux.rc(), 0) << tmux.with_history();
  }
  const std::string printed = read_all(out);
  const std::string plain = without_sgr(printed);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << printed;  // colours only, no cursor moves
  EXPECT_NE(plain.find("ORMEK"), std::string::npos) << plain;
  EXPECT_NE(plain.find("STATE ROOTS"), std::string::npos) << plain;
  EXPECT_NE(plain.find("\u2713 VERIFIED"), std::string::npos) << plain;
  const auto shown = number_after(plain, "height      ");
  ASSERT_TRUE(shown) << plain;
  EXPECT_LE(*shown, net.height0() + 2) << plain;
  EXPECT_GT(*shown, 0u) << plain;

  ormek_top::testing::TmuxProgram lite = net.top("lite", {"--lite"});
  const fs::path raw = lite.dir.parent_path() / "lite.raw";
  Tmux tmux(lite);
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(tmux.record(raw));
  constexpr std::string_view kRepaint = "\x1b[H\x1b[2J\x1b[3J";
  EXPECT_TRUE(dt::poll_until(60s, [&] { return count_of(read_all(raw), std::string(kRepaint)) >= 3; }))
      << read_all(raw);
  // One status line on the screen, its first row: painted over, never scrolled.
  const std::string screen = tmux.screen();
  EXPECT_EQ(count_of(screen, "\u25c6 ORMEK"), 1u) << screen;
  EXPECT_NE(screen.substr(0, screen.find('\n')).find("\u25c6 ORMEK"), std::string::npos) << screen;
  const std::string line = ormek_top::testing::row_with(screen, "\u25c6 ORMEK");
  const auto h = number_after(line, "  h");
  ASSERT_TRUE(h) << line;
  EXPECT_GT(*h, 0u) << line;
}

namespace {

// The hosted node's data directory under the user's home (empty when not there yet).
fs::path own_node_dir(const fs::path& home) {
  std::error_code ec;
  for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("ormek-top-node-", 0) == 0 && it->is_directory(ec)) return it->path();
  return {};
}

// The screen row under the one holding `marker` (empty when none).
std::string row_below(const std::string& screen, const std::string& marker) {
  const auto at = screen.find(marker);
  if (at == std::string::npos) return {};
  const auto begin = screen.find('\n', at);
  if (begin == std::string::npos) return {};
  const auto end = screen.find('\n', begin + 1);
  return screen.substr(begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1);
}

// The chain data copies the node host moved aside in `data_dir`.
std::vector<fs::path> chains_aside(const fs::path& data_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("dezuro.old-", 0) == 0) out.push_back(it->path());
  return out;
}

}  // namespace

// The dashboard hosting its own node, as a new user starts it beside the devnet: the node
// joins through join.env, the Node tab's top card becomes the node's own and docks at the
// tip, the FLEET · MESH card gives the node's line, the integrity check takes its hashes
// from the node, and [Y] twice re-syncs the node from block 0 with its old chain kept.
TEST(TuiNodeDevnet, TheHostedNodeSyncsShowsItselfAndResyncsOnYTwice) {
  if (!ormek_top::testing::has_tmux()) GTEST_SKIP() << "tmux not installed";
  ViewsNet net("ormek-top-tui-node");
  ASSERT_TRUE(net.ok()) << net.error();
  std::mt19937 rng(std::random_device{}());
  const uint16_t p2p = dt::free_base(1, rng), api = dt::free_base(1, rng);
  ASSERT_NE(p2p, 0);
  ASSERT_NE(api, 0);
  ASSERT_NE(p2p, api);
  const ormek_top::testing::TmuxProgram user = net.hosting("user", p2p, api);
  const fs::path home = user.dir.parent_path();
  Tmux tmux(user);
  ASSERT_TRUE(tmux.started());
  auto has = [&](std::chrono::seconds limit, const std::string& text) {
    return dt::poll_until(limit, [&] { return tmux.screen().find(text) != std::string::npos; });
  };
  auto own_height = [&] {
    auto i = dt::integrity(api);
    return i ? i->height : 0;
  };

  ASSERT_TRUE(has(60s, "Tab cycles")) << tmux.screen();
  ASSERT_TRUE(tmux.keys("x"));  // any key ends the welcome card

  // Synced with the devnet: the node's own card, docked, its height the node's.
  ASSERT_TRUE(dt::poll_until(180s, [&] { return own_height() > 0 && own_height() + 4 >= net.height0(); }))
      << tmux.screen();
  constexpr const char* kOwnCard = " \u00b7 your node";  // the title of the node's own sync card
  auto own_card_says = [&](std::chrono::seconds limit, const std::string& state) {
    return dt::poll_until(limit, [&] { return row_below(tmux.screen(), kOwnCard).find(state) != std::string::npos; });
  };
  ASSERT_TRUE(own_card_says(90s, "\u25c6 SYNCED")) << tmux.screen();
  {
    const uint64_t before = own_height();
    const std::string s = tmux.screen();
    const uint64_t after = own_height();
    EXPECT_NE(ormek_top::testing::row_with(s, kOwnCard).find("\u25c7 SYNC \u00b7 "), std::string::npos) << s;
    EXPECT_NE(s.find("drive DOCKED"), std::string::npos) << s;
    const auto shown = number_after(s, "   height \u26d3");
    ASSERT_TRUE(shown) << s;
    EXPECT_GE(*shown + 40, before) << s;  // the node host polls every second or so
    EXPECT_LE(*shown, after) << s;
    EXPECT_TRUE(number_after(s, "node pid ")) << s;
  }

  // FLEET · MESH: the node's line (its peers and height) in place of the mesh line.
  EXPECT_TRUE(dt::poll_until(60s, [&] {
    const std::string row = ormek_top::testing::row_with(tmux.screen(), " peers  h ");
    const auto at = row.find("node    ");
    if (at == std::string::npos) return false;
    const std::string line = row.substr(at);
    const auto peers = number_after(line, "node    ");
    const auto h = number_after(line, " peers  h ");
    return peers && *peers > 0 && h && *h + 40 >= own_height();
  })) << tmux.screen();
  EXPECT_EQ(tmux.screen().find("mesh    "), std::string::npos) << tmux.screen();

  // DATA INTEGRITY: the local hashes come from the node, and the devnet agrees with them.
  EXPECT_TRUE(has(90s, "src your node")) << tmux.screen();
  EXPECT_TRUE(has(90s, " TRUE ")) << tmux.screen();

  // [Y] arms; after more than 5 s it arms again; the press after that re-syncs the node.
  const auto pid = number_after(tmux.screen(), "node pid ");
  ASSERT_TRUE(pid) << tmux.screen();
  const uint64_t height_before = own_height();
  const fs::path data = own_node_dir(home);
  ASSERT_FALSE(data.empty());
  ASSERT_TRUE(chains_aside(data).empty());
  ASSERT_TRUE(tmux.keys("y"));
  ASSERT_TRUE(has(20s, "press [Y] again within 5 s to re-sync YOUR NODE from block 0")) << tmux.screen();
  std::this_thread::sleep_for(6s);  // the first arming expires
  ASSERT_TRUE(tmux.keys("y y"));
  EXPECT_TRUE(
      has(20s, "\u27f2 re-syncing your node from block 0 \u2014 its old chain data is moved aside, not deleted"))
      << tmux.screen();

  // A new node process on an empty chain folder, the old one kept beside it; it syncs again.
  EXPECT_TRUE(dt::poll_until(90s, [&] {
    const auto now = number_after(tmux.screen(), "node pid ");
    return now && *now != *pid;
  })) << tmux.screen();
  const auto aside = chains_aside(data);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_FALSE(fs::is_empty(aside[0]));
  const std::string log = read_all(home / ".ormek-top.log");
  EXPECT_NE(log.find("[own-node] re-sync from block 0 \u2014 the previous chain data is kept in " + aside[0].string()),
            std::string::npos)
      << log;
  EXPECT_TRUE(dt::poll_until(180s, [&] { return own_height() > height_before; })) << tmux.screen();
  EXPECT_TRUE(own_card_says(90s, "\u25c6 SYNCED")) << tmux.screen();

  ASSERT_TRUE(tmux.keys("q"));
  ASSERT_TRUE(dt::poll_until(60s, [&] { return tmux.rc().has_value(); })) << tmux.screen() << net.sanitizer_reports("user");
  EXPECT_EQ(tmux.rc(), 0) << tmux.with_history();
}
