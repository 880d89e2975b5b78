// Text cells shared by every tab and card: digit grouping, cutting with "…", the dim,
// value and badge styles, and the word wrapper of the footer and the AI tab.
// Pure functions; the spans own their texts (filtered when drawn).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_top_term/text.hpp"

namespace ormek_top::tabs_ui {

inline constexpr ormek_top_term::Color kDim = ormek_top_term::Color::of(116, 116, 146);
inline constexpr ormek_top_term::Color kValue = ormek_top_term::Color::of(255, 216, 82);
inline constexpr ormek_top_term::Color kBadgeText = ormek_top_term::Color::of(5, 5, 13);
// The rest of the dashboard's palette, one name a colour for every tab and card.
inline constexpr ormek_top_term::Color kRed = ormek_top_term::Color::of(255, 107, 107);
inline constexpr ormek_top_term::Color kAmber = ormek_top_term::Color::of(245, 200, 90);
inline constexpr ormek_top_term::Color kMint = ormek_top_term::Color::of(102, 230, 140);
inline constexpr ormek_top_term::Color kLive = ormek_top_term::Color::of(75, 255, 122);
inline constexpr ormek_top_term::Color kCyan = ormek_top_term::Color::of(34, 245, 255);
inline constexpr ormek_top_term::Color kTeal = ormek_top_term::Color::of(79, 214, 224);
inline constexpr ormek_top_term::Color kLavender = ormek_top_term::Color::of(200, 182, 255);
inline constexpr ormek_top_term::Color kPink = ormek_top_term::Color::of(255, 77, 166);
inline constexpr ormek_top_term::Color kCard = ormek_top_term::Color::of(7, 7, 18);

// 1234567 -> "1,234,567".
std::string group(uint64_t n);
// `text` when it has at most `max` code points, else its first max - 1 and "…"
// (a maximum of 0 makes any non-empty text "…").
std::string trunc(std::string_view text, std::size_t max);

// Labels and hints: dim foreground.
ormek_top_term::Span dim(std::string text);
// Values that matter: gold, bold.
ormek_top_term::Span val(std::string text);
// " {text} " in bold dark text on `colour`.
ormek_top_term::Span banner(std::string_view text, ormek_top_term::Color colour);

// Rows of at most `width` cells (Unicode display width), broken after blanks, long words
// broken by character; rows after the first start with `indent` blanks. Always at least
// one row (an empty or blank text gives one empty row).
std::vector<std::string> wrap_rows(std::string_view text, std::size_t width, std::size_t indent);

}  // namespace ormek_top::tabs_ui
