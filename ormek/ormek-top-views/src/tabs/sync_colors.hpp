// The palette of the sync views (24-bit foregrounds; grey carries labels) and the span and
// line helpers their files share.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_term/buffer.hpp"
#include "ormek_top_term/cell.hpp"
#include "ormek_top_term/text.hpp"

namespace ormek_top::sync_ui::colors {

using ormek_top_term::Color;
inline constexpr Color kGreen = tabs_ui::kLive;
inline constexpr Color kGrey = tabs_ui::kDim;
inline constexpr Color kSand = tabs_ui::kAmber;
inline constexpr Color kCyan = tabs_ui::kCyan;
inline constexpr Color kLavender = tabs_ui::kLavender;
inline constexpr Color kRed = tabs_ui::kRed;
inline constexpr Color kPink = tabs_ui::kPink;
inline constexpr Color kAmber = tabs_ui::kValue;
inline constexpr Color kMint = tabs_ui::kMint;
inline constexpr Color kTeal = tabs_ui::kTeal;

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
