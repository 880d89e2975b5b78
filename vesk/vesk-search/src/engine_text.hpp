// Text helpers of the engine's queries: Unicode white space, line walking, substring
// counting, wall-clock milliseconds. Pure, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk_search::text {

// The text without leading and trailing White_Space characters.
std::string_view trim_white(std::string_view s);
// Number of maximal runs of characters that are not White_Space.
size_t white_separated_words(std::string_view s);

// Non-overlapping occurrences of `needle` (not empty) in `hay`, left to right.
inline uint32_t count_occurrences(std::string_view hay, std::string_view needle) {
  uint32_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}
inline bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Calls fn(line_number, line) for each line: split at "\n", a "\r" right before it
// dropped, the text after the last "\n" a line only when not empty. fn returns false to
// stop the walk.
template <class Fn>
void for_each_line(std::string_view s, Fn&& fn) {
  uint32_t number = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    size_t end = nl == std::string_view::npos ? s.size() : nl;
    std::string_view line = s.substr(pos, end - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    if (!fn(number, line)) return;
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}

// Wall-clock milliseconds since the Unix epoch; none when the clock reads before it.
std::optional<uint64_t> wall_ms();
// wall_ms(), 0 before the epoch.
inline uint64_t wall_ms_or_zero() { return wall_ms().value_or(0); }

}  // namespace vesk_search::text
