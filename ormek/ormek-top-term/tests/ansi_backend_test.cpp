/*
 * Checks what a Terminal sends to its backend as frames are drawn. A paint function fills the
 * frame's buffer, the terminal compares it with the frame before, and the backend gets the cells
 * that differ; AnsiBackend turns them into escape sequences for a callback, while TestBackend
 * keeps a screen that can be read back. The order of draws in a test matters, since each is
 * measured against the last.
 */
#include "ormek_top_term/backend.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "ormek_top_term/terminal.hpp"
#include "ormek_top_term/widgets.hpp"

namespace {

using namespace ormek_top_term;

TEST(AnsiBackend, WritesChangedCellsWithMinimalSgr) {
  std::string out;
  AnsiBackend be([&](std::string_view s) { out.append(s); }, Size{6, 2});
  Terminal term(be);
  const Style gold = fg(255, 216, 82).bold();
  term.draw([&](Frame& f) {
    f.buffer().set_string(1, 0, "ab", gold);
    f.buffer().set_string(0, 1, "c", Style{});
  });
  EXPECT_EQ(out,
            "\x1b[0m\x1b[2J"                              // first frame: the screen cleared
            "\x1b[1;2H\x1b[1;38;2;255;216;82mab"          // one move, the style from the reset, two cells
            "\x1b[2;1H\x1b[22;39mc"                       // only what changed in the style
            "\x1b[?25l");
  // The pen carries over between frames: the first one ended with bold off and the default colour,
  // so "d" needs only its background set.
  out.clear();
  term.draw([&](Frame& f) {
    f.buffer().set_string(1, 0, "ab", gold);
    f.buffer().set_string(0, 1, "d", Style{}.with_bg(Color::of(7, 7, 18)));
  });
  EXPECT_EQ(out, "\x1b[2;1H\x1b[48;2;7;7;18md\x1b[?25l");
  out.clear();
  term.draw([&](Frame& f) {
    f.buffer().set_string(1, 0, "ab", gold);
    f.buffer().set_string(0, 1, "d", Style{}.with_bg(Color::of(7, 7, 18)));
  });
  EXPECT_EQ(out, "\x1b[?25l");  // nothing changed, nothing drawn
}

TEST(AnsiBackend, OutsideTextCannotInjectSequences) {
  std::string out;
  AnsiBackend be([&](std::string_view s) { out.append(s); }, Size{40, 3});
  Terminal term(be);
  term.draw([&](Frame& f) {
    Paragraph p;
    // The literals are split where a hex escape would otherwise take the next character, the 6 or
    // the e of evil, as one more digit.
    p.text = Text::raw("\x1b[2J\x1b]0;title\x07\xC2\x9B" "6n\r\x08\xE2\x80\xAE" "evil\tok");
    f.render_widget(p, f.area());
  });
  // Strip the writer's own sequences (SGR, cursor moves, clear, cursor visibility):
  // what is left is cell text, and it holds no control byte at all.
  std::string rest;
  for (std::size_t i = 0; i < out.size();) {
    if (out[i] == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < out.size() && (std::isdigit(static_cast<unsigned char>(out[j])) || out[j] == ';' || out[j] == '?')) ++j;
      ASSERT_LT(j, out.size());
      ASSERT_NE(std::string_view("mHJlh").find(out[j]), std::string_view::npos) << out.substr(i, j - i + 1);
      i = j + 1;
      continue;
    }
    rest += out[i++];
  }
  for (unsigned char c : rest) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << int(c);
  // A clear passes the loop above because J is an accepted ending, so this checks that its ESC
  // became U+FFFD and the rest stayed text.
  EXPECT_NE(rest.find("\xEF\xBF\xBD[2J"), std::string::npos);
  EXPECT_NE(rest.find("\xEF\xBF\xBD" "evil"), std::string::npos);  // the tab is a blank, already on screen
  // Both bytes of this control lie above 0x7F and pass the byte check, so it needs its own.
  EXPECT_EQ(rest.find("\xC2\x9B"), std::string::npos);
}

TEST(Terminal, ResizeRedrawsAndSizeRuleApplies) {
  TestBackend be(Size{4, 2});
  // A 1 x 1 report fails the rule and becomes 3 x 1, so the redraw below counts 3 cells though the
  // screen holds one.
  Terminal term(be, [](std::optional<Size> s) { return s && s->cols >= 2 ? *s : Size{3, 1}; });
  auto paint = [](Frame& f) { f.buffer().set_string(0, 0, "wxyz", Style{}); };
  EXPECT_EQ(term.draw(paint), 4u);
  EXPECT_EQ(term.draw(paint), 0u);
  be.resize(Size{1, 1});
  EXPECT_EQ(term.draw(paint), 3u);
  EXPECT_EQ(term.size(), (Size{3, 1}));
  EXPECT_EQ(be.text(), "w\n");  // the screen itself stays 1 x 1
}

TEST(Terminal, AbsurdSizeKeepsBuffersBounded) {
  TestBackend be(Size{1, 1});
  struct Case {
    // Columns are kept and rows cut: 65535 x 16 is 1,048,560 cells, while a 17th row would make
    // 1,114,095.
    Size reported, used;
  } cases[] = {{{65535, 65535}, {65535, 16}}, {{1024, 1025}, {1024, 1024}}, {{0, 65535}, {0, 65535}}};
  for (const auto& c : cases) {
    Terminal term(be, [&](std::optional<Size>) { return c.reported; });
    term.draw([](Frame& f) { f.buffer().set_string(0, 0, "x", Style{}); });
    EXPECT_EQ(term.size(), c.used);
    EXPECT_LE(term.current().cells().size(), Terminal::kMaxCells);
  }
}

TEST(TestBackend, StyledDumpIsByteExact) {
  TestBackend be(Size{4, 1});
  Terminal term(be);
  term.draw([](Frame& f) {
    f.buffer().set_string(0, 0, "\xE4\xB8\xAD", fg(1, 2, 3));
    f.buffer().set_string(2, 0, "ok", Style{}.bold());
  });
  // Each run starts from a reset here, so the bold run does not inherit the colour.
  EXPECT_EQ(be.styled(), "\x1b[0;38;2;1;2;3m\xE4\xB8\xAD\x1b[0;1mok\x1b[0m\n");
}

}  // namespace
