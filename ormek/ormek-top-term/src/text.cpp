/*
 * Measures styled text, splits it into lines and writes a line's spans into a Buffer one after
 * another.
 */
#include "ormek_top_term/text.hpp"

#include "ormek_top_term/width.hpp"

namespace ormek_top_term {

std::size_t Span::width() const { return text_width(content); }

std::size_t Line::width() const {
  std::size_t w = 0;
  for (const auto& s : spans) w += s.width();
  return w;
}

uint16_t Line::render(Buffer& buf, uint16_t x, uint16_t y, uint16_t width, const Style& base) const {
  const Style ls = base.patch(style);
  uint16_t cx = x;
  const uint32_t end = uint32_t(x) + width;
  for (const auto& s : spans) {
    if (cx >= end) break;
    // Styles stack as base, line, span, with the later one winning. The returned column is where
    // the next span starts.
    cx = buf.set_stringn(cx, y, s.content, end - cx, ls.patch(s.style));
  }
  return cx;
}

// An empty string gives one empty line, and "a\n" gives two. A '\r' before the break is removed.
Text Text::raw(std::string_view s, Style style) {
  Text t;
  std::size_t start = 0;
  while (true) {
    const auto nl = s.find('\n', start);
    std::string_view piece = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    t.lines.emplace_back(std::string(piece), style);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return t;
}

}  // namespace ormek_top_term
