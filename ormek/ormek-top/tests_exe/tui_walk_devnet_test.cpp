// The dashboard's road as a new user walks it beside the devnet: `ormek-top` in tmux at
// 200 x 60 with the devnet's join.env sourced, its own home, P2P port and API port, so it
// hosts a node that joins the devnet. The welcome card (Esc closes it, the dashboard
// stays), every tab, [M] until a block reward lands in the mining wallet, [P], [E], quit.
// Each stop's pane is compared with a golden in tests/data/walk (ORMEK_WRITE_GOLDENS=1
// writes them) after this masking, kept simple on purpose:
//   - a tab keeps only its frame: the tab bar row and the cards' top borders (their
//     titles), row by row in screen order; a dialog keeps the rows of its box;
//   - a run of 8 or more hexadecimal characters becomes one '#' (hashes, keys, addresses),
//     then every other decimal digit becomes '#', except a key's own
//     name ("[3]") and the tab bar's numbers, which are what the user presses;
//   - runs of blanks and runs of the same border glyph shrink to one;
//   - two texts that follow the machine are named: the block stream's rate word in its
//     title becomes "~", and this machine's name (in the miner's automatic name) "HOST".
// What varies (heights, hashes, times, rates, pids) is thereby gone; which cards and
// texts each view shows is what the goldens hold.
#include <gtest/gtest.h>

#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "exe_support.hpp"
#include "tmux_pane.hpp"
#include "views_net.hpp"

