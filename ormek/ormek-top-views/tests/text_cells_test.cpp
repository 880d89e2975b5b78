/*
 * Calls the text helpers directly, with no terminal or App behind them, and compares their results
 * with small tables. They cover digit grouping and truncation, width in terminal cells, wrapping
 * with an indent for continuation rows, and the colours of the styled spans.
 */
#include <gtest/gtest.h>

#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_views/text_width.hpp"

namespace {

using namespace ormek_top;

TEST(TextCells, GroupAndTrunc) {
  struct G {
    uint64_t n;
    const char* out;
  } groups[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"},
                {UINT64_MAX, "18,446,744,073,709,551,615"}};
  for (const auto& c : groups) EXPECT_EQ(tabs_ui::group(c.n), c.out);
  // The limit counts characters, not UTF-8 bytes: five é (ten bytes) fit in 5. At 4, three remain,
  // since the ellipsis takes one place of the limit. A limit of 0 still gives the ellipsis for
  // non-empty text.
  struct T {
    const char* in;
    std::size_t max;
    const char* out;
  } cuts[] = {{"", 0, ""},       {"", 3, ""},         {"abc", 0, "…"},   {"abc", 1, "…"},
              {"abc", 3, "abc"}, {"abcd", 3, "ab…"},  {"ééééé", 5, "ééééé"}, {"ééééé", 4, "ééé…"}};
  for (const auto& c : cuts) EXPECT_EQ(tabs_ui::trunc(c.in, c.max), c.out) << c.in << " " << c.max;
}

TEST(TextCells, DisplayWidth) {
  // Widths are in cells: escape sequences take none, even one cut off before its final letter.
  struct W {
    const char* in;
    std::size_t w;
  } cases[] = {{"", 0},
               {"\x1b[31mred\x1b[0m", 3},
               {"⬆", 2},
               {"✓", 1},
               {"◆", 1},
               {"🧠", 2},
               {"⚠\xEF\xB8\x8F", 2},
               {"⏳", 2},
               {"⛏", 2},
               {"中", 2},
               {"한", 1},
               {"ab\x1b[31", 2}};
  for (const auto& c : cases) EXPECT_EQ(text_width::display_width(c.in), c.w) << c.in;
}

TEST(TextCells, WrapRows) {
  using V = std::vector<std::string>;
  EXPECT_EQ(tabs_ui::wrap_rows("aaa bbb ccc ddd", 10, 3), (V{"aaa bbb", "   ccc ddd"}));
  // The indent counts against the width, so later rows hold 10 - 3 = 7 characters: 10 + 7 + 7 + 1
  // = 25.
  EXPECT_EQ(tabs_ui::wrap_rows(std::string(25, 'a'), 10, 3),
            (V{std::string(10, 'a'), "   " + std::string(7, 'a'), "   " + std::string(7, 'a'), "   a"}));
  EXPECT_EQ(tabs_ui::wrap_rows("", 10, 3), (V{""}));
  EXPECT_EQ(tabs_ui::wrap_rows("   ", 10, 3), (V{""}));
  // A piece whose trailing blank does not fit is broken by character: the blank opens the row.
  EXPECT_EQ(tabs_ui::wrap_rows("中中中 中", 6, 0), (V{"中中中", " 中"}));
}

TEST(TextCells, Styles) {
  const auto d = tabs_ui::dim("label");
  EXPECT_EQ(d.style.fg, ormek_top_term::Color::of(116, 116, 146));
  EXPECT_FALSE(d.style.add_bold);
  const auto v = tabs_ui::val("42");
  EXPECT_EQ(v.style.fg, ormek_top_term::Color::of(255, 216, 82));
  EXPECT_TRUE(v.style.add_bold);
  const auto b = tabs_ui::banner("LIVE", ormek_top_term::Color::of(75, 255, 122));
  EXPECT_EQ(b.content, " LIVE ");
  EXPECT_EQ(b.style.fg, ormek_top_term::Color::of(5, 5, 13));
  EXPECT_EQ(b.style.bg, ormek_top_term::Color::of(75, 255, 122));
  EXPECT_TRUE(b.style.add_bold);
}

}  // namespace
