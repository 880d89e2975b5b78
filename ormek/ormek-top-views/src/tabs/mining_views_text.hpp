// What the mining tab and the mining hero share: the palette, spans whose glyphs follow
// the ASCII fallback, the coin and rate texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ormek_top_views/console_glyphs.hpp"
#include "ormek_top_views/fmt.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_term/layout.hpp"
#include "ormek_top_term/text.hpp"
#include "ormek_top_term/widgets.hpp"

namespace ormek_top::mining_ui::detail {

using ormek_top_term::Color;
using ormek_top_term::Style;

inline constexpr Color kCyan = tabs_ui::kCyan;
inline constexpr Color kGreen = tabs_ui::kLive;
inline constexpr Color kGrey = tabs_ui::kDim;
inline constexpr Color kAmber = tabs_ui::kValue;
inline constexpr Color kSand = tabs_ui::kAmber;
inline constexpr Color kRed = tabs_ui::kRed;
inline constexpr Color kPink = tabs_ui::kPink;
inline constexpr Color kLavender = tabs_ui::kLavender;
inline constexpr Color kMint = tabs_ui::kMint;

inline ormek_top_term::Span span(std::string text, Color c, bool bold = false) {
  Style s = Style{}.with_fg(c);
  if (bold) s = s.bold();
  return ormek_top_term::Span(console_glyphs::sa(std::move(text)), s);
}

using Spans = std::vector<ormek_top_term::Span>;

// "{:.P}" of a double ("NaN" and "inf" as written by the views' number form).
inline std::string f(double v, int precision) { return ormek_top::fmt::num(v, 0, precision); }

inline std::string repeat(std::string_view glyph, std::size_t n) {
  std::string out;
  out.reserve(glyph.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += glyph;
  return out;
}

// The unsigned decimal digits of a 128-bit value.
std::string u128_text(unsigned __int128 v);

}  // namespace ormek_top::mining_ui::detail