namespace {

using namespace std::chrono_literals;
namespace dt = ormek_devnet::test;
namespace fs = std::filesystem;
using ormek_top::testing::active_tab;
using ormek_top::testing::Tmux;
using ormek_top::testing::TmuxProgram;
using ormek_top::testing::ViewsNet;

std::vector<std::string> rows_of(const std::string& screen) {
  std::vector<std::string> rows;
  size_t at = 0;
  while (at <= screen.size()) {
    const size_t end = screen.find('\n', at);
    rows.push_back(screen.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return rows;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// `text` with every `what` replaced by `with`.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
  if (what.empty()) return text;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// One row under the masking rule of the file's head.
std::string masked(const std::string& raw, bool keep_digits = false) {
  std::string row = replaced(raw, host_name() + "-", "HOST-");
  for (const char* rate : {"live", "turbo", "1k+ blk/s", "5k+ blk/s"})
    row = replaced(row, std::string("BLOCK STREAM \u00b7 ") + rate, "BLOCK STREAM \u00b7 ~");
  std::string a;
  for (size_t i = 0; i < row.size();) {
    size_t j = i;
    while (j < row.size() && is_hex(row[j])) ++j;
    if (j - i >= 8) {
      a += '#';
      i = j;
    } else if (j > i) {
      a.append(row, i, j - i);
      i = j;
    } else {
      a += row[i++];
    }
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const bool key_name = i > 0 && i + 1 < a.size() && a[i - 1] == '[' && a[i + 1] == ']';
    if (keep_digits || key_name) continue;
    if (std::isdigit(static_cast<unsigned char>(a[i]))) a[i] = '#';
  }
  // Shrink runs: a blank, or the same (possibly multi-byte) glyph again and again.
  std::string out;
  std::string last;
  for (size_t i = 0; i < a.size();) {
    size_t len = 1;
    const auto c = static_cast<unsigned char>(a[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    const std::string glyph = a.substr(i, len);
    i += len;
    const bool shrinks = glyph == " " || glyph == "\u2500" || glyph == "\u2501" || glyph == "\u2550" || glyph == "-" ||
                         glyph == "#" || glyph == "\u2588" || glyph == "\u2591" || glyph == "\u2502";
    if (shrinks && glyph == last) continue;
    out += glyph;
    last = glyph;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool top_border(const std::string& row) {
  return row.find("\u256d") != std::string::npos || row.find("\u250c") != std::string::npos;
}

// The cards' top borders on a row, each from its corner to the other, side by side (what
// else the row shows belongs to cards further up).
std::string titles_of(const std::string& row) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t round = row.find("\u256d", at), square = row.find("\u250c", at);
    const size_t left = std::min(round, square);
    if (left == std::string::npos) break;
    const std::string corner = left == round ? "\u256e" : "\u2510";
    const size_t right = row.find(corner, left);
    if (right == std::string::npos) break;
    if (!out.empty()) out += ' ';
    out += row.substr(left, right + corner.size() - left);
    at = right + corner.size();
  }
  return out;
}

// A tab's frame: the tab bar and the cards' titles.
std::string tab_frame(const std::string& screen) {
  std::string out;
  for (const auto& r : rows_of(screen))
    if (r.find("Tab cycles") != std::string::npos) out += masked(r, true) + "\n";
    else if (top_border(r)) out += masked(titles_of(r)) + "\n";
  return out;
}

// The code points of a row with the terminal cells each takes (wide glyphs two).
std::vector<std::pair<std::string, int>> glyphs_of(const std::string& row) {
  std::vector<std::pair<std::string, int>> out;
  for (size_t i = 0; i < row.size();) {
    const auto c = static_cast<unsigned char>(row[i]);
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    len = std::min(len, row.size() - i);
    char32_t cp = len == 1 ? c : static_cast<char32_t>(c & (0x7F >> len));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(row[i + k]) & 0x3F);
    const int w = ::wcwidth(static_cast<wchar_t>(cp));
    out.emplace_back(row.substr(i, len), w < 0 ? 1 : w);
    i += len;
  }
  return out;
}

size_t cells_of(const std::string& text) {
  size_t n = 0;
  for (const auto& [g, w] : glyphs_of(text)) n += static_cast<size_t>(w);
  return n;
}

// The glyphs of `row` that start in the cells [from, from + width).
std::string cells(const std::string& row, size_t from, size_t width) {
  std::string out;
  size_t at = 0;
  for (const auto& [g, w] : glyphs_of(row)) {
    if (at >= from && at < from + width) out += g;
    at += static_cast<size_t>(w);
  }
  return out;
}

// The rows of the box whose title row holds `title`, cut to the box's columns.
std::string box_of(const std::string& screen, const std::string& title) {
  std::setlocale(LC_CTYPE, "C.UTF-8");  // wcwidth's widths of the dashboard's glyphs
  const auto rows = rows_of(screen);
  size_t first = rows.size();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].find(title) != std::string::npos) {
      first = i;
      break;
    }
  if (first == rows.size()) return "(no box titled " + title + ")\n";
  const std::string& head = rows[first];
  const size_t at = head.find(title);
  size_t left = head.rfind("\u256d", at);
  if (left == std::string::npos) left = head.rfind("\u250c", at);
  size_t right = head.find("\u256e", at);
  if (right == std::string::npos) right = head.find("\u2510", at);
  if (left == std::string::npos || right == std::string::npos) return "(no corners around " + title + ")\n";
  const size_t from = cells_of(head.substr(0, left));
  const size_t width = cells_of(head.substr(0, right)) + 1 - from;
  std::string out;
  for (size_t i = first; i < rows.size(); ++i) {
    const std::string row = cells(rows[i], from, width);
    out += masked(row) + "\n";
    if (row.rfind("\u2570", 0) == 0 || row.rfind("\u2514", 0) == 0) break;  // its bottom corner
  }
  return out;
}

fs::path golden_dir() { return fs::path(ORMEK_TOP_WALK_GOLDENS); }

// The capture against its golden (written instead when ORMEK_WRITE_GOLDENS=1). A capture
// that differs is also left in `keep` (the devnet's directory, kept when a test fails) as
// <name>.got.txt beside the whole screen, <name>.screen.txt.
void expect_golden(const std::string& name, const std::string& got, const std::string& screen, const fs::path& keep) {
  const fs::path p = golden_dir() / (name + ".txt");
  const char* write = std::getenv("ORMEK_WRITE_GOLDENS");
  if (write && std::string(write) == "1") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << got;
    return;
  }
  std::ifstream in(p, std::ios::binary);
  ASSERT_TRUE(in) << "no golden " << p << "; this run's:\n" << got;
  const std::string want((std::istreambuf_iterator<char>(in)), {});
  if (got == want) return;
  std::ofstream(keep / (name + ".got.txt"), std::ios::binary | std::ios::trunc) << got;
  std::ofstream(keep / (name + ".screen.txt"), std::ios::binary | std::ios::trunc) << screen;
  EXPECT_EQ(got, want) << name << " (kept in " << keep.string() << ")\nthe screen:\n" << screen;
}

uint64_t balance_at(uint16_t api, const std::string& wallet) {
  const auto b = dt::http(api, "GET", "/v1/balance?wallet=" + wallet);
  std::string v = b ? dt::member(*b, "balance").value_or("") : "";
  v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
  return !v.empty() && v.size() < 20 && std::all_of(v.begin(), v.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })
             ? std::stoull(v)
             : 0;
}

}  // namespace

