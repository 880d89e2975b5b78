/*
 * Measures code points and UTF-8 text in terminal columns, 0 to 2 per code point: a fixed 1 below
 * 0x7F, a table up to 0xFFFF and utf8proc beyond.
 */
#include "ormek_top_term/width.hpp"

#include <utf8proc.h>

#include <array>
#include <cstdint>

#include "ormek_top_term/text_filter.hpp"

namespace ormek_top_term {
namespace {

int width_from_table(char32_t cp) noexcept {
  if (is_unsafe_code_point(cp)) return 1;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 1 : (w > 2 ? 2 : w);
}

// The Basic Multilingual Plane's widths, looked up once: drawing asks for every cell of
// every frame.
const std::array<int8_t, 0x10000>& bmp_widths() {
  static const auto table = [] {
    std::array<int8_t, 0x10000> t{};
    for (char32_t cp = 0; cp < 0x10000; ++cp) t[cp] = int8_t(width_from_table(cp));
    return t;
  }();
  return table;
}

}  // namespace

int char_width(char32_t cp) noexcept {
  // Controls such as tab and ESC also take this path and count one column.
  if (cp < 0x7F) return 1;
  if (cp < 0x10000) return bmp_widths()[cp];
  return width_from_table(cp);
}

std::size_t text_width(std::string_view text) noexcept {
  std::size_t w = 0;
  // Progress rests on decode_utf8 reporting a length of at least one byte for non-empty input.
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text.substr(i));
    i += d.len;
    w += static_cast<std::size_t>(char_width(d.cp));
  }
  return w;
}

}  // namespace ormek_top_term
