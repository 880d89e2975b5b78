// The widgets every view is drawn from. Each renders into a buffer area and keeps no
// state between frames; all texts pass the cell filter.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "ormek_top_term/text.hpp"

namespace ormek_top_term {

// Border sides.
enum Borders : uint8_t { NONE = 0, TOP = 1, RIGHT = 2, BOTTOM = 4, LEFT = 8, ALL = 15 };

// Glyphs in the order top-left, top-right, bottom-left, bottom-right, vertical left,
// vertical right, horizontal top, horizontal bottom.
struct BorderSet {
  std::array<const char*, 8> g;
  static BorderSet rounded() { return {{"╭", "╮", "╰", "╯", "│", "│", "─", "─"}}; }
  static BorderSet plain() { return {{"┌", "┐", "└", "┘", "│", "│", "─", "─"}}; }
  static BorderSet ascii() { return {{"+", "+", "+", "+", "|", "|", "-", "-"}}; }
};

struct Padding {
  uint16_t left = 0, right = 0, top = 0, bottom = 0;
};

// A bordered box with an optional title on its top border. `style` covers the whole
// area first; the border takes `border_style`; the title starts right after the
// top-left corner (its alignment, when set, moves it within the top border).
struct Block {
  uint8_t borders = NONE;
  BorderSet border_set = BorderSet::plain();
  Style border_style;
  Style style;
  std::optional<Line> title;
  Style title_style;
  Padding padding;

  // What is left for content: the area less borders and padding (never negative).
  Rect inner(Rect area) const;
  void render(Rect area, Buffer& buf) const;
};

struct Wrap {
  bool trim = true;  // leading blanks of wrapped rows dropped
};

// Lines of styled text, optionally wrapped at words and scrolled (rows, columns).
struct Paragraph {
  Text text;
  std::optional<Block> block;
  Style style;
  Alignment alignment = Alignment::Left;
  std::optional<Wrap> wrap;
  uint16_t scroll_y = 0, scroll_x = 0;

  // The rows `text` takes at `width` cells (after wrapping).
  std::size_t line_count(uint16_t width) const;
  void render(Rect area, Buffer& buf) const;
};

// Blanks every cell of the area to the default (for overlays).
struct Clear {
  void render(Rect area, Buffer& buf) const;
};

// A horizontal bar filled to `ratio` (0-1, clamped; NaN as 0) with a centred label
// (default "NN%"). Filled cells take the gauge colour as background.
struct Gauge {
  std::optional<Block> block;
  double ratio = 0;
  std::optional<Span> label;
  Style style;        // the whole area
  Color fill = Color::of(255, 255, 255);
  void render(Rect area, Buffer& buf) const;
};

// A vertical scrollbar on the right column of the area: begin and end arrows, a track
// and a thumb whose size and place follow the viewport over the content. A null end
// symbol leaves that end out: the track takes its row.
struct Scrollbar {
  std::size_t content_length = 0;
  std::size_t position = 0;
  std::size_t viewport = 0;  // 0: the area's height
  const char* begin_symbol = "↑";
  const char* end_symbol = "↓";
  const char* track_symbol = "│";
  const char* thumb_symbol = "█";
  Style track_style;
  Style thumb_style;
  void render(Rect area, Buffer& buf) const;
};

}  // namespace ormek_top_term
