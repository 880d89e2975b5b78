// The small text formatters the views, the plain renderers and the status code share:
// coin amounts, durations, shortened digests, the launch countdown, a coloured text bar,
// and the padded number and text forms of the views' line templates. Pure functions of
// their arguments (`countdown_now` reads the wall clock); they never fail.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ormek_top::fmt {

// Code inside namespace ormek_top that writes fmt::format keeps reaching the formatting
// library through this name.
using ::fmt::format;

// The 256-colour grey (entry 245) and the reset, shared by the plain renderers.
inline constexpr std::string_view kGrey = "\x1b[38;5;245m";
inline constexpr std::string_view kReset = "\x1b[0m";

// Whole coins (10^10 base units each, the fraction cut off) with "," every three digits.
std::string fmt_supply(unsigned __int128 amount);
// "{}d {}h {}m" from a day on, "{}h {}m" from an hour on, else "{}m {}s".
std::string fmt_uptime(uint64_t secs);
// "—" unless positive and finite; "∞" above 99 days; else "{}d {}h", "{}h {}m", "{}m"
// or "{}s" of the whole seconds.
std::string fmt_eta(double secs);
// Lower-case hexadecimal, two digits a byte.
std::string hex(std::span<const uint8_t> bytes);
// `hex(bytes)` when under 19 characters, else its first 10, "…" and its last 6.
std::string short_hex(std::span<const uint8_t> bytes);
// Grey "—" for an empty text; the text when under 19 bytes; else first 10, "…", last 6.
std::string short_root(std::string_view text);
// The countdown to the test chain's launch (Unix 1,797,595,200) at `unix_now`:
// "{}d {:02}h {:02}m" while more than a day is left, "{}h {:02}m" with an hour or more
// of the day left, else "{}m"; "LIVE" from the moment on. `countdown_now` reads the clock.
std::string countdown_at(int64_t unix_now);
std::string countdown_now();
// `colour`, round(fraction x width) "█" (fraction clamped to 0-1, NaN as 0, halves away
// from zero), grey, the rest as "░", reset.
std::string bar(double fraction, uint64_t width, std::string_view colour);

// A number as "{:>W.P}" writes it: fixed with `precision` decimals (ties to even on the
// exact value), "NaN", "inf" or "-inf", right-aligned to `width` code points.
std::string num(double v, std::size_t width, int precision);
// `text` padded with blanks to `width` code points, on the right ("{:<W}") or the left
// ("{:>W}"); unchanged when it is as long or longer.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

}  // namespace ormek_top::fmt
