// A rectangle of cells. Every text written into a buffer passes `filter_cell_text`;
// a wide character takes its cell and the next one (a continuation cell), zero-width
// marks join the character before them. Not thread-safe; one frame owns one buffer.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ormek_top_term/cell.hpp"

namespace ormek_top_term {

struct Rect {
  uint16_t x = 0, y = 0, width = 0, height = 0;
  uint32_t area() const { return uint32_t(width) * height; }
  uint16_t left() const { return x; }
  uint16_t top() const { return y; }
  uint16_t right() const { return uint16_t(x + width); }
  uint16_t bottom() const { return uint16_t(y + height); }
  bool empty() const { return width == 0 || height == 0; }
  Rect intersection(const Rect& o) const;
  // The rectangle less `h` columns on each side and `v` rows at top and bottom.
  Rect inner(uint16_t h, uint16_t v) const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  // Resizes to `area`; every cell becomes a default blank.
  void resize(Rect area);
  void reset();

  bool contains(uint16_t x, uint16_t y) const;
  // The cell at absolute (x, y); must be inside the area.
  Cell& at(uint16_t x, uint16_t y) { return cells_[index(x, y)]; }
  const Cell& at(uint16_t x, uint16_t y) const { return cells_[index(x, y)]; }
  const std::vector<Cell>& cells() const { return cells_; }

  // Writes `text` (filtered) from (x, y) in at most `max_width` cells with `style`
  // patched over each cell. A wide character that does not fit whole is left out.
  // Returns the column after the last cell written. Outside the area: nothing.
  uint16_t set_stringn(uint16_t x, uint16_t y, std::string_view text, std::size_t max_width, const Style& style);
  uint16_t set_string(uint16_t x, uint16_t y, std::string_view text, const Style& style) {
    return set_stringn(x, y, text, SIZE_MAX, style);
  }
  // Patches `style` over every cell of `rect` (clipped to the area).
  void set_style(Rect rect, const Style& style);
  // Called before (x, y) is overwritten: when it is one half of a wide character, the
  // other half becomes a blank (style kept), so no half is left alone. A lone first half
  // would hide the cell after it from the diff writer; a lone second half draws nothing.
  void break_wide(uint16_t x, uint16_t y);

  // One changed cell for the diff writer.
  struct Change {
    uint16_t x, y;
    const Cell* cell;
  };
  // The cells of `next` that differ from this buffer (same area assumed; a different
  // area gives every cell of `next`), in row order. The second half of a wide character
  // is left out (drawing the character covers it); a cell that was the second half of
  // a wide character differs from any symbol, so it is drawn again.
  void diff(const Buffer& next, std::vector<Change>& out) const;

 private:
  std::size_t index(uint16_t x, uint16_t y) const {
    return std::size_t(y - area_.y) * area_.width + (x - area_.x);
  }
  Rect area_;
  std::vector<Cell> cells_;
};

}  // namespace ormek_top_term
