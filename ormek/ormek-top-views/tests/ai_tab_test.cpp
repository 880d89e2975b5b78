// The AI tab's body on a headless terminal from frozen state and seams: goldens at 80x24
// and 200x60, and the view's rules (status lines, progress block, filter, scrolling).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "ormek_top_views/ai_tab_ui.hpp"
#include "ormek_top_term/backend.hpp"
#include "ormek_top_term/terminal.hpp"

namespace {

namespace ui = ormek_top::tabs_ui;
namespace term = ormek_top_term;
using namespace std::chrono_literals;

// The now seam returns this same instant, so ages written as kT0 minus a duration come out exact
// on each run.
const ui::AiInstant kT0 = ui::AiInstant{} + 100000s;

// What the fake seams answer with, plus a record of each request for scopes.
struct Frozen {
  bool local = true;
  ui::AiCaps caps{ui::AiCaps::State::Known, {"completion", "tools", "thinking"}};
  ui::AiLoadReading load{};
  std::vector<std::pair<bool, std::optional<std::string>>> scope_calls;
};

// The lambdas hold the Frozen by reference: it must outlive the seams, and changes made to it
// later still show. The counts depend on the scopes passed in, so a wrong scope list shows up as a
// wrong number: four local scopes give 8 tools in the abilities line, one remote scope gives 3
// tool definitions.
ui::AiTabSeams seams_of(Frozen& f) {
  ui::AiTabSeams s;
  s.now = [] { return kT0; };
  s.ollama_is_local = [&f] { return f.local; };
  s.model_caps = [&f](const std::string&) { return f.caps; };
  s.abilities_line = [](const ui::AiCaps& c, const std::vector<uint8_t>& scopes) {
    if (c.state == ui::AiCaps::State::Checking) return std::string(" 🔧 checking what this model can do…");
    return " 🔧 MCP tools ✓ it can call " + std::to_string(scopes.size() * 2) + " ORMEK tools";
  };
  s.tool_names_text = [](const std::vector<uint8_t>&) { return std::string("pools · supply · balance"); };
  s.granted_scopes = [&f](bool off, const std::optional<std::string>& env) {
    f.scope_calls.emplace_back(off, env);
    return off ? std::vector<uint8_t>{0} : std::vector<uint8_t>{0, 1, 2, 3};
  };
  s.tool_def_count = [](const std::vector<uint8_t>& scopes) { return scopes.size() * 3; };
  s.load_reading = [&f] { return f.load; };
  return s;
}

// A chat with a reply still on its way: entry 6 is the empty assistant line the answer will fill,
// and reply_index must point at it. The first answer has a "\r\n" and a final newline, so the
// goldens cover both.
ui::AiTabState chat_state() {
  ui::AiTabState s;
  s.model = "qwen3:8b";
  s.installed_models = 3;
  s.skills_note = "2 signed skills";
  s.lines = {{"user", "How is new ORMEK created?"},
             {"assistant",
              "New ORMEK comes from the block reward: every block pays its producer, and the reward "
              "shrinks on a fixed schedule.\r\nFees go to the producer as well.\n"},
             {"tool", "pools: 3 live"},
             {"user", "What is a note?"},
             {"assistant", "A note is a private coin: only its owner can see or spend it."},
             {"user", "And the bridge?"},
             {"assistant", ""}};
  s.busy = true;
  s.reply_index = 6;
  s.asked_at = kT0 - 12300ms;
  s.first_token_at = kT0 - 10s;
  s.text_pieces = 100;
  s.usual_answer_tokens = 240;
  s.queue = {"what about fees?"};
  s.input = "typing";
  return s;
}

struct Drawn {
  std::string screen;
  ui::AiTabScroll scroll;
};

// Draws one frame and copies the screen out before the backend goes away. The scroll figures come
// from the view's return value, not from the state passed in. Plain text suits the rule tests; the
// goldens ask for the styled form so that a change of colour fails too.
Drawn draw(term::Size size, const ui::AiTabState& st, Frozen& f, bool styled = false) {
  term::TestBackend be(size);
  term::Terminal t(be);
  ui::AiTabScroll out;
  const auto seams = seams_of(f);
  t.draw([&](term::Frame& fr) { out = ui::draw_ai_tab(fr, st, seams, fr.area()); });
  return {styled ? be.styled() : be.text(), out};
}

// A missing file reads as an empty string, so a golden that was never written fails the
// comparison.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void golden(const std::string& file, const std::string& got) {
  const std::string path = std::string(ORMEK_TEST_DIR) + "/data/" + file;
  // With the variable set to anything, the file is written first and then compared with itself, so
  // such a run records and does not check. The temporary stream closes at the end of this
  // statement, which must happen before the read below.
  if (std::getenv("ORMEK_WRITE_GOLDENS")) std::ofstream(path, std::ios::binary) << got;
  EXPECT_EQ(got, read(path)) << file;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The screen's rows, one string each.
std::vector<std::string> rows(const std::string& screen) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < screen.size()) {
    // "a\nb\n" gives two rows, as the final newline opens no third. Rows are byte strings, so
    // offsets into them count bytes, not cells.
    const std::size_t nl = screen.find('\n', at);
    out.push_back(screen.substr(at, nl - at));
    at = nl == std::string::npos ? screen.size() : nl + 1;
  }
  return out;
}

