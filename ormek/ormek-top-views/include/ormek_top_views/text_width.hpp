// The cheap cell count of the dashboard's own status texts: one pass, no allocation,
// colour sequences skipped. Not a full Unicode width table (the word wrapper and the
// toolkit use one); it counts the glyphs these texts use the way terminals draw them.
#pragma once

#include <cstddef>
#include <string_view>

namespace ormek_top::text_width {

// ESC up to and including the next "m" counts nothing (an unclosed one hides the rest);
// U+0000 counts 0; U+1100-U+115F, U+2E80-U+A4CF, U+FF00-U+FF60, U+1F000-U+1FAFF,
// U+2B00-U+2BFF, U+231B, U+23F3, U+26A1 and U+26CF count 2; everything else 1.
std::size_t display_width(std::string_view text) noexcept;

}  // namespace ormek_top::text_width
