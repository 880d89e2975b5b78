/*
 * Exercises writing text and styles into a grid of cells and comparing two grids. A wide character
 * fills two cells, its symbol in the first and an empty one in the second, and many cases check
 * that a write, a clear or a diff treats that pair as a whole. Results are read through row() or,
 * once a Terminal has drawn two frames, from the test screen.
 */
#include "ormek_top_term/buffer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "ormek_top_term/backend.hpp"
#include "ormek_top_term/terminal.hpp"
#include "ormek_top_term/widgets.hpp"

namespace {

using namespace ormek_top_term;

std::string row(const Buffer& b, uint16_t y) {
  std::string s;
  for (uint16_t x = b.area().x; x < b.area().right(); ++x) {
    const auto sym = b.at(x, y).symbol();
    s += sym.empty() ? std::string("_") : std::string(sym);  // "_": second half of a wide character
  }
  return s;
}

TEST(Buffer, WideZeroWidthAndClipping) {
  struct Case {
    std::string text;
    // Counted in columns: with 2, the text of a, a wide character and b stops after a, since the
    // wide one would need a third column.
    std::size_t max;
    std::string row;
    // Column after the last one written, which is 5 when a wide character is dropped at the edge
    // of 6.
    uint16_t end;
  } cases[] = {
      {"ab", 10, "ab    ", 2},
      {"\xE4\xB8\xAD" "x", 10, "\xE4\xB8\xAD_x   ", 3},
      {"abcde\xE4\xB8\xAD", 10, "abcde ", 5},          // the wide character does not fit whole
      {"a\xE4\xB8\xAD" "b", 2, "a     ", 1},
      {"e\xCC\x81" "f", 10, "e\xCC\x81" "f    ", 2},  // the mark joins its character
      {"\xCC\x81z", 10, "z     ", 1},                   // a mark with nothing before it is dropped
      {"toolong", 4, "tool  ", 4},
  };
  for (const auto& c : cases) {
    Buffer b(Rect{0, 0, 6, 1});
    EXPECT_EQ(b.set_stringn(0, 0, c.text, c.max, Style{}), c.end) << c.text;
    EXPECT_EQ(row(b, 0), c.row) << c.text;
  }
}

TEST(Buffer, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
  const std::string zh = "\xE4\xB8\xAD";
  struct Case {
    const char* what;
    std::function<void(Buffer&)> write;
    std::string row;
  } cases[] = {
      {"narrow over the second half", [](Buffer& b) { b.set_string(1, 0, "X", Style{}); }, " X" + zh + "_  "},
      {"narrow over the first half", [](Buffer& b) { b.set_string(0, 0, "X", Style{}); }, "X " + zh + "_  "},
      {"wide across two", [&](Buffer& b) { b.set_string(1, 0, zh, Style{}); }, " " + zh + "_   "},
      {"mark-free non-ASCII", [](Buffer& b) { b.set_string(3, 0, "\xC3\xA9", Style{}); }, zh + "_ \xC3\xA9  "},
      {"cleared across both edges", [](Buffer& b) { Clear{}.render(Rect{1, 0, 2, 1}, b); }, "      "},
  };
  for (const auto& c : cases) {
    Buffer b(Rect{0, 0, 6, 1});
    // Cells 0-1 and 2-3 each hold a wide character; writing another at column 1 takes cells 1 and
    // 2, so 0 and 3 must turn blank.
    b.set_string(0, 0, zh + zh, Style{});
    c.write(b);
    EXPECT_EQ(row(b, 0), c.row) << c.what;
  }
  // On screen: a popup edge over the second half of a wide character is drawn.
  TestBackend be(Size{6, 1});
  Terminal term(be);
  term.draw([&](Frame& f) { f.buffer().set_string(0, 0, zh + zh, Style{}); });
  // Only column 1 is overwritten, yet cell 0 changes too, as its wide character lost its second
  // half.
  term.draw([&](Frame& f) {
    f.buffer().set_string(0, 0, zh + zh, Style{});
    f.buffer().set_string(1, 0, "|", Style{});
  });
  EXPECT_EQ(be.text(), " |" + zh + "  \n");
}

TEST(Buffer, StylesPatch) {
  Buffer b(Rect{0, 0, 3, 1});
  b.set_style(b.area(), Style{}.with_bg(Color::of(1, 2, 3)));
  b.set_string(0, 0, "x", fg(9, 9, 9).bold());
  EXPECT_EQ(b.at(0, 0).bg, Color::of(1, 2, 3));
  EXPECT_EQ(b.at(0, 0).fg, Color::of(9, 9, 9));
  EXPECT_TRUE(b.at(0, 0).bold);
  // Bold goes off by an explicit request, and the colour, which this style does not set, stays.
  b.set_string(0, 0, "y", Style{}.not_bold());
  EXPECT_FALSE(b.at(0, 0).bold);
  EXPECT_EQ(b.at(0, 0).fg, Color::of(9, 9, 9));
  EXPECT_FALSE(b.contains(3, 0));
  EXPECT_EQ(b.set_string(5, 0, "z", Style{}), 5);
}

TEST(Buffer, DiffHasChangedCellsOnly) {
  Buffer a(Rect{0, 0, 5, 2}), b(Rect{0, 0, 5, 2});
  std::vector<Buffer::Change> d;
  a.diff(b, d);
  EXPECT_TRUE(d.empty());
  b.set_string(2, 1, "Q", Style{});
  a.diff(b, d);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].x, 2);
  EXPECT_EQ(d[0].y, 1);
  // A wide character is one change; replacing it with narrow ones redraws both cells.
  Buffer w(Rect{0, 0, 5, 2});
  w.set_string(0, 0, "\xE4\xB8\xAD", Style{});
  // d still holds one change from the call before; a size of 1 again shows that diff starts its
  // list afresh.
  a.diff(w, d);
  ASSERT_EQ(d.size(), 1u);
  Buffer n(Rect{0, 0, 5, 2});
  n.set_string(0, 0, "ab", Style{});
  w.diff(n, d);
  EXPECT_EQ(d.size(), 2u);
  // A resized buffer is drawn whole.
  Buffer big(Rect{0, 0, 6, 2});
  a.diff(big, d);
  // 6 x 2 cells, all blank in both buffers, still count as 12 changes because the areas differ.
  EXPECT_EQ(d.size(), 12u);
}

}  // namespace