// The view's scope request depends on this process-wide variable, so each test that draws sets or
// clears it first. Null removes it, while "" sets it to an empty value, which is a different case.
// The destructor removes it and does not bring back an earlier value.
struct ScopesEnv {
  explicit ScopesEnv(const char* v) {
    if (v) ::setenv("ORMEK_AI_REMOTE_SCOPES", v, 1);
    else ::unsetenv("ORMEK_AI_REMOTE_SCOPES");
  }
  ~ScopesEnv() { ::unsetenv("ORMEK_AI_REMOTE_SCOPES"); }
};

TEST(AiTab, Goldens) {
  ScopesEnv env(nullptr);
  for (term::Size size : {term::Size{80, 24}, term::Size{200, 60}}) {
    const std::string tag = std::to_string(size.cols) + "x" + std::to_string(size.rows);
    Frozen f;
    // GPU percent, video memory used and total in MB, CPU percent: 6963 of 8192 reads as 6.8/8.0
    // GB.
    f.load = {62, 6963, 8192, 41};
    golden("ai_tab_chat_" + tag + ".txt", draw(size, chat_state(), f, true).screen);
    // The second pair of goldens has no messages and no model, which brings up the welcome text
    // with its skill names.
    Frozen w;
    ui::AiTabState welcome;
    welcome.skill_names = {"ormek-basics", "bridge"};
    golden("ai_tab_welcome_" + tag + ".txt", draw(size, welcome, w, true).screen);
  }
}

// The "no model" and "setup" cases also have a known tool list, which shows that it is the missing
// model or the running setup that hides the second line. The "cloud" case keeps the local flag on,
// so the model's name alone must mark it as running off this computer.
TEST(AiTab, StatusLines) {
  ScopesEnv env(nullptr);
  struct Case {
    const char* what;
    std::optional<std::string> model;
    bool setup, local;
    ui::AiCaps::State caps;
    std::vector<std::string> shows;
  } cases[] = {
      {"no model", std::nullopt, false, true, ui::AiCaps::State::Known,
       {" 🧠 no local model yet — auto-setup runs at start-up and when this tab opens; type `setup` + Enter (or F5) to "
        "run it again   ·   🔏 skills: 2 signed skills"}},
      {"setup", "qwen3:8b", true, true, ui::AiCaps::State::Known,
       {" 🧠 setting up your local AI — progress below   ·   🔏 skills: 2 signed skills"}},
      {"local", "qwen3:8b", false, true, ui::AiCaps::State::Known,
       {" 🧠 local model: qwen3:8b (type `model` to change)   ·   3 available   ·   🔏 skills: 2 signed skills   ·   "
        "Enter sends · F5 re-setup · F6 reload skills · Tab leaves",
        " 🔧 MCP tools ✓ it can call 8 ORMEK tools"}},
      {"cloud", "Claude-Sonnet", false, true, ui::AiCaps::State::Known,
       {" 🧠 Claude at Anthropic: Claude-Sonnet (type `claude` for details, `model` to change)   ·   Enter sends · Tab "
        "leaves   ·   🔏 skills: 2 signed skills",
        " 🔧 3 ORMEK tools offered to Claude (network): it runs off this computer, so "
        "ORMEK_AI_REMOTE_SCOPES=wallet,payments grants more"}},
      {"checking", "qwen3:8b", false, true, ui::AiCaps::State::Checking, {" 🔧 checking what this model can do…"}},
  };
  for (const auto& c : cases) {
    Frozen f;
    f.local = c.local;
    f.caps.state = c.caps;
    ui::AiTabState s;
    s.model = c.model;
    s.setup_running = c.setup;
    s.installed_models = 3;
    s.skills_note = "2 signed skills";
    // At 400 columns the longest status line fits in one row and can be compared without cuts.
    const auto screen = draw({400, 30}, s, f).screen;
    const auto r = rows(screen);
    // The newline between the two rows keeps a match from running across them.
    for (const auto& want : c.shows) EXPECT_TRUE(has(r[0] + "\n" + r[1], want)) << c.what << "\n" << r[0] << "\n" << r[1];
    // The field is a C string; without the conversion this would compare pointers.
    if (c.what == std::string("no model") || c.what == std::string("setup")) {
      EXPECT_EQ(r[1].find_first_not_of(' '), std::string::npos) << c.what;
    }
  }
}

