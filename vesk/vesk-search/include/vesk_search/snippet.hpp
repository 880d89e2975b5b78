// The text shown with a hit: the content line that best matches a query's words, and a
// window of the content around them. Lengths count Unicode scalar values. Pure,
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk_search {

// Longest line text kept (after trimming), and the ellipsis of a cut snippet.
inline constexpr size_t kLineTextChars = 240;
inline constexpr std::string_view kEllipsis = "...";

// The earliest content line with the most occurrences of the query's tokens (folded
// line; a repeated token counts again): its number from 1 and its text, trimmed and cut
// to 240 characters. Both absent when the query has no token or no line holds one.
std::pair<std::optional<uint32_t>, std::optional<std::string>> best_match_line(std::string_view content,
                                                                                std::string_view query);

// At most `max_chars` characters of the content: the window (starts 0, 50, 100, ...) with
// the most occurrences of the query's tokens, the earliest on ties, "..." before it when
// it does not start the content and after it when it does not end it. A content of at
// most `max_chars` characters comes back unchanged; an empty one as "".
std::string generate_snippet(std::string_view content, std::string_view query, uint64_t max_chars);

// The line text rule: trimmed, then cut after its 240th character.
std::string line_text_of(std::string_view line);

}  // namespace vesk_search
