// Cell widths of characters as the terminal draws them (Unicode East Asian width and
// emoji presentation, from libutf8proc): 0 for combining and zero-width marks, 2 for
// wide characters, 1 otherwise. Unsafe controls count 1: they are drawn as U+FFFD.
#pragma once

#include <cstddef>
#include <string_view>

namespace ormek_top_term {

int char_width(char32_t cp) noexcept;
// The cells `text` takes once filtered.
std::size_t text_width(std::string_view text) noexcept;

}  // namespace ormek_top_term
