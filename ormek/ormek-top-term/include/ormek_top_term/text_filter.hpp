// The one filter for text entering a cell. Outside texts (node answers, peers, logs,
// model replies) may carry terminal controls or bidirectional overrides that would move
// the cursor, recolour the screen or reorder what the user reads; none reaches a cell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ormek_top_term {

inline constexpr char32_t kReplacement = 0xFFFD;

// Whether a code point must not reach a cell: C0 (U+0000-U+001F), DEL and C1
// (U+007F-U+009F), and the bidirectional controls U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069. The tab is one of them; `filter_cell_text` makes it a blank.
bool is_unsafe_code_point(char32_t cp) noexcept;

// `text` with a tab as a blank and every unsafe code point, and every byte that is not
// part of valid UTF-8 (overlong forms, surrogates, values above U+10FFFF), as U+FFFD.
// A newline is a control like any other: line breaks are the caller's (`Text::raw`).
std::string filter_cell_text(std::string_view text);
// Whether `filter_cell_text(text)` would give `text` back (the cheap common case).
bool is_clean_cell_text(std::string_view text) noexcept;

// Decodes one UTF-8 character at the front of `s`: the code point (U+FFFD for a bad
// sequence) and the bytes it took (at least 1 when `s` is not empty).
struct Decoded {
  char32_t cp;
  std::size_t len;
};
Decoded decode_utf8(std::string_view s) noexcept;
// Appends the UTF-8 of `cp` (a valid scalar value) to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace ormek_top_term
