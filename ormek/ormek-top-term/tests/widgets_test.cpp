/*
 * Draws widgets on a small headless screen and compares its text, one line per row padded with
 * blanks to the full width. The helper draw() builds a fresh backend and terminal for every call,
 * so no case sees another's cells; tests that also check colours keep their own backend, since
 * draw() returns text alone. Layout is checked by the rectangles it returns instead.
 */
#include "ormek_top_term/widgets.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "ormek_top_term/canvas.hpp"
#include "ormek_top_term/layout.hpp"
#include "ormek_top_term/terminal.hpp"

namespace {

using namespace ormek_top_term;

template <class W>
std::string draw(const W& w, Size size) {
  TestBackend be(size);
  Terminal term(be);
  term.draw([&](Frame& f) { f.render_widget(w, f.area()); });
  return be.text();
}

TEST(Paragraph, WrapAlignScroll) {
  auto para = [](Text t, bool wrap, Alignment a = Alignment::Left, uint16_t scroll = 0) {
    Paragraph p;
    p.text = std::move(t);
    if (wrap) p.wrap = Wrap{};
    p.alignment = a;
    p.scroll_y = scroll;
    return p;
  };
  // A line's own alignment wins over the paragraph's: this one stays right in a centred paragraph.
  Line right("cd");
  right.alignment = Alignment::Right;
  struct Case {
    const char* name;
    Paragraph p;
    std::string screen;
  } cases[] = {
      {"plain rows cut at the edge", para(Text::raw("hello world\nab"), false), "hello \nab    \n      \n"},
      {"word wrap, wrapped rows trimmed", para(Text::raw("aaa bbb ccc"), true), "aaa   \nbbb   \nccc   \n"},
      {"long word broken", para(Text::raw("abcdefghij"), true), "abcdef\nghij  \n      \n"},
      {"centre and right", para(Text({Line("ab"), right}), false, Alignment::Center), "  ab  \n    cd\n      \n"},
      {"scrolled", para(Text::raw("1\n2\n3\n4"), false, Alignment::Left, 2), "3     \n4     \n      \n"},
      {"wide characters wrap whole", para(Text::raw("\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD"), true),
       "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\n\xE4\xB8\xAD    \n      \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(draw(c.p, Size{6, 3}), c.screen) << c.name;
  const Paragraph wrapped = para(Text::raw("aaa bbb ccc"), true);
  // "aaa bbb" needs 7 columns, so at 6 each word takes a row, while all 11 columns fit in 20.
  EXPECT_EQ(wrapped.line_count(6), 3u);
  EXPECT_EQ(wrapped.line_count(20), 1u);
}

TEST(Block, BordersTitleAndInner) {
  Block b;
  b.borders = ALL;
  b.border_set = BorderSet::rounded();
  b.title = Line("Title that is long");
  b.padding = Padding{1, 1, 0, 0};
  EXPECT_EQ(draw(b, Size{8, 3}), "╭Title ╮\n│      │\n╰──────╯\n");
  // The borders leave 8 x 3 at (1, 1), and one column of padding on each side makes that 6 x 3 at
  // (2, 1).
  EXPECT_EQ(b.inner(Rect{0, 0, 10, 5}), (Rect{2, 1, 6, 3}));
  // Borders and padding ask for 4 columns where there are 3, and the result must be empty, not
  // wrapped round.
  EXPECT_TRUE(b.inner(Rect{0, 0, 3, 2}).empty());
  Block top;
  top.borders = TOP | BOTTOM;
  top.border_set = BorderSet::ascii();
  EXPECT_EQ(draw(top, Size{3, 3}), "---\n   \n---\n");
}

TEST(Gauge, FillAndLabel) {
  Gauge g;
  g.ratio = 0.5;
  TestBackend be(Size{10, 1});
  Terminal term(be);
  term.draw([&](Frame& f) { f.render_widget(g, f.area()); });
  EXPECT_EQ(be.text(), "   50%    \n");
  // Half of 10 columns fills 0 to 4, and the label sits on 3 to 5, so the fill ends inside it,
  // before the percent sign.
  EXPECT_EQ(be.buffer().at(4, 0).bg, Color::of(255, 255, 255));
  EXPECT_TRUE(be.buffer().at(5, 0).bg.is_default);
  for (double r : {-1.0, double(NAN), 7.0}) {
    Gauge h;
    h.ratio = r;
    EXPECT_NO_THROW(draw(h, Size{4, 1}));
  }
}

TEST(Scrollbar, ThumbFollowsPosition) {
  // The arrows leave 4 rows of track. A view of 4 out of 8 gives a thumb of 2, 4 out of 100 still
  // gives 1, and position 7 of 8, the last, puts the thumb at the bottom.
  struct Case {
    std::size_t len, pos, view;
    std::string col;
  } cases[] = {
      {0, 0, 0, "↑││││↓"},
      {8, 0, 4, "↑██││↓"},
      {8, 7, 4, "↑││██↓"},
      {100, 50, 4, "↑│█││↓"},
      {3, 9, 10, "↑████↓"},
  };
  for (const auto& c : cases) {
    Scrollbar s;
    s.content_length = c.len;
    s.position = c.pos;
    s.viewport = c.view;
    std::string col;
    const std::string screen = draw(s, Size{1, 6});
    for (char ch : screen)
      if (ch != '\n') col += ch;
    EXPECT_EQ(col, c.col) << c.len << " " << c.pos;
  }
}

TEST(Scrollbar, WithoutEndSymbolsTheTrackTakesTheirRows) {
  // Without arrows all 6 rows are track, so a view of 6 out of 12 gives a thumb of 3; with one
  // arrow, half of 5 rows gives 2.
  struct Case {
    const char *begin, *end;
    std::size_t len, pos, view;
    std::string col;
  } cases[] = {
      {nullptr, nullptr, 12, 0, 6, "███║║║"},
      {nullptr, nullptr, 12, 11, 6, "║║║███"},
      {nullptr, "↓", 10, 0, 5, "██║║║↓"},
      {"↑", nullptr, 0, 0, 0, "↑║║║║║"},
  };
  for (const auto& c : cases) {
    Scrollbar s;
    s.begin_symbol = c.begin;
    s.end_symbol = c.end;
    s.track_symbol = "║";
    s.content_length = c.len;
    s.position = c.pos;
    s.viewport = c.view;
    std::string col;
    for (char ch : draw(s, Size{1, 6}))
      if (ch != '\n') col += ch;
    EXPECT_EQ(col, c.col) << c.len << " " << c.pos;
  }
  Scrollbar one;
  one.begin_symbol = one.end_symbol = nullptr;
  one.content_length = 3;
  EXPECT_EQ(draw(one, Size{1, 1}), "█\n");  // a single row is all track
}

TEST(Layout, Table) {
  using C = Constraint;
  // Leftover space goes to the min parts here, shared equally between two of them; with max(5) and
  // length(3) in 60 rows the last part takes it and grows to 55.
  struct Case {
    std::vector<C> cs;
    std::vector<uint16_t> sizes;
  } cases[] = {
      {{C::length(11), C::length(9), C::min(0)}, {11, 9, 40}},
      {{C::length(50), C::length(30)}, {50, 10}},
      {{C::percentage(50), C::percentage(50)}, {30, 30}},
      {{C::ratio(1, 3), C::min(3), C::min(3)}, {20, 20, 20}},
      {{C::max(5), C::length(3)}, {5, 55}},
      {{C::min(2), C::length(1)}, {59, 1}},
  };
  for (const auto& c : cases) {
    const auto rs = Layout{Direction::Vertical, c.cs}.split(Rect{0, 0, 10, 60});
    ASSERT_EQ(rs.size(), c.sizes.size());
    uint16_t y = 0;
    for (std::size_t i = 0; i < rs.size(); ++i) {
      EXPECT_EQ(rs[i].height, c.sizes[i]) << i;
      EXPECT_EQ(rs[i].y, y);
      y = uint16_t(y + rs[i].height);
    }
  }
  // The margin of 1 turns 10 x 4 into 8 x 2 at (1, 1); length(3) leaves 5 for the rest.
  const auto h = Layout{Direction::Horizontal, {C::length(3), C::min(0)}, 1}.split(Rect{0, 0, 10, 4});
  EXPECT_EQ(h[0], (Rect{1, 1, 3, 2}));
  EXPECT_EQ(h[1], (Rect{4, 1, 5, 2}));
}

TEST(Canvas, BrailleAndDotsAndLabels) {
  Canvas c;
  // With 4 x 4 Braille dots in 2 x 1 cells, bounds of 0 to 3 make one unit one dot, and y grows
  // upwards.
  c.x_bounds = {0, 3};
  c.y_bounds = {0, 3};
  c.paint = [](CanvasContext& ctx) {
    ctx.line(0, 3, 3, 3, Color::of(1, 1, 1));  // the top dot row of both cells
    ctx.layer();
    ctx.points({{0, 0}}, Color::of(2, 2, 2));  // bottom-left dot
    ctx.points({{9, 9}}, Color::of(2, 2, 2));  // outside: nothing
  };
  // The upper layer replaces the lower one in the cell it paints: U+2840, then U+2809.
  EXPECT_EQ(draw(c, Size{2, 1}), "\xE2\xA1\x80\xE2\xA0\x89\n");
  // The default bounds put (0, 0) in the bottom left cell and (1, 1) in the top right.
  Canvas d;
  d.marker = Marker::Dot;
  d.paint = [](CanvasContext& ctx) {
    ctx.points({{0, 0}, {1, 1}}, Color::of(3, 3, 3));
    ctx.print(0, 1, Line("hi"));
  };
  EXPECT_EQ(draw(d, Size{3, 2}), "hi•\n•  \n");
}

TEST(Clear, BlanksCellsAndStyles) {
  TestBackend be(Size{3, 1});
  Terminal term(be);
  term.draw([](Frame& f) {
    f.buffer().set_string(0, 0, "abc", fg(1, 1, 1));
    f.render_widget(Clear{}, Rect{1, 0, 1, 1});
  });
  EXPECT_EQ(be.text(), "a c\n");
  // A blank cell could still carry the old colour, which the text alone would not show.
  EXPECT_TRUE(be.buffer().at(1, 0).fg.is_default);
}

}  // namespace
