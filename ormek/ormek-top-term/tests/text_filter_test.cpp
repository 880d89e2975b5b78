/*
 * Checks how outside text is made fit for cells and how many columns it takes. The filter turns a
 * tab into a blank and a control, bidirectional mark or broken UTF-8 into U+FFFD, while joiners
 * and combining marks stay; the buffer test then expects the same result in cells written through
 * set_string.
 */
#include "ormek_top_term/text_filter.hpp"

#include <gtest/gtest.h>

#include "ormek_top_term/buffer.hpp"
#include "ormek_top_term/width.hpp"

namespace {

using namespace ormek_top_term;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Broken input does not always cost one U+FFFD per byte: C0 AF gives two, but the three bytes of
// an encoded surrogate give one.
TEST(CellFilter, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"a\tb", "a b"},
      {"line\nnext\r", "line" + R + "next" + R},
      {"\x1b[31mred\x1b[0m", R + "[31mred" + R + "[0m"},
      {std::string("nul\0x", 5), "nul" + R + "x"},
      {"del\x7f", "del" + R},
      {"c1 \xC2\x85 \xC2\x9B \xC2\x9F", "c1 " + R + " " + R + " " + R},
      {"\xC2\xA0nbsp kept", "\xC2\xA0nbsp kept"},
      {"bidi \xE2\x80\xAE x \xE2\x81\xA6 \xE2\x81\xA9 \xD8\x9C \xE2\x80\x8E \xE2\x80\x8F \xE2\x80\xAA",
       "bidi " + R + " x " + R + " " + R + " " + R + " " + R + " " + R + " " + R},
      {"zwj \xE2\x80\x8D kept", "zwj \xE2\x80\x8D kept"},
      {"\xC0\xAF overlong", R + R + " overlong"},
      {"\xED\xA0\x80 surrogate", R + " surrogate"},
      {"\xF4\x90\x80\x80 too high", R + " too high"},
      {"cut \xE2\x82", "cut " + R},
      {"\xFF\xFE", R + R},
      {R + " literal", R + " literal"},
      {"\xF0\x9F\xA7\xA0 \xE4\xB8\xAD e\xCC\x81", "\xF0\x9F\xA7\xA0 \xE4\xB8\xAD e\xCC\x81"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_cell_text(c.in), c.out) << c.in;
    // Clean means the filter would change nothing, so a U+FFFD already in the text passes.
    EXPECT_EQ(is_clean_cell_text(c.in), c.in == c.out) << c.in;
  }
}

TEST(CellFilter, BufferCellsNeverHoldControls) {
  Buffer b(Rect{0, 0, 12, 1});
  b.set_string(0, 0, "a\x1b]0;x\x07\xE2\x80\xAE" "b\tc", Style{});
  std::string row;
  for (const auto& c : b.cells()) row += c.symbol();
  // Eleven characters land in the 12 cells, with ESC, BEL and the bidirectional mark taking one
  // cell each, so a blank ends the row.
  EXPECT_EQ(row, "a" + R + "]0;x" + R + R + "b c ");
}

TEST(CellWidth, Table) {
  struct Case {
    std::string s;
    std::size_t w;
  } cases[] = {
      {"", 0}, {"abc", 3}, {"\xE4\xB8\xAD", 2}, {"\xF0\x9F\xA7\xA0", 2}, {"e\xCC\x81", 1},
      {"\xE2\x9C\x93", 1}, {"\xE2\x94\x80", 1}, {"\x1b", 1}, {"\t", 1}, {"\xEF\xBC\xA1", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(text_width(c.s), c.w) << c.s;
}

}  // namespace
