#include "ormek_top_views/screen_frame.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ormek_top_views/console_glyphs.hpp"
#include "ormek_top_term/width.hpp"

namespace {

using namespace ormek_top;
using namespace std::chrono_literals;
using ormek_top_term::Size;
using tabs_ui::FrameView;

struct AsciiFlag {
  bool saved = console_glyphs::UI_ASCII.load();
  explicit AsciiFlag(bool on) { console_glyphs::UI_ASCII = on; }
  ~AsciiFlag() { console_glyphs::UI_ASCII = saved; }
};

const tabs_ui::Instant kT0 = tabs_ui::Instant{} + 1000h;

FrameView base_view() {
  FrameView v;
  v.now = kT0;
  v.online = true;
  v.status_msg = "✓ refreshed · tip 1,234 verified";
  v.latest_version = "10.9.0";
  v.network = "ormek-g3";
  v.uptime_secs = 3725;
  v.net_height = 1234567;
  v.active_tab = 2;
  v.refresh_interval_secs = 2;
  v.last_refresh = kT0;
  return v;
}

struct Drawn {
  std::string text;
  std::string styled;
};

Drawn draw(const FrameView& v, Size size) {
  ormek_top_term::TestBackend be(size);
  ormek_top_term::Terminal term(be);
  term.draw([&](ormek_top_term::Frame& f) { tabs_ui::draw_frame(f, v, {}); });
  return {be.text(), be.styled()};
}

std::vector<std::string> rows_of(const std::string& text) {
  std::vector<std::string> rows;
  std::istringstream in(text);
  for (std::string r; std::getline(in, r);) rows.push_back(r);
  return rows;
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ScreenFrame, Goldens) {
  struct Case {
    Size size;
    bool ascii;
    bool online;
    const char* file;
  } cases[] = {
      {{80, 24}, false, true, "frame_80x24.txt"},
      {{80, 24}, true, false, "frame_80x24_ascii.txt"},
      {{200, 60}, false, false, "frame_200x60.txt"},
      {{200, 60}, true, true, "frame_200x60_ascii.txt"},
  };
  for (const auto& c : cases) {
    AsciiFlag flag(c.ascii);
    FrameView v = base_view();
    v.online = c.online;
    v.offline_since = kT0 - 75s;
    v.failed_refreshes = 3;
    v.last_refresh = kT0 - 3s;
    const std::string path = std::string(ORMEK_TEST_DIR) + "/data/" + c.file;
    const std::string got = draw(v, c.size).styled;
    if (std::getenv("ORMEK_WRITE_GOLDENS")) std::ofstream(path, std::ios::binary) << got;
    EXPECT_EQ(got, read(path)) << c.file;
  }
}

TEST(ScreenFrame, FooterRows) {
  std::string three = "first paragraph runs long enough to wrap a few times on a narrow screen here\n";
  three += "second paragraph also runs on and on and on for a while\nthird one is long as well, wrapping";
  struct Case {
    const char* what;
    bool online;
    std::string msg;
    uint16_t width;
    size_t rows;  // footer rows
  } cases[] = {
      {"offline", false, "ignored", 80, 2},
      {"empty message", true, "", 80, 2},
      {"one line", true, "hello", 80, 2},
      {"final newline", true, "hello\n", 80, 3},
      {"three paragraphs, narrow", true, three, 24, 9},
  };
  for (const auto& c : cases) {
    FrameView v = base_view();
    v.online = c.online;
    v.status_msg = c.msg;
    const auto rows = rows_of(draw(v, Size{c.width, 30}).text);
    // The footer starts with the hint row, the last thing on the screen.
    size_t hints = rows.size();
    while (hints > 0 && rows[hints - 1].find("[M]ine") == std::string::npos) --hints;
    ASSERT_GT(hints, 0u) << c.what;
    EXPECT_EQ(rows.size() - (hints - 1), c.rows) << c.what;
  }
  const auto toast = tabs_ui::wrap_toast(three, 24);
  ASSERT_EQ(toast.size(), 8u);
  EXPECT_EQ(toast.back().substr(toast.back().size() - 3), "\u2026");
  EXPECT_LE(ormek_top_term::text_width(toast.back()), 24u);
  EXPECT_EQ(toast.front().rfind(" \u203a first", 0), 0u);
  // A screen 10 columns wide still wraps at 20.
  for (const auto& r : tabs_ui::wrap_toast("a fairly long message that wraps", 10))
    EXPECT_LE(ormek_top_term::text_width(r), 20u) << r;
  EXPECT_GT(ormek_top_term::text_width(tabs_ui::wrap_toast("a fairly long message that wraps", 10)[0]), 10u);
}

TEST(ScreenFrame, RetryDelayAndOfflineLine) {
  struct Case {
    uint64_t interval;
    uint32_t failures;
    std::chrono::seconds since;
    uint64_t left;
  } cases[] = {
      {2, 3, 0s, 8}, {2, 10, 0s, 15}, {30, 0, 0s, 30}, {0, 0, 0s, 1}, {2, 3, 5s, 3}, {2, 3, 20s, 0}, {2, 1, -5s, 2},
      {~0ull, 2, 0s, 15},
  };
  for (const auto& c : cases) {
    FrameView v = base_view();
    v.refresh_interval_secs = c.interval;
    v.failed_refreshes = c.failures;
    v.last_refresh = kT0 - c.since;
    EXPECT_EQ(tabs_ui::retry_in_secs(v), c.left) << c.interval << " " << c.failures;
  }
  FrameView v = base_view();
  v.online = false;
  EXPECT_NE(draw(v, Size{80, 24}).text.find(" \u26a0 offline 0s \u00b7 retry in 2s"), std::string::npos);
  v.refresh_in_flight = true;
  v.offline_since = kT0 - 61s;
  EXPECT_NE(draw(v, Size{80, 24}).text.find(" \u26a0 offline 1m 1s \u00b7 reconnecting\u2026"), std::string::npos);
}

TEST(ScreenFrame, HeaderAndTabBar) {
  FrameView v = base_view();
  v.active_tab = 4;
  v.ai_setup_running = true;
  v.latest_version = "10.8.4";
  const Drawn d = draw(v, Size{120, 24});
  const auto rows = rows_of(d.text);
  EXPECT_EQ(rows[0].find("UPDATE"), std::string::npos);
  EXPECT_NE(rows[0].find(" v10.8.4 "), std::string::npos);
  EXPECT_NE(rows[0].find("net height 1,234,567"), std::string::npos);
  EXPECT_NE(rows[2].find("  6 Map "), std::string::npos);
  // The active label in dark text on cyan: one blank before, between and after.
  EXPECT_NE(d.styled.find("\x1b[0;1;38;2;7;7;18;48;2;34;245;255m 5 AI \u23f3 "), std::string::npos);
  v.latest_version = "10.9.0";
  EXPECT_NE(rows_of(draw(v, Size{120, 24}).text)[0].find("\u2b06 UPDATE v10.9.0 [U]"), std::string::npos);
}

TEST(ScreenFrame, Overlays) {
  // The welcome card at 30 rows shows all 17 lines, at 12 rows the first 8.
  for (const auto& [height, last, absent] : std::vector<std::tuple<uint16_t, const char*, const char*>>{
           {30, "Esc or any other key to skip", ""}, {12, "O R M E K", "start"}}) {
    FrameView v = base_view();
    v.hint_until = kT0 + 5s;
    const std::string text = draw(v, Size{80, height}).text;
    EXPECT_NE(text.find(last), std::string::npos) << height;
    if (*absent) {
      EXPECT_EQ(text.find(absent), std::string::npos) << height;
    }
  }
  // The card's mining hint names the Mining tab's own key, as the tab bar does.
  {
    FrameView v = base_view();
    v.hint_until = kT0 + 5s;
    const std::string text = draw(v, Size{80, 30}).text;
    EXPECT_NE(text.find("to START \u2014 [3] Mining  [M] mine"), std::string::npos) << text;
    EXPECT_NE(rows_of(text)[2].find(" 3 Mining "), std::string::npos) << text;
  }
  // The opening card: byte sizes and a whole-percent gauge.
  {
    FrameView v = base_view();
    v.open_done = 1536;
    v.open_total = 3221225472ull;
    const std::string text = draw(v, Size{80, 24}).text;
    EXPECT_NE(text.find("replaying write-ahead log \u2014 1.5 KiB / 3.0 GiB"), std::string::npos) << text;
    EXPECT_NE(text.find("0%"), std::string::npos);
    v.open_finished = true;
    EXPECT_EQ(draw(v, Size{80, 24}).text.find("OPENING"), std::string::npos);
  }
  // The rune banner: one art row just opened, all seven at 40 %, "still alive" without a release.
  struct RuneCase {
    std::chrono::milliseconds at;
    size_t art_rows;
  } runes[] = {{0ms, 1}, {2000ms, 7}, {9000ms, 7}};
  for (const auto& c : runes) {
    FrameView v = base_view();
    v.latest_version = "10.8.4";
    v.rune_start = kT0 - c.at;
    v.rune_end = kT0 - c.at + 5s;
    if (c.at >= 5s) {
      EXPECT_EQ(draw(v, Size{80, 24}).text.find("still alive"), std::string::npos);
      continue;
    }
    const std::string text = draw(v, Size{80, 24}).text;
    EXPECT_NE(text.find("still alive"), std::string::npos);
    size_t n = 0;
    for (const char* art : {"┌───────┴───────┐", "├──┐  ▓███▓  ┌──┤", "│  └──┐███┌──┘  │", "├──┘  ▒███▒  └──┤",
                            "└───────┬───────┘"})
      n += text.find(art) != std::string::npos;
    EXPECT_EQ(n, c.art_rows == 7 ? 5u : 1u) << c.at.count();
  }
  // The splash replaces everything while it shows.
  FrameView v = base_view();
  v.just_updated_until = kT0 + 1s;
  v.hint_until = kT0 + 5s;
  const std::string text = draw(v, Size{80, 24}).text;
  EXPECT_NE(text.find("updating"), std::string::npos);
  EXPECT_EQ(text.find("[M]ine"), std::string::npos);
  EXPECT_EQ(text.find("WELCOME"), std::string::npos);
}

}  // namespace