// Cyan needs both a known list and "tools" in it. The colour is read from the first cell of the
// second row, so it holds whatever the wording is.
TEST(AiTab, LineTwoColours) {
  ScopesEnv env(nullptr);
  const term::Color dim = term::Color::of(116, 116, 146), gold = term::Color::of(255, 216, 82),
                    cyan = term::Color::of(34, 245, 255);
  const std::pair<ui::AiCaps, term::Color> cases[] = {
      {{ui::AiCaps::State::Checking, {}}, dim},
      {{ui::AiCaps::State::Known, {"completion", "tools"}}, cyan},
      {{ui::AiCaps::State::Known, {"completion"}}, gold},
      {{ui::AiCaps::State::Unknown, {"tools"}}, gold},  // only a known list counts
  };
  for (const auto& [caps, colour] : cases) {
    Frozen f;
    f.caps = caps;
    ui::AiTabState s;
    s.model = "qwen3:8b";
    term::TestBackend be({120, 20});
    term::Terminal t(be);
    const auto seams = seams_of(f);
    t.draw([&](term::Frame& fr) { ui::draw_ai_tab(fr, s, seams, fr.area()); });
    EXPECT_EQ(be.buffer().at(0, 1).fg, colour) << int(caps.state);
  }
}

// Off-device is true for a remote server and also for a Claude model on a local one. The variable
// is passed on as it is: empty stays an empty string, and only unset or non-Unicode text becomes
// none.
TEST(AiTab, ScopesAskedWithTheRemoteSetting) {
  struct Case {
    const char* env;
    std::optional<std::string> model;
    bool local, want_off;
    std::optional<std::string> want_env;
  } cases[] = {
      {nullptr, "qwen3:8b", true, false, std::nullopt},
      {"wallet", "qwen3:8b", false, true, "wallet"},
      {"\xff\xfe", "claude", true, true, std::nullopt},  // not Unicode: unset
      {"", std::nullopt, true, false, ""},
  };
  for (const auto& c : cases) {
    ScopesEnv env(c.env);
    // Fresh for each case, since the recorded calls would otherwise add up and break the count
    // below.
    Frozen f;
    f.local = c.local;
    ui::AiTabState s;
    s.model = c.model;
    draw({80, 24}, s, f);
    // One frame asks for the scopes exactly once, even without a model. This has to be an ASSERT
    // because the next checks index the first call.
    ASSERT_EQ(f.scope_calls.size(), 1u);
    EXPECT_EQ(f.scope_calls[0].first, c.want_off);
    EXPECT_EQ(f.scope_calls[0].second, c.want_env);
  }
}

// The first message must take a heading, two text rows and one blank row. If the "\r\n" or the
// final newline made a row of its own, the second heading would move down from row 7. In the
// second message the escape byte becomes a replacement mark, which leaves "[2J" as plain text, the
// direction override is replaced too, and the tab turns into a space.
TEST(AiTab, MessageLinesAndFilter) {
  ScopesEnv env(nullptr);
  Frozen f;
  ui::AiTabState s;
  s.model = "qwen3:8b";
  s.lines = {{"assistant", "a\r\nb\n"}, {"user", "x\x1b[2Jy \u202eevil\tz"}};
  const auto r = rows(draw({60, 20}, s, f).screen);
  // Row 2 is the conversation block's top border.
  EXPECT_TRUE(r[3].starts_with("moe › "));
  EXPECT_EQ(r[4].substr(0, 4), "  a ");
  EXPECT_EQ(r[5].substr(0, 4), "  b ");
  EXPECT_EQ(r[6].find_first_not_of(' '), std::string::npos);
  EXPECT_TRUE(has(r[7], "you ›"));
  EXPECT_TRUE(has(r[8], "  x\uFFFD[2Jy \uFFFDevil z")) << r[8];

  // Tab becomes a space and newline stays. The six control and direction characters give one mark
  // each, also the one that takes two bytes, so the count of marks equals the count of characters.
  EXPECT_EQ(ui::ai_display_text("a\tb\nc\x7f\xc2\x85\u061c\u200e\u2066\u2069d"), "a b\nc\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDd");
}

