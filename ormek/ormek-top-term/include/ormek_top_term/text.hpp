// Styled text: a span is a text with a style, a line a row of spans, a text some lines.
// Spans own their text; it is filtered when drawn, not when built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ormek_top_term/buffer.hpp"

namespace ormek_top_term {

enum class Alignment { Left, Center, Right };

struct Span {
  std::string content;
  Style style;
  Span() = default;
  Span(std::string c, Style s = {}) : content(std::move(c)), style(s) {}
  Span(const char* c, Style s = {}) : content(c), style(s) {}
  std::size_t width() const;
};

struct Line {
  std::vector<Span> spans;
  Style style;  // patched under every span's style
  std::optional<Alignment> alignment;
  Line() = default;
  Line(std::vector<Span> s) : spans(std::move(s)) {}
  Line(Span s) { spans.push_back(std::move(s)); }
  Line(std::string s, Style st = {}) { spans.emplace_back(std::move(s), st); }
  Line(const char* s, Style st = {}) { spans.emplace_back(s, st); }
  std::size_t width() const;
  // Draws the line at (x, y) in at most `width` cells; returns the column after it.
  uint16_t render(Buffer& buf, uint16_t x, uint16_t y, uint16_t width, const Style& base) const;
};

struct Text {
  std::vector<Line> lines;
  Text() = default;
  Text(std::vector<Line> l) : lines(std::move(l)) {}
  Text(Line l) { lines.push_back(std::move(l)); }
  // One line per "\n"-separated piece of `s` (a final "\r" of each piece dropped).
  static Text raw(std::string_view s, Style style = {});
};

}  // namespace ormek_top_term
