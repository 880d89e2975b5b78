// The sync hero card, the sync log tab and the queues tab on a headless screen: goldens
// (text, RGB, bold) and the edge cases of each view.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ormek_top_views/console_glyphs.hpp"
#include "ormek_top_views/forge_ui.hpp"
#include "ormek_top_views/fmt.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_term/terminal.hpp"
#include "tabs/sync_views.hpp"

namespace {

using namespace ormek_top::sync_ui;
using namespace std::chrono_literals;
using ormek_top_term::Buffer;
using ormek_top_term::Color;
using ormek_top_term::Rect;
using ormek_top_term::Size;

const Instant T0 = Instant{} + 1000000s;
const Color kGreen = Color::of(75, 255, 122), kGrey = Color::of(116, 116, 146), kSand = Color::of(245, 200, 90),
            kCyan = Color::of(34, 245, 255), kRed = Color::of(255, 107, 107), kPink = Color::of(255, 77, 166),
            kMint = Color::of(102, 230, 140), kTeal = Color::of(79, 214, 224), kAmber = Color::of(255, 216, 82);

// Switches the process-wide ASCII setting for one scope and puts the old value back on exit,
// however the scope is left.
struct AsciiFlag {
  bool saved = ormek_top::console_glyphs::UI_ASCII.load();
  explicit AsciiFlag(bool on) { ormek_top::console_glyphs::UI_ASCII = on; }
  ~AsciiFlag() { ormek_top::console_glyphs::UI_ASCII = saved; }
};

// A drawn screen: rows as text, and the cell under the first occurrence of a text.
struct Screen {
  Buffer buf;
  explicit Screen(Size s) : buf(Rect{0, 0, s.cols, s.rows}) {}
  // Joins the cells' symbols as UTF-8. A cell with an empty symbol, such as the second half of a
  // wide glyph, adds nothing, so byte positions in the result are not columns.
  std::string row(uint16_t y) const {
    std::string r;
    for (uint16_t x = 0; x < buf.area().width; ++x) r += buf.at(x, y).symbol();
    return r;
  }
  std::string all() const {
    std::string a;
    for (uint16_t y = 0; y < buf.area().height; ++y) a += row(y) + "\n";
    return a;
  }
  bool has(std::string_view t) const { return all().find(t) != std::string::npos; }
  // The cell where `t` starts (the first row holding it).
  std::optional<ormek_top_term::Cell> cell(std::string_view t) const {
    // Builds each row cell by cell and stops once the text so far ends with t. A match is thus
    // noticed at its last cell, and the loop below counts back to its first.
    for (uint16_t y = 0; y < buf.area().height; ++y) {
      std::string r;
      for (uint16_t x = 0; x < buf.area().width; ++x) {
        if (r.size() >= t.size() && r.compare(r.size() - t.size(), t.size(), t) == 0) break;
        r += buf.at(x, y).symbol();
        if (r.size() >= t.size() && r.compare(r.size() - t.size(), t.size(), t) == 0) {
          // Walk back to the cell where `t` began.
          std::size_t bytes = t.size();
          // Takes each cell's bytes off the length of t until none are left. For "⚡a", 4 bytes:
          // the a leaves 3, the empty second half of the bolt takes none, and the bolt itself
          // brings it to 0.
          uint16_t cx = x;
          while (true) {
            bytes -= std::min(bytes, buf.at(cx, y).symbol().size());
            if (bytes == 0 || cx == 0) break;
            --cx;
          }
          while (cx > 0 && buf.at(cx, y).symbol().empty()) --cx;
          return buf.at(cx, y);
        }
      }
    }
    return std::nullopt;
  }
  // Colour of the first cell of t only, so callers pick a text that begins at the cell they mean.
  // A text that is not on the screen gives Color::none() rather than an error.
  Color fg(std::string_view t) const {
    const auto c = cell(t);
    return c ? c->fg : Color::none();
  }
};

std::string styled_of(const std::function<void(Buffer&, Rect)>& draw, Size size) {
  ormek_top_term::TestBackend be(size);
  ormek_top_term::Terminal term(be);
  term.draw([&](ormek_top_term::Frame& f) { draw(f.buffer(), f.area()); });
  return be.styled();
}

// A file that cannot be opened reads as an empty string, so a missing golden shows up as a
// mismatch. Binary mode keeps the bytes exactly as stored.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ---- scenarios shared by the goldens

P2PSyncState busy_state() {
  // A session far behind the head: 50,000 blocks are fetched but not verified, and 550,000 lie
  // between verified_to and the network tip.
  P2PSyncState st;
  st.network_tip = 2'400'000;
  st.verified_to = 1'850'000;
  st.downloaded_to = 1'900'000;
  st.contiguous_to = 1'900'000;
  st.headers_ingested = 1'234'567;
  st.commit_rate = 812.4;
  st.spine_rate = 640.0;
  st.continuity.continuity_score = 0.72;
  st.set_peers(5);
  st.bootstrap_seen_first = true;
  st.wedge_heals = 1;
  st.dial_failures = 2;
  st.updated_at = T0 - 4s;
  st.status_text = "";
  return st;
}

// The input keeps pointers to st and samples, so both must outlive it; changes made to st
// afterwards are seen by the next draw.
HeroInput hero_input(const P2PSyncState& st, const SpineSamples& samples) {
  HeroInput in;
  in.session = true;
  in.state = &st;
  in.app_tip = 2'399'990;
  in.tip_ok = true;
  in.fleet_answered = 2;
  in.fleet_total = 3;
  in.rate_est = 700.0;
  in.samples = &samples;
  in.pid = 4242;
  in.network_id = "ormek-g3";
  return in;
}

// seen and done are not const because drawing updates them; one pair of stores carries the history
// from frame to frame.
QueuesInput queues_input(const P2PSyncState& st, seen_map::Store& seen, done_log::Store& done) {
  QueuesInput in;
  in.state = &st;
  in.app_tip = 2'400'000;
  in.now = T0;
  in.now_ms = 1'800'000'000'000;
  in.network_id = "ormek-g3";
  in.seen = &seen;
  in.done = &done;
  // The cast comes before the shift, as 3 << 30 does not fit a 32-bit int. The first figure is
  // shown as the braid's size on disk and the second as the free space.
  in.disk = DiskFigures{uint64_t(3) << 30, uint64_t(40) << 30, uint64_t(100) << 30};
  auto& t = in.telemetry;
  t.chunk = 2048;
  t.fetched_to = 1'900'000;
  t.verified_to = 1'850'000;
  t.blocks = 90'000;
  t.rate = 1500.0;
  // Fields are state, peer, attempts, start, end and age in ms. The rows cover a claim under and
  // one over the 4,000 ms slow limit, one not sent yet, a fetched range starting at verified_to
  // and one left behind a hole at 1,852,048.
  t.rows = {
      {QueueRow::State::Claimed, "12D3KooWAlphaPeerLongName", 1, 1'902'048, 1'904'096, 2'500},
      {QueueRow::State::Claimed, "12D3KooWBeta", 3, 1'904'096, 1'906'144, 7'000},
      {QueueRow::State::Claimed, "", 0, 1'906'144, 1'908'192, 100},
      {QueueRow::State::Fetched, "", 0, 1'850'000, 1'852'048, 900},
      {QueueRow::State::Fetched, "", 0, 1'860'000, 1'862'048, 1'900},
      {QueueRow::State::Verified, "", 0, 1'848'000, 1'850'000, 0},
  };
  // Ages of 5, 25, 45 and 65 s, all inside the 150 s the list keeps. The last took 120 ms, below
  // the 250 ms from which a speed is worked out.
  for (int i = 0; i < 4; ++i)
    done.q.push_back(DoneRange{i % 2 ? "12D3KooWGamma" : "", T0 - std::chrono::seconds(5 + 20 * i),
                               1'800'000 + uint64_t(i) * 2048, 1'802'048 + uint64_t(i) * 2048,
                               i == 3 ? 120u : 900u + 300u * uint64_t(i), 2'400'000, i % 2 == 0});
  return in;
}

TEST(SyncViews, Goldens) {
  const auto st = busy_state();
  SpineSamples samples{{T0 - 40s, 1'820'000}, {T0, 1'850'000}};
  const std::string dir = std::string(ORMEK_TEST_DIR) + "/data/";
  std::vector<std::pair<std::string, std::function<void(Buffer&, Rect)>>> views = {
      {"sync_hero", [&](Buffer& b, Rect a) { draw_sync_hero_with(b, Rect{a.x, a.y, a.width, 11}, hero_input(st, samples)); }},
      {"sync_log",
       [&](Buffer& b, Rect a) {
         LogInput in;
         in.state = &st;
         in.app_tip = 2'400'000;
         in.rate_raw = 750.0;
         in.now = T0;
         in.lines = {"[sync] committed 2048 headers from 12D3KooWAlpha", "[tipfetch] live tip 2400000",
                     "[DBG] up=42s synced=1900000 tip=2400000", "[PANIC] worker ended", "[D] chunk TIMEOUT 1902048",
                     "[p2p-sync] peer +12D3KooWBeta"};
         render_sync_log_with(in).render(a, b);
       }},
      {"queues",
       [&](Buffer& b, Rect a) {
         // New stores for each draw; if they were kept across sizes, the completions would pile up
         // and the goldens would depend on the drawing order.
         seen_map::Store seen;
         done_log::Store done;
         draw_queues_with(b, a, queues_input(st, seen, done));
       }},
  };
  // With the variable set, even to an empty value, each golden is rewritten before it is compared,
  // so such a run checks a golden only against itself.
  const bool write = std::getenv("ORMEK_WRITE_GOLDENS") != nullptr;
  for (const auto& [name, draw] : views)
    for (const Size size : {Size{80, 24}, Size{200, 60}})
      for (const bool ascii : {false, true}) {
        AsciiFlag flag(ascii);
        const std::string file =
            fmt::format("{}_{}x{}{}.txt", name, size.cols, size.rows, ascii ? "_ascii" : "");
        const std::string got = styled_of(draw, size);
        // The temporary stream is closed at the end of this statement, so the next line reads the
        // finished file.
        if (write) std::ofstream(dir + file, std::ios::binary) << got;
        EXPECT_EQ(got, read_file(dir + file)) << file;
      }
}

// ---- helpers of the card

TEST(SyncHero, ShortTexts) {
  // Two units at most, the smaller padded to two digits. 90061 s is 25 h and 61 s: hours do not
  // roll over into days, and the last second is dropped.
  const std::pair<uint64_t, const char*> etas[] = {
      {0, "0s"}, {59, "59s"}, {60, "1m 00s"}, {3599, "59m 59s"}, {3600, "1h 00m"}, {90061, "25h 01m"}};
  for (const auto& [secs, want] : etas) EXPECT_EQ(fmt_eta_secs(secs), want) << secs;
  EXPECT_EQ(pad_to_slot("abc", 5), "abc  ");
  EXPECT_EQ(pad_to_slot("abcdef", 5), "abcdef");
  EXPECT_EQ(pad_to_slot("⚡a", 4), "⚡a ");  // the bolt takes two cells
}

TEST(SyncHero, SpineSamples) {
  SpineSamples h;
  record_spine_sample(h, T0, 100);
  record_spine_sample(h, T0 + 1s, 50'100);  // exactly 50,000 above: kept
  EXPECT_EQ(h.size(), 2u);
  record_spine_sample(h, T0 + 2s, 100'101);  // 50,001 above: a fresh history
  ASSERT_EQ(h.size(), 1u);
  record_spine_sample(h, T0 + 3s, 100'000);  // falling: a fresh history
  EXPECT_EQ(h.size(), 1u);

  SpineSamples two{{T0 - 100s, 1}, {T0 - 90s, 2}};
  record_spine_sample(two, T0, 3);  // the second-oldest is 90 s old: the oldest goes
  EXPECT_EQ(two.size(), 2u);
  SpineSamples three{{T0 - 40s, 1}, {T0 - 31s, 2}};
  // After this sample the second-oldest is 31 s old, which is past the limit, so the 40 s one
  // goes. The history keeps one sample beyond the limit as its far end.
  record_spine_sample(three, T0, 3);
  EXPECT_EQ(three.front().second, 2u);
  SpineSamples old{{T0 - 500s, 1}};
  record_spine_sample(old, T0, 2);  // two samples stay however old
  EXPECT_EQ(old.size(), 2u);
}

Screen hero(const HeroInput& in, uint16_t width = 200) {
  Screen s(Size{width, 11});
  draw_sync_hero_with(s.buf, s.buf.area(), in);
  return s;
}

TEST(SyncHero, Cases) {
  const SpineSamples none;
  // Thresholds come as pairs one block apart. A gap of 116,384 - 100,000 = 16,384 still reads
  // SYNCING and 16,383 reads TRACKING HEAD; 1,535 blocks behind reads SYNCED and 1,536 does not.
  struct Case {
    const char* name;
    std::function<void(HeroInput&, P2PSyncState&)> set;
    std::vector<const char*> shown;
    std::vector<const char*> absent;
  } cases[] = {
      {"no session, tip ok",
       [](HeroInput& in, P2PSyncState& st) {
         // Without a session the percentage rests on the tip check: the spine is at 0, yet tip_ok
         // gives 100.0%, and the next case, which differs only in tip_ok, gives 0.0%.
         in.session = false, in.app_tip = 2'000'000, in.tip_ok = true, st.set_peers(0);
       },
       {"100.0%", "◇ LIGHT MONITOR", "⛓ verifying integrity — spine 0 / tip 2,000,000 · fold ✓", "MONITOR",
        "MESH OFF · LIGHT MONITOR", "— (not joined)"},
       {"░"}},
      {"no session, no tip check",
       [](HeroInput& in, P2PSyncState& st) {
         in.session = false, in.app_tip = 2'000'000, in.tip_ok = false, st.set_peers(0);
       },
       {"  0.0%", "⛓ tip integrity — 10ms tip-proof …", "◇ LIGHT MONITOR", "MONITOR"},
       {"100.0%"}},
      {"connecting", [](HeroInput& in, P2PSyncState&) { in.app_tip = 0, in.tip_ok = false, in.rate_est = 0; },
       {"… CONNECTING", "  0.0%", "OFFLINE", "○ stalled"},
       {}},
      {"gap 16,384 not near head",
       [](HeroInput& in, P2PSyncState& st) { in.app_tip = 116'384, st.verified_to = 100'000, st.headers_ingested = 1; },
       {"⬇ SYNCING"},
       {}},
      {"gap 16,383 near head",
       [](HeroInput& in, P2PSyncState& st) { in.app_tip = 116'383, st.verified_to = 100'000, st.headers_ingested = 1; },
       {"≈ TRACKING HEAD"},
       {}},
      {"settle lag 1,023", [](HeroInput& in, P2PSyncState& st) { in.app_tip = 101'535, st.verified_to = 100'000; },
       {"◆ SYNCED", "eta — ", "DOCKED", "⛓ INTEGRITY VERIFIED — genesis→100,000 spine"},
       {}},
      {"settle lag 1,024", [](HeroInput& in, P2PSyncState& st) { in.app_tip = 101'536, st.verified_to = 100'000; },
       {"≈ TRACKING HEAD"},
       {"◆ SYNCED"}},
      {"break and note",
       [](HeroInput& in, P2PSyncState& st) {
         in.app_tip = 1000, st.spine_break = "parent linkage broken at h=7", st.status_text = "waiting";
       },
       {"⚠ STALLED — nudging peer", "fold ✗ break", "⛓ INTEGRITY BROKEN — parent linkage broken at h=7"},
       {}},
      {"fetched-to 1,000 above", [](HeroInput& in, P2PSyncState& st) {
         // The fetched-to figure needs a lead of more than 1,000 blocks: 11,000 - 10,000 leaves it
         // out, and the 11,001 of the next case shows it.
         in.app_tip = 900'000, st.verified_to = 10'000, st.downloaded_to = 11'000; },
       {"⛓ FULL ARCHIVE"},
       {"fetched-to"}},
      {"fetched-to 1,001 above", [](HeroInput& in, P2PSyncState& st) {
         in.app_tip = 900'000, st.verified_to = 10'000, st.downloaded_to = 11'001; },
       {"fetched-to 11,001 (+1,001 unverified)"},
       {}},
      {"chunk start 0", [](HeroInput&, P2PSyncState& st) { st.contiguous_to = 0; }, {"   chunk —"}, {}},
      {"chunk start saturates", [](HeroInput& in, P2PSyncState& st) {
         // contiguous_to is 10 below the largest uint64_t, so adding a chunk would wrap around;
         // the end is held at the maximum instead.
         in.app_tip = 0, st.contiguous_to = UINT64_MAX - 10; },
       {"[18,446,744,073,709,551,605..18,446,744,073,709,551,615]"},
       {}},
      {"dial failures",
       [](HeroInput&, P2PSyncState& st) {
         // With dial_hint empty the reason is taken from status_text, less its leading "✗ dial
         // failed: ", and follows the failure count.
         st.set_peers(0), st.dial_failures = 5, st.dial_hint = "", st.status_text = "✗ dial failed: no route";
       },
       {"✗5 dial fails: no route", "0 peers"},
       {}},
      {"heal 3", [](HeroInput&, P2PSyncState& st) { st.wedge_heals = 3; }, {"🔧 heal 3/3"}, {}},
      {"light monitor in sync",
       [](HeroInput& in, P2PSyncState& st) { in.app_tip = 1000, st.verified_to = 990, st.recent_only = true; },
       {"100.0%", "◇ LIGHT MONITOR tip 1,000", "⛓ TIP VERIFIED — recent window from a checkpoint (not genesis) · 990"},
       {}},
      {"unservable and stuck",
       [](HeroInput&, P2PSyncState& st) { st.unservable_height = 5, st.verify_break = "h=5: missing"; },
       {"✗ SPINE BREAK — STUCK"},
       {"UNSERVABLE"}},
  };
  for (const auto& c : cases) {
    P2PSyncState st;
    st.set_peers(5);
    HeroInput in = hero_input(st, none);
    c.set(in, st);
    in.state = &st;
    const Screen s = hero(in);
    for (const char* t : c.shown) EXPECT_TRUE(s.has(t)) << c.name << ": " << t << "\n" << s.all();
    for (const char* t : c.absent) EXPECT_FALSE(s.has(t)) << c.name << ": " << t << "\n" << s.all();
  }
}

TEST(SyncHero, RatesBarAndColours) {
  P2PSyncState st = busy_state();
  st.set_peers(0), st.dial_failures = 0, st.wedge_heals = 3;
  // Samples over 2.9 s: no spine rate, the fallback rate shows.
  SpineSamples short_h{{T0 - 2900ms, 1'000'000}, {T0, 1'800'000}};
  HeroInput in = hero_input(st, short_h);
  Screen s = hero(in);
  EXPECT_TRUE(s.has("rate 700 blk/s ~kalman   eta ")) << s.all();
  EXPECT_EQ(s.fg("🔧 heal 3/3"), kPink);
  EXPECT_EQ(s.fg("0 peers"), kRed);
  // Over 3 s and far from the head: the spine's own rate.
  SpineSamples long_h{{T0 - 10s, 1'800'000}, {T0, 1'850'000}};
  // 50,000 blocks in 10 s give the 5,000 blk/s; the 700 of rate_est moves to the download figure.
  in.samples = &long_h;
  s = hero(in);
  EXPECT_TRUE(s.has("verifying 5,000 blk/s  · download 700 blk/s   eta ")) << s.all();
  // A top row 3 columns wider than its text still gets a bar of 4 cells.
  const uint16_t text_cols = 60;
  s = hero(in, uint16_t(text_cols + 3 + 4));  // borders and padding take 4 columns
  const std::string top = s.row(1);
  // The bar's length is its filled and empty cells together. Stepping on by one byte lands inside
  // the three-byte glyph, where find cannot match, so none is counted twice.
  std::size_t cells = 0;
  for (std::size_t at = top.find("█"); at != std::string::npos; at = top.find("█", at + 1)) ++cells;
  for (std::size_t at = top.find("░"); at != std::string::npos; at = top.find("░", at + 1)) ++cells;
  EXPECT_EQ(cells, 4u) << top;
  EXPECT_EQ(s.fg("⬇ SYNCING"), kAmber);
}

// ---- the sync log

struct TempDir {
  // The process id in the name keeps test processes running side by side apart; the destructor
  // removes the directory even after a failed ASSERT.
  std::filesystem::path p = std::filesystem::temp_directory_path() / ("ormek-sync-log-" + std::to_string(::getpid()));
  TempDir() { std::filesystem::create_directories(p); }
  ~TempDir() { std::filesystem::remove_all(p); }
};

TEST(SyncLog, TailAndFilter) {
  TempDir dir;
  const std::string path = (dir.p / "log").string();
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(20'000, 'x') << "\n";  // pushed out of the tail window
    for (int i = 0; i < 60; ++i) out << "  [sync] line " << i << "  \r\n";
    out << "peer + untagged\n[DEBUG] x\n[D] x\n" << std::string(200, 'a') << " [tip]\n\xff\xfe [render] bad\n";
  }
  const auto lines = read_log_tail(path);
  ASSERT_EQ(lines.size(), 44u);
  EXPECT_EQ(lines.front(), "[sync] line 19");  // the 41 newest [sync] lines
  EXPECT_EQ(lines[40], "[sync] line 59");
  EXPECT_EQ(lines[41], "[D] x");
  // The [tip] tag stands after the 200 letters and is lost in the cut, so the filter has to look
  // at the whole line first. The size is 115 one-byte letters plus a three-byte ellipsis.
  EXPECT_EQ(lines[42].size(), 115 + std::string("…").size());  // cut to 116 characters
  EXPECT_EQ(lines[43], "\uFFFD\uFFFD [render] bad");
  EXPECT_TRUE(read_log_tail((dir.p / "missing").string()).empty());

  EXPECT_EQ(log_path("/home/u", "C:\\t"), "/home/u/.ormek-top.log");
  EXPECT_EQ(log_path(nullptr, "C:\\t"), "C:\\t\\ormek-top.log");
  EXPECT_EQ(log_path(nullptr, nullptr), "ormek-top.log");
}

Screen sync_log(const LogInput& in) {
  Screen s(Size{140, 20});
  render_sync_log_with(in).render(s.buf.area(), s.buf);
  return s;
}

TEST(SyncLog, Panel) {
  P2PSyncState st;
  st.network_tip = 1000;
  st.downloaded_to = 999;
  st.updated_at = T0 - 12s;
  LogInput in;
  in.state = &st;
  in.now = T0;
  in.rate_raw = 3.0;
  in.lines = {"[sync] err x", "[tipfetch] TIMEOUT", "[D] x", "[PANIC] p", "[DBG] d", "[tip] peer + y"};
  Screen s = sync_log(in);
  EXPECT_TRUE(s.has(" ● LIVE")) << s.all();
  EXPECT_TRUE(s.has(" 99.9%"));
  EXPECT_EQ(s.fg(" 99.9%"), kMint);
  EXPECT_TRUE(s.has("  " + [] { std::string b; for (int i = 0; i < 46; ++i) b += "█"; return b; }()));
  EXPECT_EQ(s.fg("  gap "), kGrey);
  EXPECT_EQ(s.fg("1  rate"), kMint);
  EXPECT_TRUE(s.has("✓ healthy — at tip, spine advancing, no breaks"));
  const std::pair<const char*, Color> colours[] = {{"[sync] err x", kSand}, {"[tipfetch] TIMEOUT", kTeal},
                                                   {"[D] x", kGrey},        {"[PANIC] p", kRed},
                                                   {"[DBG] d", Color::of(200, 182, 255)}, {"[tip] peer + y", kMint}};
  for (const auto& [t, c] : colours) EXPECT_EQ(s.fg(t), c) << t;

  st.updated_at = T0 - 13s;
  EXPECT_TRUE(sync_log(in).has(" (STALE) (13s)"));
  st.updated_at.reset();
  in.lines.clear();
  // With no update time the panel is stale without an age, and the same gap of 1 now reads as
  // syncing instead of healthy.
  s = sync_log(in);
  EXPECT_TRUE(s.has(" (STALE)   ")) << s.all();
  EXPECT_TRUE(s.has("(no sync activity logged yet — connecting to the mesh…)"));
  EXPECT_TRUE(s.has("⬇ syncing — spine advancing"));

  // The estimate is gap / rate: 1,000 / 2.0 = 500 s, shown as 8m, and 7,200 / 1.0 gives 2h 0m. A
  // gap of 0 shows a dash, and 0.5 blk/s is too slow for an estimate.
  struct Eta {
    uint64_t tip, fetched;
    double rate;
    const char* want;
  } etas[] = {{1000, 1000, 5, "eta —"}, {2000, 1000, 0.5, "eta …"}, {2000, 1000, 2.0, "eta 8m"},
              {8200, 1000, 1.0, "eta 2h 0m"}};
  for (const auto& e : etas) {
    st.network_tip = e.tip, st.downloaded_to = e.fetched;
    in.rate_raw = e.rate;
    EXPECT_TRUE(sync_log(in).has(e.want)) << e.want;
  }

  // Each message outranks the ones set before it: a verify break hides the spine break, which
  // hides the status text. Clearing both brings the text back.
  st.status_text = "dial failed";
  st.spine_break = "linkage";
  EXPECT_TRUE(sync_log(in).has("⚠ spine break: linkage"));
  st.verify_break = "h=9: bad";
  st.spine_break_height = 9;
  EXPECT_TRUE(sync_log(in).has("✗ SPINE BREAK — STUCK at h=9: h=9: bad"));
  st.verify_break.reset(), st.spine_break.reset();
  EXPECT_TRUE(sync_log(in).has("⚠ stalled: dial failed"));
}

// ---- the queues tab

struct Stores {
  seen_map::Store seen;
  done_log::Store done;
};

Screen queues(const QueuesInput& in, Size size = {200, 40}) {
  Screen s(size);
  draw_queues_with(s.buf, s.buf.area(), in);
  return s;
}

QueuesInput empty_input(Stores& st, const P2PSyncState* state) {
  QueuesInput in;
  in.state = state;
  in.now = T0;
  in.now_ms = 1'800'000'000'000;
  in.network_id = "ormek-g3";
  in.seen = &st.seen;
  in.done = &st.done;
  return in;
}

TEST(Queues, IdleLocalAndHostedBand) {
  Stores stores;
  P2PSyncState st;
  QueuesInput in = empty_input(stores, &st);
  Screen s = queues(in);
  EXPECT_TRUE(s.has("◈ FETCH QUEUES · ormek-g3 · light monitor (your node: tab 1)")) << s.all();
  EXPECT_TRUE(s.has("⇣ 0 fetching   ✓ 0 staged   chunk 0   rate —   eta —"));
  EXPECT_TRUE(s.has("… dialling bootstrap (retry 1/2/4s)"));
  EXPECT_TRUE(s.has("idle — the sync engine is not running"));
  EXPECT_EQ(s.row(3).find("█"), std::string::npos);  // tip 0: only "░"
  EXPECT_NE(s.row(3).find("░░░░"), std::string::npos);
  EXPECT_NE(s.row(5).find("#   RANGE"), std::string::npos);  // the band is 4 rows high

  // A hosted node without a queue answer: local mode, the band has the your-node line.
  in.phase = 1, in.node_height = 10, in.node_net_tip = 100, in.observed = {29.0, 50.0};
  s = queues(in);
  EXPECT_TRUE(s.has("light monitor (your node: tab 1)"));
  EXPECT_TRUE(s.has("height 10 of 100   applying measuring…   eta —   (tab 1)")) << s.all();
  // Each extra line in the band pushes the table down by one: its header is on row 5 when idle, 6
  // with the your-node line and 7 once the unservable height is added.
  EXPECT_NE(s.row(6).find("#   RANGE"), std::string::npos);
  st.unservable_height = 77;
  s = queues(in);
  EXPECT_TRUE(s.has("no reachable peer serves h=77"));
  EXPECT_NE(s.row(7).find("#   RANGE"), std::string::npos);
  // observed is the measured time in seconds and the rate. 29 s was too short, so the line said
  // measuring; at 31 s the rate counts, and (100 - 10) / 45 = 2 s.
  in.observed = {31.0, 45.0};
  EXPECT_TRUE(queues(in).has("applying 45 blk/s   eta 2s"));
}

TEST(Queues, NodeMode) {
  Stores stores;
  P2PSyncState st;
  QueuesInput in = empty_input(stores, &st);
  in.phase = 2, in.node_height = 500, in.node_peers = 4;
  std::string done;
  // Three kinds of completion: the first is 9,999 ms old, just inside the 10 s rate window; the
  // second is dated 5 s ahead; the other 298 are 10,001 ms old, just outside it. Their 1,000
  // blocks each would swamp the rate if counted.
  for (int i = 0; i < 300; ++i)
    done += fmt::format("{}{{\"from\":{},\"to\":{},\"peer\":\"p{}\",\"ms\":300,\"blocks\":{},\"ok\":true,\"at_ms\":{}}}",
                        i ? "," : "", i * 10, i * 10 + 10, i, i == 0 ? 7 : i == 1 ? 11 : 1000,
                        i == 0 ? in.now_ms - 9'999 : i == 1 ? in.now_ms + 5000 : in.now_ms - 10'001);
  // The doubled braces are fmt's escape for JSON braces. The later range is listed first, yet the
  // rows come back ordered by start; received_blocks, being text, reads as 0 without spoiling the
  // rest.
  in.node_queue = fmt::format(
      "{{\"in_flight\":[{{\"from\":700,\"to\":800,\"peer\":\"n1\",\"since_ms\":{},\"busy\":2}},"
      "{{\"from\":600,\"to\":700,\"peer\":\"n2\",\"since_ms\":1}}],\"done\":[{}],\"chunk\":100,\"received_blocks\":"
      "\"bad\"}}",
      in.now_ms - 2000, done);
  const auto q = parse_node_queue(*in.node_queue, 0, 500, T0, in.now_ms);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->telemetry.rows[0].start, 600u);
  EXPECT_EQ(q->telemetry.rows[1].peer, "n1 busy×2");
  EXPECT_EQ(q->telemetry.rows[1].age_ms, 2000u);
  EXPECT_EQ(q->telemetry.blocks, 0u);
  EXPECT_EQ(q->telemetry.fetched_to, 3000u);
  EXPECT_DOUBLE_EQ(q->telemetry.rate, 1.8);  // 7 + 11 over 10 s; 10,001 ms ago does not count
  EXPECT_EQ(q->done[1].at, T0);              // ahead of now
  Screen s = queues(in);
  EXPECT_TRUE(s.has("your node's downloads")) << s.all();
  // The log holds 256 entries, so 44 of the 300 are left out. They come off the far end: the last
  // one kept is number 255, starting at 2,550.
  EXPECT_EQ(stores.done.q.size(), 256u);
  EXPECT_EQ(stores.done.q.back().from, 2550u);
  EXPECT_FALSE(parse_node_queue("{\"done\":[]}", 0, 0, T0, 0));
  EXPECT_FALSE(parse_node_queue("[1]", 0, 0, T0, 0));
  EXPECT_FALSE(parse_node_queue("{\"in_flight\":", 0, 0, T0, 0));
}

TEST(Queues, LocalCompletions) {
  Stores stores;
  P2PSyncState st;
  QueuesInput in = empty_input(stores, &st);
  in.telemetry.chunk = 100;
  in.telemetry.rows = {{QueueRow::State::Claimed, "pA", 1, 0, 100, 1234},
                       {QueueRow::State::Verified, "", 0, 100, 200, 0}};
  // The first draw only notes the rows. The local view learns of a completion by a row being gone
  // at the next draw, so it takes two draws to log one.
  queues(in);
  EXPECT_TRUE(stores.done.q.empty());
  in.telemetry.rows.clear();
  in.now = T0 + 1s;
  queues(in);
  ASSERT_EQ(stores.done.q.size(), 2u);
  for (const auto& e : stores.done.q) {
    EXPECT_EQ(e.at, T0 + 1s);
    // A claimed row that vanished passes on its peer and its last age as ms and is not ok, meaning
    // fetched but not verified; a verified one is ok, with no peer or time.
    if (e.from == 0) {
      EXPECT_TRUE(e.peer == "pA" && e.ms == 1234 && !e.ok);
    } else {
      EXPECT_TRUE(e.from == 100 && e.peer.empty() && e.ms == 0 && e.ok);
    }
  }
  // 150 s exactly stays, a moment more goes.
  in.now = T0 + 151s;
  queues(in);
  EXPECT_EQ(stores.done.q.size(), 2u);
  in.now = T0 + 151s + 1ms;
  queues(in);
  EXPECT_TRUE(stores.done.q.empty());
}

TEST(Queues, BandFigures) {
  Stores stores;
  P2PSyncState st;
  QueuesInput in = empty_input(stores, &st);
  // Nothing is fetched or verified, so the gap equals the tip: grey up to 100,000 and pink from
  // 100,001. Searching for the digits with "peers" after them picks out the gap figure.
  struct Gap {
    uint64_t tip;
    Color c;
  } gaps[] = {{100'000, kGrey}, {100'001, kPink}};
  for (const auto& g : gaps) {
    in.app_tip = g.tip;
    EXPECT_EQ(queues(in).fg(fmt::format("{}   peers", ormek_top::tabs_ui::group(g.tip))), g.c) << g.tip;
  }
}


// A queues tab whose left column is `h` rows high and `w` columns wide.
Screen table(QueuesInput in, uint16_t h, uint16_t w = 120) {
  // The tab takes 43 columns and 6 rows around that column. in is copied, but the stores behind
  // its pointers are shared, so completions persist between calls.
  return queues(in, Size{uint16_t(w + 43), uint16_t(h + 6)});
}

QueueRow claimed(uint64_t start, uint64_t age, uint8_t attempts = 1, std::string peer = "pA") {
  return {QueueRow::State::Claimed, std::move(peer), attempts, start, start + 100, age};
}

TEST(RangeTable, RowsAndCuts) {
  Stores stores;
  P2PSyncState st;
  QueuesInput in = empty_input(stores, &st);
  in.app_tip = 100'000;
  in.telemetry.chunk = 100;
  for (uint64_t i = 0; i < 5; ++i) in.telemetry.rows.push_back(claimed(1000 + 100 * i, 10));
  Screen s = table(in, 2);
  EXPECT_TRUE(s.has("… 5 more — enlarge the window")) << s.all();
  EXPECT_FALSE(s.has(" 1   1,000..1,100"));

  // H = 10, 5 rows: the completed list has room for its summary and two entries.
  for (int i = 0; i < 4; ++i) stores.done.q.push_back(DoneRange{"", T0 - 1s, 0, 100, 500, 0, true});
  s = table(in, 10);
  EXPECT_TRUE(s.has(" ✔ COMPLETED — last 150s: 4 ranges  400 blocks  peak 200 blk/s")) << s.all();
  std::size_t entries = 0;
  for (std::size_t at = s.all().find("  ⛓ 0..100"); at != std::string::npos; at = s.all().find("  ⛓ 0..100", at + 1))
    ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST(RangeTable, ClaimedRows) {
  struct Case {
    uint64_t age;
    uint8_t attempts;
    std::string peer;
    // Nine cells stand for 8,000 ms, rounded: 4,000 gives 4.5, drawn as 5, and 7,000 gives 7.9,
    // drawn as 8.
    const char* bar;
    Color bar_c;
    const char* note;
    Color note_c;
    // A peer name of 13 characters fits whole; one of 16 is cut to 12 plus an ellipsis. The ×N of
    // repeated asks comes after the cut.
    const char* peer_text;
  } cases[] = {
      {4000, 1, "pA", "█████░░░░", kSand, "downloading", kGreen, "pA"},
      {4001, 1, "pA", "█████░░░░", kSand, "slow peer", kSand, "pA"},
      {7000, 1, "pA", "████████░", kRed, "slow peer", kSand, "pA"},
      {8000, 1, "pA", "█████████", kRed, "slow peer", kSand, "pA"},
      {8001, 1, "pA", "█████████", kRed, "timed out — will be re-asked", kRed, "pA"},
      {100, 2, "pA", "░░░░░░░░░", kGreen, "redundant ×2, first reply wins", kGreen, "pA ×2"},
      {100, 0, "pA", "░░░░░░░░░", kGreen, "claimed, not sent yet", kGrey, "— not sent yet"},
      {100, 3, "0123456789abcdef", "░░░░░░░░░", kGreen, "redundant ×3", kGreen, "0123456789ab… ×3"},
      {100, 1, "0123456789abc", "░░░░░░░░░", kGreen, "downloading", kGreen, "0123456789abc "},
  };
  for (const auto& c : cases) {
    // New stores, or the row of one case would turn up as a completion in the next.
    Stores stores;
    P2PSyncState st;
    QueuesInput in = empty_input(stores, &st);
    in.app_tip = 100'000;
    in.telemetry.chunk = 100;
    in.telemetry.rows = {claimed(1000, c.age, c.attempts, c.peer)};
    const Screen s = table(in, 10, 200);
    EXPECT_EQ(s.fg(std::string(c.bar) + "  ⇣"), c.bar_c) << c.age << "\n" << s.all();
    EXPECT_EQ(s.fg(c.note), c.note_c) << c.note;
    EXPECT_TRUE(s.has(c.peer_text)) << c.peer_text;
    const std::string age = c.age < 1000 ? fmt::format("{}ms", c.age) : fmt::format("{:.1f}s", double(c.age) / 1000);
    // The age turns red only past 8,000 ms, later than the bar, which is red at 7,000 already.
    EXPECT_EQ(s.fg(age), c.age > 8000 ? kRed : kGrey) << age;
  }
}

TEST(RangeTable, OtherRowsAndColumns) {
  Stores stores;
  P2PSyncState st;
  QueuesInput in = empty_input(stores, &st);
  in.telemetry.chunk = 100;
  in.telemetry.verified_to = 2000;
  // The first range starts at verified_to, so it is next in line. The second is fetched too but
  // has to wait for the one before it, which its note calls the gap at 2,000.
  in.telemetry.rows = {{QueueRow::State::Fetched, "", 0, 2000, 2100, 10},
                       {QueueRow::State::Fetched, "", 0, 2100, 2200, 10},
                       claimed(5000, 0)};
  Screen s = table(in, 10, 150);
  EXPECT_EQ(s.fg("next to verify"), kCyan) << s.all();
  EXPECT_EQ(table(in, 10, 200).fg("blocked by gap @ 2,000"), kSand);
  EXPECT_TRUE(s.has("   100 ─────────"));  // tip 0: end - start
  EXPECT_TRUE(s.has("        —      0ms       —"));  // age 0: no rate; tip 0: no position
  EXPECT_TRUE(s.has("NOTE"));
  EXPECT_FALSE(table(in, 10, 149).has("NOTE"));
  EXPECT_FALSE(table(in, 10, 149).has("next to verify"));
  // The tip lowers the block count of the range holding it.
  in.app_tip = 2050;
  // Both ends count: from 2,000 up to the tip at 2,050 there are 51 blocks, not the 100 of the
  // whole range.
  EXPECT_TRUE(table(in, 10, 150).has("    51 ─────────"));
}

TEST(RangeTable, CompletedList) {
  Stores stores;
  P2PSyncState st;
  QueuesInput in = empty_input(stores, &st);
  // 249 ms counts as instant and is left out of the peak; 250 ms is the shortest time that is
  // measured, and 1,000 blocks in 0.25 s give the 4000 blk/s.
  stores.done.q.push_back(DoneRange{"", T0, 0, 1000, 249, 0, false});
  stores.done.q.push_back(DoneRange{"0123456789abcdefghij", T0 - 20s, 0, 1000, 250, 0, false});
  Screen s = table(in, 10);
  EXPECT_TRUE(s.has("peak 4000 blk/s  instant 1 (cached/dup — not measurable)")) << s.all();
  EXPECT_EQ(s.fg("     inst "), kPink);
  EXPECT_TRUE(s.has("0123456789abcdef… "));
  EXPECT_EQ(s.fg("  ✔ 0..1,000"), kGreen);
  for (int i = 0; i < 254; ++i) stores.done.q.push_back(DoneRange{"", T0, 0, 1, 500, 0, true});
  in.now = T0;  // a frame without rows keeps the 256 entries
  s = table(in, 10);
  EXPECT_TRUE(s.has(" — last 150s: 256+ ranges (log full) ")) << s.all();
}

TEST(Queues, DialNotesBarPeersDisk) {
  // With a peer connected, nothing about dialling is shown. Without one, the refusal note needs a
  // count above 0; its reason is trimmed, and a blank one becomes "mesh unreachable".
  struct Note {
    uint32_t peers;
    uint64_t refused;
    std::string err;
    const char* want;
  } notes[] = {{0, 3, "  no route  ", "   ⚠ 3 dial(s) refused — no route"},
               {0, 3, "   ", "   ⚠ 3 dial(s) refused — mesh unreachable"},
               {0, 0, "x", "   … dialling bootstrap (retry 1/2/4s)"},
               {1, 3, "x", "peers 1 "}};
  for (const auto& n : notes) {
    Stores stores;
    P2PSyncState st;
    st.set_peers(n.peers), st.dial_failures = n.refused, st.status_text = n.err;
    const Screen s = queues(empty_input(stores, &st));
    EXPECT_TRUE(s.has(n.want)) << n.want << "\n" << s.all();
    if (n.peers) {
      EXPECT_FALSE(s.has("dial"));
    }
  }
  {
    Stores stores;
    P2PSyncState st;
    QueuesInput in = empty_input(stores, &st);
    // Of 10 cells, 50 of 100 verified fills 5; fetched up to 75 reaches 7.5, rounded to 8, so 3
    // are shaded.
    in.app_tip = 100, in.telemetry.verified_to = 50, in.telemetry.fetched_to = 75;
    const Screen s = queues(in, Size{16, 12});  // a band 12 wide: W = 10
    EXPECT_EQ(s.row(3), "│ █████▒▒▒░░   │") << s.all();
  }
  Stores stores;
  P2PSyncState st;
  QueuesInput in = empty_input(stores, &st);
  // The 20-character peer is cut to 15 plus an ellipsis in this panel, and 9,000 ms is past the
  // 8,000 ms limit, so its age is red.
  in.telemetry.rows = {claimed(0, 9000, 1, "ABCDEFGHIJKLMNOPQRST")};
  in.disk = DiskFigures{std::nullopt, uint64_t(5) << 30, uint64_t(0)};
  const Screen s = queues(in);
  EXPECT_TRUE(s.has("  ABCDEFGHIJKLMNO…   1 rng  oldest 9.0")) << s.all();  // the panel cuts the "s"
  EXPECT_EQ(s.fg("9.0 │"), kRed);
  EXPECT_TRUE(s.has("disk free       5.0 GB "));
  EXPECT_EQ(s.fg("5.0 GB "), kSand);
  EXPECT_TRUE(s.has("braid on disk   — "));
}

TEST(Queues, HostedNodeMotion) {
  // The node-sync card's record (the process keeps one, which other tests in this
  // process may have started; this one is the test's own): the first call starts it.
  ormek_top::forge_ui::Tracker tr;
  const auto observe_at = [&tr](uint64_t height, auto now) { return ormek_top::forge_ui::observe_on(tr, height, now); };
  EXPECT_EQ(observe_at(1000, T0), std::make_pair(0.0, 0.0));
  EXPECT_EQ(observe_at(1500, T0 + 500ms).second, 0.0);  // under a second: no sample
  // The pair is the seconds since the first call and the rate. The 1,500 seen at 500 ms was not
  // kept, or 1,100 would read as a fall; the rate is 1,100 - 1,000 over 1 s.
  EXPECT_EQ(observe_at(1100, T0 + 1s), std::make_pair(1.0, 100.0));
  // A new speed weighs 0.3 against 0.7 for the rate so far: 60 + 70 = 130 blk/s.
  EXPECT_DOUBLE_EQ(observe_at(1300, T0 + 2s).second, 0.3 * 200 + 0.7 * 100);
  EXPECT_EQ(observe_at(1200, T0 + 3s).second, 0.0);  // falling
  EXPECT_EQ(observe_at(400'000, T0 + 4s).second, 0.0);  // faster than 250,000 blk/s
}

}  // namespace