// The bar has 24 cells: 100 of 300 expected pieces fills 8, and the cap of 95 % gives 22.8, drawn
// as 23. With 240 expected and 100 there, 140 remain, which at 2 per second is 70 seconds. The
// closing "300s" is the time since the question.
TEST(AiTab, ProgressBlock) {
  ScopesEnv env(nullptr);
  struct Case {
    const char* what;
    uint64_t pieces;
    double usual, rate_secs;  // seconds since the first token
    uint64_t thinking;
    std::string shows;
  } cases[] = {
      // 100 pieces, usual 10 (under 20: 300 expected), 0.4 tok/s.
      {"short usual answers", 100, 10, 250, 0, "████████░░░░░░░░░░░░░░░░ 100 tok · 0.4 tok/s · eta — · 300s"},
      {"bar stops at 95 %", 1000, 500, 100, 0, "███████████████████████░ 1000 tok · 10.0 tok/s · eta ~0s (est.)"},
      {"eta from the rate", 100, 240, 50, 0, " 100 tok · 2.0 tok/s · eta ~70s (est.) · 300s"},
      {"waiting", 0, 0, 0, 0, "waiting for the model (loading / reading the prompt) · 300s"},
      {"thinking", 0, 0, 0, 812, "thinking · 812 chars of reasoning · 300s"},
      {"one piece: no rate", 1, 0, 10, 0, " 1 tok · 0.0 tok/s · eta — · 300s"},
  };
  for (const auto& c : cases) {
    Frozen f;
    ui::AiTabState s;
    s.model = "qwen3:8b";
    s.lines = {{"user", "q"}, {"assistant", ""}};
    s.busy = true;
    s.reply_index = 1;
    s.asked_at = kT0 - 300s;
    // Left unset in the waiting and thinking cases, as no token has come yet. The cast is needed
    // because fractional seconds do not convert to whole clock ticks by themselves.
    if (c.rate_secs > 0) s.first_token_at = kT0 - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                          std::chrono::duration<double>(c.rate_secs));
    s.text_pieces = c.pieces;
    s.usual_answer_tokens = c.usual;
    s.thinking_chars = c.thinking;
    const auto screen = draw({140, 30}, s, f).screen;
    EXPECT_TRUE(has(screen, c.shows)) << c.what << "\n" << screen;
    // Row 6 follows from the layout: two status rows, the border, then the question's heading,
    // text and blank row.
    EXPECT_TRUE(rows(screen)[6].starts_with("moe ›  ⠋ ")) << c.what;  // the empty reply entry is skipped
  }
}

// 49 and 50 percent sit on either side of the colour change. Memory is given in MB and shown in
// GB, so 1536 reads as 1.5. When the used memory is missing, the GPU part shrinks to a dash
// although the percentage is known.
TEST(AiTab, LoadLine) {
  ScopesEnv env(nullptr);
  const term::Color amber = term::Color::of(245, 200, 90), live = term::Color::of(75, 255, 122);
  struct Case {
    ui::AiLoadReading load;
    bool local;
    std::string shows;
    std::optional<term::Color> colour;
  } cases[] = {
      {{49, 1024, 8192, std::nullopt}, true, "GPU  49% · VRAM 1.0/8.0 GB", amber},
      {{50, 1536, 8192, 7}, true, "GPU  50% · VRAM 1.5/8.0 GB · CPU 7%", live},
      {{50, std::nullopt, 8192, std::nullopt}, true, "GPU —", std::nullopt},
      {{}, false, "GPU remote · CPU 3%", std::nullopt},
  };
  // Taken by copy because the remote case gets its CPU figure added here.
  for (auto c : cases) {
    if (!c.local) c.load.cpu_percent = 3;
    Frozen f;
    f.local = c.local;
    f.load = c.load;
    ui::AiTabState s;
    s.model = "qwen3:8b";
    s.lines = {{"user", "q"}};
    s.busy = true;
    term::TestBackend be({120, 30});
    term::Terminal t(be);
    const auto seams = seams_of(f);
    t.draw([&](term::Frame& fr) { ui::draw_ai_tab(fr, s, seams, fr.area()); });
    // Row 7 is the one below the progress line, which stands on row 6 after a one-row question.
    const auto r = rows(be.text());
    EXPECT_EQ(r[7].substr(0, c.shows.size()), c.shows) << r[7];
    if (c.colour) {
      EXPECT_EQ(be.buffer().at(0, 7).fg, *c.colour);
    }
  }
}