TEST(TuiWalkDevnet, TheNewUsersRoadWithJoinEnvMatchesItsGoldens) {
  if (!ormek_top::testing::has_tmux()) GTEST_SKIP() << "tmux not installed";
  ViewsNet net("ormek-top-walk");
  ASSERT_TRUE(net.ok()) << net.error();
  std::mt19937 rng(std::random_device{}());
  const uint16_t p2p = dt::free_base(1, rng), api = dt::free_base(1, rng);
  ASSERT_NE(p2p, 0);
  ASSERT_NE(api, 0);
  ASSERT_NE(p2p, api);

  // As the devnet's notes say: join.env sourced, an own home and ports, nothing else but
  // the mining wallet and the node it mines through (join.env's own values win when it
  // names them: it is read after these).
  const fs::path home = net.dir() / "walker";
  fs::create_directories(home);
  TmuxProgram user;
  user.dir = home / "tmux";
  user.env = {{"HOME", home.string()},
              {"LANG", "C.UTF-8"},
              {"ORMEK_MIN_FREE_GB", "0"},
              {"ORMEK_P2P_PORT", std::to_string(p2p)},
              {"ORMEK_MONEY_API", fmt::format("127.0.0.1:{}", api)},
              {"ORMEK_TOP_NO_AUTOUPDATE", "1"},
              {"ORMEK_MINE_WALLET", ormek_top::testing::kWallet},
              {"ORMEK_MINE_NODE", fmt::format("http://127.0.0.1:{}", net.node(0).api_port)},
              {"ORMEK_MINE_THREADS", "2"},
              {"ASAN_OPTIONS", ormek_top::testing::child_asan_options(home)}};
  user.argv = {ORMEK_TOP_EXE};
  user.cols = 200;
  user.rows = 60;
  user.source = net.dir() / "join.env";
  ASSERT_TRUE(fs::exists(*user.source));
  Tmux tmux(user);
  ASSERT_TRUE(tmux.started());
  // `seen` is the screen that showed `text`: a capture is taken from it, not from a later
  // one (the welcome card closes by itself after a while).
  std::string seen;
  auto has = [&](std::chrono::seconds limit, const std::string& text) {
    return dt::poll_until(limit, [&] {
      seen = tmux.screen();
      return seen.find(text) != std::string::npos;
    });
  };
  auto tab_is = [&](int tab) { return dt::poll_until(10s, [&] { return active_tab(tmux.styled()) == tab; }); };
  // `view` of the screen against the golden `name`, once two captures a quarter second
  // apart agree: the dashboard paints a frame in pieces, and tmux may be asked for the
  // pane while it has taken in only some of them. `screen` is the first capture.
  auto golden = [&](const std::string& name, const std::function<std::string(const std::string&)>& view,
                    std::string screen) {
    std::string got = view(screen);
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(250ms);
      std::string again = tmux.screen();
      std::string now = view(again);
      screen = std::move(again);
      if (now == got) break;
      got = std::move(now);
    }
    expect_golden(name, got, screen, net.dir());
  };
  auto box = [](const std::string& title) {
    return [title](const std::string& screen) { return box_of(screen, title); };
  };
  auto own_height = [&] {
    auto i = dt::integrity(api);
    return i ? i->height : 0;
  };

  // The welcome card; Esc closes it and the dashboard stays.
  ASSERT_TRUE(has(60s, "WELCOME TO ORMEK")) << tmux.screen();
  golden("welcome", box("WELCOME TO ORMEK"), seen);
  ASSERT_TRUE(tmux.keys("Escape"));
  ASSERT_TRUE(dt::poll_until(10s, [&] { return tmux.screen().find("WELCOME TO ORMEK") == std::string::npos; }))
      << tmux.screen();
  EXPECT_FALSE(tmux.rc().has_value()) << tmux.with_history();
  ASSERT_TRUE(has(10s, "Tab cycles")) << tmux.screen();

  // The hosted node catches up with the devnet; its own card says so.
  ASSERT_TRUE(dt::poll_until(240s, [&] { return own_height() > 0 && own_height() + 4 >= net.height0(); }))
      << tmux.screen();
  ASSERT_TRUE(has(120s, "\u25c6 SYNCED")) << tmux.screen();
  // The Node tab's NODE card carries the hosted node's own height (one source).
  EXPECT_TRUE(dt::poll_until(30s, [&] {
    const std::string row = ormek_top::testing::row_with(tmux.screen(), "height  ");
    const auto shown = ormek_top::testing::number_after(row.substr(row.find("height  ")), "height  ");
    const uint64_t h = own_height();
    return shown && *shown <= h + 4 && *shown + 20 >= h;  // a refresh or two apart
  })) << tmux.screen();

  // Every tab by its digit (the AI tab types digits into its input: Esc leaves it for the
  // Node tab); the map reads the hosted node's topology.
  for (int tab = 1; tab <= 6; ++tab) {
    ASSERT_TRUE(tmux.keys(std::to_string(tab)));
    ASSERT_TRUE(tab_is(tab)) << tab << "\n" << tmux.screen();
    if (tab == 6) {
      EXPECT_TRUE(has(60s, "your node")) << tmux.screen();
    }
    const std::string s = tmux.screen();
    golden(fmt::format("tab_{}", tab), tab_frame, s);
    if (tab == 5) {
      ASSERT_TRUE(tmux.keys("Escape"));
      ASSERT_TRUE(tab_is(1)) << tmux.screen();
    }
  }

  // [M] on the Mining tab: the engine mines into the wallet until a block reward lands.
  const uint16_t api0 = net.node(0).api_port;
  const uint64_t before = balance_at(api0, ormek_top::testing::kWallet);
  ASSERT_TRUE(tmux.keys("3"));
  ASSERT_TRUE(tab_is(3)) << tmux.screen();
  ASSERT_TRUE(tmux.keys("m"));
  EXPECT_TRUE(has(30s, "MINING STARTED")) << tmux.screen();
  EXPECT_TRUE(dt::poll_until(300s, [&] { return balance_at(api0, ormek_top::testing::kWallet) > before; }))
      << tmux.screen();
  {
    const std::string s = tmux.screen();
    golden("mining", tab_frame, s);
  }

  // [P]: where the mined coins go; Esc closes it. [E]: the miner's name; Esc closes it.
  ASSERT_TRUE(tmux.keys("p"));
  ASSERT_TRUE(has(10s, "WHERE YOUR MINED COINS GO")) << tmux.screen();
  golden("payout", box("WHERE YOUR MINED COINS GO"), seen);
  ASSERT_TRUE(tmux.keys("Escape"));
  ASSERT_TRUE(dt::poll_until(10s, [&] { return tmux.screen().find("WHERE YOUR MINED COINS GO") == std::string::npos; }))
      << tmux.screen();
  ASSERT_TRUE(tmux.keys("e"));
  ASSERT_TRUE(has(10s, "NAME THIS MINER")) << tmux.screen();
  golden("miner_name", box("NAME THIS MINER"), seen);
  ASSERT_TRUE(tmux.keys("Escape"));
  ASSERT_TRUE(dt::poll_until(10s, [&] { return tmux.screen().find("NAME THIS MINER") == std::string::npos; }))
      << tmux.screen();
  EXPECT_FALSE(tmux.rc().has_value()) << tmux.with_history();

  // q: the dashboard ends with status 0 (its node stopped with it).
  ASSERT_TRUE(tmux.keys("q"));
  ASSERT_TRUE(dt::poll_until(90s, [&] { return tmux.rc().has_value(); })) << tmux.screen() << net.sanitizer_reports("walker");
  EXPECT_EQ(tmux.rc(), 0) << tmux.with_history();
}
