// The palette of the sync views (24-bit foregrounds; grey carries labels) and the span and
// line helpers their files share.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ormek_top_term/buffer.hpp"
#include "ormek_top_term/cell.hpp"
#include "ormek_top_term/text.hpp"

namespace ormek_top::sync_ui::colors {

using ormek_top_term::Color;
inline constexpr Color kGreen = Color::of(75, 255, 122);
inline constexpr Color kGrey = Color::of(116, 116, 146);
inline constexpr Color kSand = Color::of(245, 200, 90);
inline constexpr Color kCyan = Color::of(34, 245, 255);
inline constexpr Color kLavender = Color::of(200, 182, 255);
inline constexpr Color kRed = Color::of(255, 107, 107);
inline constexpr Color kPink = Color::of(255, 77, 166);
inline constexpr Color kAmber = Color::of(255, 216, 82);
inline constexpr Color kMint = Color::of(102, 230, 140);
inline constexpr Color kTeal = Color::of(79, 214, 224);

inline ormek_top_term::Span s(std::string t, Color c) {
  return ormek_top_term::Span(std::move(t), ormek_top_term::Style{}.with_fg(c));
}
inline ormek_top_term::Span b(std::string t, Color c) {
  return ormek_top_term::Span(std::move(t), ormek_top_term::Style{}.with_fg(c).bold());
}

// Left-aligned lines cut at the area's edges, a span at a time.
inline void paint(const std::vector<ormek_top_term::Line>& lines, ormek_top_term::Rect area,
                  ormek_top_term::Buffer& buf) {
  area = area.intersection(buf.area());
  for (std::size_t i = 0; i < lines.size() && i < area.height; ++i)
    lines[i].render(buf, area.x, uint16_t(area.y + i), area.width, ormek_top_term::Style{});
}

}  // namespace ormek_top::sync_ui::colors