// Each message is a heading, a text row and a blank row. The maximum is the total less the visible
// rows, 90 - 17 = 73, and an unset scroll means the newest rows.
TEST(AiTab, Scrolling) {
  ScopesEnv env(nullptr);
  Frozen f;
  ui::AiTabState s;
  s.model = "qwen3:8b";
  for (int i = 0; i < 30; ++i) s.lines.emplace_back(i % 2 ? "assistant" : "user", "line " + std::to_string(i));
  // 30 messages of three rows: 90 rows; 80x24 leaves 19 conversation rows, 17 visible.
  const auto newest = draw({80, 24}, s, f);
  EXPECT_EQ(newest.scroll.scroll_max, 73u);
  EXPECT_EQ(newest.scroll.view_height, 17u);
  EXPECT_TRUE(rows(newest.screen)[2].ends_with("─ ↑↓ PgUp PgDn scroll ")) << rows(newest.screen)[2];
  EXPECT_TRUE(has(newest.screen, "line 29"));

  s.scroll = 500;  // past the maximum: the newest rows, the stored value untouched
  EXPECT_EQ(draw({80, 24}, s, f).screen, newest.screen);
  // Scroll counts rows from the top, so 70 of at most 73 leaves 3 below.
  s.scroll = 70;
  const auto up = draw({80, 24}, s, f);
  EXPECT_TRUE(rows(up.screen)[2].ends_with("─ ▲ 3 rows below · End = newest "));
  s.scroll = 0;
  const auto r = rows(draw({80, 24}, s, f).screen);
  EXPECT_TRUE(has(r[3], "you ›"));
  EXPECT_TRUE(has(r[4], "line 0"));
  // The block and bar characters take three bytes each in UTF-8, so this reads the last cell of
  // the row.
  EXPECT_EQ(r[3].substr(r[3].size() - 3), "█");  // the thumb at the top of the right edge
  EXPECT_EQ(r[20].substr(r[20].size() - 3), "║");

  // A one-row conversation area: nothing visible, a page of one row.
  s.scroll.reset();
  const auto tiny = draw({80, 3}, s, f);
  EXPECT_EQ(tiny.scroll.view_height, 1u);
  // With nothing visible the maximum is the full 90 rows, although the reported page is one row
  // and not zero.
  EXPECT_EQ(tiny.scroll.scroll_max, 90u);
}

// The scroll title appears only when the text overflows. Two status rows, three for the input box
// and two borders leave 17 visible rows of 24 and 9 of 16, so the welcome text has to stay between
// 10 and 17 rows for both checks to hold.
TEST(AiTab, WelcomeFitsWithoutTitle) {
  ScopesEnv env(nullptr);
  Frozen f;
  const auto big = draw({80, 24}, ui::AiTabState{}, f);
  EXPECT_EQ(big.scroll.scroll_max, 0u);
  EXPECT_FALSE(has(big.screen, "PgUp"));
  EXPECT_FALSE(has(big.screen, "tools it can call"));  // no local model: no tool line
  const auto small = draw({80, 16}, ui::AiTabState{}, f);
  EXPECT_TRUE(has(small.screen, "PgUp"));
}

// The box takes the last three rows of the screen. Whole rows are compared, so the padding counts
// too: while a reply is running the cursor gives way to a space and the border stays put.
TEST(AiTab, InputBox) {
  ScopesEnv env(nullptr);
  Frozen f;
  ui::AiTabState s;
  s.input = "hello";
  auto r = rows(draw({40, 12}, s, f).screen);
  EXPECT_EQ(r[9], "┌ ask vesk-moe ────────────────────────┐");
  EXPECT_EQ(r[10], "│ › hello▏                             │");
  s.busy = true;
  r = rows(draw({40, 12}, s, f).screen);
  EXPECT_EQ(r[10], "│ › hello                              │");
}

// A word too long for any row still starts on a new one and does not fill up the row of "ab",
// hence four rows and not three. Empty text takes one row, and six wide characters are 12 cells,
// three rows of 4.
TEST(AiTab, RowCount) {
  const std::tuple<const char*, std::size_t, std::size_t> cases[] = {
      {"", 10, 1},
      {"abc", 10, 1},
      {"aaaa bbbb", 9, 1},      // "aaaa " then "bbbb": 5 + 4 fits 9
      {"aaaa bbbbb", 9, 2},     // the second word starts a new row
      {"aaaaaaaaaaaaaaaaaaaaaaaaa", 10, 3},  // a long word breaks every 10 cells
      {"ab aaaaaaaaaaaaaaaaaaaaaa", 10, 4},
      {"abc", 0, 3},            // width 0 counts as 1
      {"界界界界界界", 4, 3},      // wide characters take two cells
  };
  for (const auto& [text, width, want] : cases) EXPECT_EQ(ui::ai_line_rows(text, width), want) << text << " " << width;
}

}  // namespace
