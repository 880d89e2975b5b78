#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "mining_views_fixture.hpp"
#include "ormek_top_views/console_glyphs.hpp"
#include "ormek_top_views/sync_ui.hpp"

namespace {

using namespace ormek_top;
using namespace ormek_top::mining_ui;
using namespace std::chrono_literals;
using ormek_top::testing::sample_hero;
using ormek_top::testing::sample_tab;
using ormek_top_term::Size;

struct AsciiFlag {
  bool saved = console_glyphs::UI_ASCII.load();
  explicit AsciiFlag(bool on) { console_glyphs::UI_ASCII = on; }
  ~AsciiFlag() { console_glyphs::UI_ASCII = saved; }
};

struct Screen {
  std::string text, styled;
};

template <class In>
Screen draw(const In& in, Size size) {
  ormek_top_term::TestBackend be(size);
  ormek_top_term::Terminal term(be);
  term.draw([&](ormek_top_term::Frame& f) {
    if constexpr (std::is_same_v<In, TabInputs>) {
      draw_mining_tab(f, in, f.area());
    } else {
      draw_mining_hero(f, in, f.area());
    }
  });
  return {be.text(), be.styled()};
}

// The SGR that starts a span of this colour on the card background.
std::string sgr(int r, int g, int b, bool bold = false) {
  return std::string("\x1b[0;") + (bold ? "1;" : "") + "38;2;" + std::to_string(r) + ";" + std::to_string(g) + ";" +
         std::to_string(b) + ";48;2;7;7;18m";
}
const std::string kGreenB = sgr(75, 255, 122, true), kCyanB = sgr(34, 245, 255, true), kAmber = sgr(255, 216, 82),
                  kAmberB = sgr(255, 216, 82, true), kRed = sgr(255, 107, 107), kGreen = sgr(75, 255, 122),
                  kGrey = sgr(116, 116, 146);

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(MiningViews, FmtGlyphsCutsAndPads) {
  struct Case {
    unsigned __int128 amount;
    unsigned decimals;
    const char* want;
  } cases[] = {
      {10'000'000'000ULL, 0, "1"},       {1, 10, "0.0000000001"},        {19'999'999'999ULL, 2, "1.99"},
      {10'000'000'000ULL, 4, "1.0000"},  {1, 12, "0.0000000001"},        {0, 8, "0.00000000"},
      {(static_cast<unsigned __int128>(1) << 127), 2, "17014118346046923173168730371.58"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_glyphs(c.amount, c.decimals), c.want) << c.want;
}

TEST(MiningViews, SlotPaddingAndEtaTexts) {
  EXPECT_EQ(sync_ui::pad_to_slot("a✓b", 5), "a✓b  ");
  EXPECT_EQ(sync_ui::pad_to_slot("abcdef", 5), "abcdef");
  const std::pair<uint64_t, const char*> etas[] = {{59, "59s"},       {60, "1m 00s"},   {3599, "59m 59s"},
                                                   {3600, "1h 00m"}, {90061, "25h 01m"}};
  for (const auto& [s, want] : etas) EXPECT_EQ(sync_ui::fmt_eta_secs(s), want);
}

TEST(MiningViews, AsksTheHubOnlyForALocalEngineThatIsNotTheApi) {
  struct Case {
    const char* api;
    const char* engine;
    bool asks;
  } cases[] = {
      {"http://127.0.0.1:8080/api/v1/status", "HTTP://127.0.0.1:8080/", false},
      {"https://hub.example/api/v1/status", "http://127.0.0.1:8080", true},
      {"https://hub.example/api/v1/status", "http://localhost:9", true},
      {"https://hub.example/api/v1/status", "https://other.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(asks_hub(c.api, c.engine), c.asks) << c.api << " " << c.engine;
}

TEST(MiningViews, TabAddressShortUnder126Columns) {
  auto in = sample_tab();
  in.mining_target.reset();
  in.payout_chosen.reset();
  // Inner width = area width - 4 (borders and padding).
  EXPECT_TRUE(has(draw(in, Size{129, 20}).text, "coins go to " + in.miner_wallet.substr(0, 8) + "…" +
                                                    in.miner_wallet.substr(58) + "  this computer's own wallet"));
  EXPECT_TRUE(has(draw(in, Size{130, 20}).text, "coins go to " + in.miner_wallet + "  this computer's own wallet"));
  in.mining_target = std::string(64, 'b');
  EXPECT_TRUE(has(draw(in, Size{130, 20}).text, "the address you chose   [P] change it"));
  EXPECT_TRUE(has(draw(in, Size{200, 20}).text, "a new setting waits: press M twice"));
}

TEST(MiningViews, TabStatesAndColours) {
  struct Case {
    const char* name;
    void (*edit)(TabInputs&);
    std::vector<std::string> want;
    std::vector<std::string> absent;
  } cases[] = {
      {"empty mode is CPU in cyan", [](TabInputs& i) { i.stats.mode.clear(); }, {kCyanB + " [CPU] "}, {}},
      {"GPU in green, bar too",
       [](TabInputs& i) { i.stats.mode = "GPU"; i.stats.solve_ms = {10, 20}; },
       {kGreenB + " [GPU] ", sgr(75, 255, 122) + "████"},
       {}},
      {"connecting",
       [](TabInputs& i) { i.stats.connected = false; i.stats.last_error = "challenge: refused"; },
       {sgr(255, 216, 82, true) + "◌ connecting", kRed + "   ⚠ challenge: refused"},
       {}},
      {"stopped",
       [](TabInputs& i) { i.mining = false; i.recent_solves.clear(); },
       {sgr(116, 116, 146, true) + "○ stopped", "start  ", "  press [m] to mine"},
       {}},
      {"warming up", [](TabInputs& i) { i.recent_solves.clear(); }, {"  warming up — no accepted blocks yet"}, {}},
      {"hub 60 s", [](TabInputs& i) { i.hub = {{100e6, 60}}; }, {"100.00 MH/s (hub)"}, {"(hub, stale)"}},
      {"hub 61 s", [](TabInputs& i) { i.hub = {{100e6, 61}}; }, {"100.00 MH/s (hub, stale)"}, {}},
      {"hub not reached",
       [](TabInputs& i) { i.hub.reset(); i.stats.net_hps = 300e6; i.stats.hashrate = 150e6; },
       {"◈ network — (hub not reached yet)   your node 300.00 MH/s", "your share 50.0%"},
       {}},
      {"ramping",
       [](TabInputs& i) { i.hub = {{100e6, 1}}; i.stats.hashrate = 150e6; },
       {kAmberB + "150% (ramping — server hasn't caught up to your latest rate yet)"},
       {}},
      {"half share",
       [](TabInputs& i) { i.hub = {{100e6, 1}}; i.stats.hashrate = 50e6; },
       {kGreenB + "50.0%"},
       {}},
      {"not asked, power 1",
       [](TabInputs& i) { i.hub_asked = false; i.stats.net_hps = 1; },
       {"1.00 H/s" + kGrey + " total power", "your share " + kGreenB + "0.0%"},
       {}},
      {"no shares: 100 green",
       [](TabInputs& i) { i.stats.shares_ok = 0; i.stats.shares_bad = 0; i.accept_history.clear(); },
       {"accept " + kGreen + "100%", "accept —" + kGreen + " 100%"},
       {}},
      {"no balance, chosen address",
       [](TabInputs& i) {
         i.stats.shares_ok = 0;
         i.stats.balance = 0;
         i.payout_chosen = std::string(64, 'c');
         i.mining_target = i.payout_chosen;
       },
       {"balance " + kGreenB + "—" + kGrey + " (read after the first share)"},
       {}},
      {"no snapshot",
       [](TabInputs& i) { i.shielded.reset(); },
       {"first scan still running (mining itself does not wait for it)", " pool  —"},
       {}},
      {"snapshot without spent or sealed",
       [](TabInputs& i) { i.shielded->own_spent = 0; i.shielded->sealed_epochs = 0; },
       {"  registered "},
       {"  spent ", "  sealed "}},
      {"empty pool", [](TabInputs& i) { i.shielded->capacity = 0; }, {"░░░░░░░░░░░░░░░░░░░░" + sgr(34, 245, 255, true) + " 0.0%"}, {}},
      {"relay off", [](TabInputs& i) { i.relay_enabled = false; }, {}, {"relay :"}},
      {"outside texts filtered and user-info hidden",
       [](TabInputs& i) {
         i.stats.log.push_front("✓ \x1b[2Jwiped\u202e");
         i.engine_url = "http://miner:secret@127.0.0.1:18180";
         i.relay.upstreams[1].base = "https://u:p@127.0.0.1:18180";
       },
       {"  ✓ \uFFFD[2Jwiped\uFFFD", "node http://***@127.0.0.1:18180", "fastest ***@127.0.0.1:18180 12 ms"},
       {"secret", "u:p"}},
      {"relay waits",
       [](TabInputs& i) { i.relay_ready = false; for (auto& u : i.relay.upstreams) u.ewma_ms = 0; },
       {"relay :18186 waits for verified tip · 1/2 upstreams · 7 ok / 1 rej · 2 failover"},
       {"fastest"}},
  };
  for (const auto& c : cases) {
    auto in = sample_tab();
    c.edit(in);
    const auto s = draw(in, Size{200, 30});
    for (const auto& w : c.want) EXPECT_TRUE(has(s.styled, w) || has(s.text, w)) << c.name << ": " << w << "\n" << s.text;
    for (const auto& a : c.absent) EXPECT_FALSE(has(s.text, a)) << c.name << ": " << a;
  }
}

TEST(MiningViews, TabAcceptStripAndBars) {
  auto in = sample_tab();
  in.accept_history = {89, 90, 96, 97, 99, 100};
  const auto s = draw(in, Size{200, 30});
  EXPECT_TRUE(has(s.styled, " accept " + kRed + "░" + kAmber + "▒▒" + kGreen + "▓▓█")) << s.styled;
  // Rows 24 and 30 wide: bars of 4 and 10 cells; the newest solve is the largest: full.
  in.stats.solve_ms = {5, 9, 12};
  in.accept_history = std::deque<uint8_t>(40, 100);
  for (auto [cols, cells] : {std::pair<uint16_t, size_t>{28, 4}, {34, 10}}) {
    const auto t = draw(in, Size{cols, 30}).text;
    std::string full;
    for (size_t i = 0; i < cells; ++i) full += "█";
    EXPECT_TRUE(has(t, " solve  " + full + " 12 ms")) << cols << "\n" << t;
    EXPECT_TRUE(has(t, " accept " + full + " ")) << cols << "\n" << t;
    EXPECT_FALSE(has(t, " accept " + full + "█")) << cols;
  }
  in.stats.solve_ms.clear();
  EXPECT_TRUE(has(draw(in, Size{28, 30}).text, " solve  ░░░░ 0 ms"));
}

TEST(MiningViews, MineChainPanelTwoLinesHigh) {
  auto in = sample_tab();
  // 2 border rows, 9 rows, 2 for the panel, the key line.
  const auto t = draw(in, Size{200, 14}).text;
  EXPECT_TRUE(has(t, "MINE-CHAIN — your shares")) << t;
  EXPECT_TRUE(has(t, "produce-tip 4,321"));
  EXPECT_FALSE(has(t, "  #4,320"));
  EXPECT_TRUE(has(draw(in, Size{200, 16}).text, "  #4,320  812ms  5s ago"));
}

TEST(MiningViews, HeroBarLabelAndNotes) {
  // Inner width is the area less 4 columns; the top line is the inner width.
  struct Bar {
    double mhs;
    uint16_t inner;
    std::string bar;
    const char* label;
  } bars[] = {
      {10, 40, "████░░░", "   10.00 MH/s  ⚒ MINING"},      // 7 cells, half full
      {10, 36, "██░░", "   10.00 MH/s  ⚒ MINING"},         // 3 raised to 4
      {25, 40, "███████", "   25.00 MH/s  ⚒ MINING"},
      {1000, 40, "███████", "    1.00 GH/s  ⚒ MINING"},
  };
  for (const auto& b : bars) {
    auto in = sample_hero();
    in.hashrate_mhs = b.mhs;
    const auto t = draw(in, Size{static_cast<uint16_t>(b.inner + 4), 9}).text;
    const std::string line = t.substr(t.find('\n') + 1, t.find('\n', t.find('\n') + 1) - t.find('\n') - 1);
    EXPECT_TRUE(has(line, "│ " + b.bar + b.label)) << line;
  }
  struct Note {
    const char* name;
    void (*edit)(HeroInputs&);
    std::vector<std::string> want;
    std::vector<std::string> absent;
  } notes[] = {
      {"reward 50", [](HeroInputs& i) { i.reward_ormek = 50; }, {"reward 50 ORMEK/blk"}, {}},
      {"reward 12.5", [](HeroInputs& i) { i.reward_ormek = 12.5; }, {"reward 12.5 ORMEK/blk"}, {}},
      {"reward 0", [](HeroInputs& i) { i.reward_ormek = 0; }, {"reward — ORMEK/blk"}, {}},
      {"scanning",
       [](HeroInputs& i) { i.balance = 0; i.shielded.reset(); i.polled_bal_known = false; },
       {"wallet — ORMEK (private: scanning…)"},
       {}},
      {"caught up", [](HeroInputs& i) { i.net_tip = 1064; }, {"  · read from your node"}, {}},
      {"behind", [](HeroInputs& i) { i.net_tip = 1065; }, {"  · read from the network until your node catches up"}, {}},
      {"node url set", [](HeroInputs& i) { i.node_url_set = true; }, {}, {"read from"}},
      {"off",
       [](HeroInputs& i) { i.mining = false; },
       {"✕ idle — press M", "○ off", " forge cold"},
       {"HOT", "✦ · ✦"}},
  };
  for (const auto& n : notes) {
    auto in = sample_hero();
    n.edit(in);
    const auto t = draw(in, Size{200, 9}).text;
    for (const auto& w : n.want) EXPECT_TRUE(has(t, w)) << n.name << ": " << w << "\n" << t;
    for (const auto& a : n.absent) EXPECT_FALSE(has(t, a)) << n.name << ": " << a;
  }
}

TEST(MiningViews, Goldens) {
  struct Case {
    bool tab;
    Size size;
    bool ascii;
    const char* file;
  } cases[] = {
      {true, {80, 24}, false, "mining_tab_80x24.txt"},    {true, {80, 24}, true, "mining_tab_80x24_ascii.txt"},
      {true, {200, 60}, false, "mining_tab_200x60.txt"},  {true, {200, 60}, true, "mining_tab_200x60_ascii.txt"},
      {false, {80, 24}, false, "mining_hero_80x24.txt"},  {false, {80, 24}, true, "mining_hero_80x24_ascii.txt"},
      {false, {200, 60}, false, "mining_hero_200x60.txt"}, {false, {200, 60}, true, "mining_hero_200x60_ascii.txt"},
  };
  for (const auto& c : cases) {
    AsciiFlag flag(c.ascii);
    const std::string path = std::string(ORMEK_TEST_DIR) + "/data/" + c.file;
    const std::string got = c.tab ? draw(sample_tab(), c.size).styled : draw(sample_hero(), c.size).styled;
    if (std::getenv("ORMEK_WRITE_GOLDENS")) std::ofstream(path, std::ios::binary) << got;
    EXPECT_EQ(got, read(path)) << c.file;
  }
}

}  // namespace
