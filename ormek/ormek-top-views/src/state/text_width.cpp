#include "ormek_top_views/text_width.hpp"

#include "ormek_top_term/text_filter.hpp"

namespace ormek_top::text_width {

std::size_t display_width(std::string_view text) noexcept {
  std::size_t w = 0;
  bool in_escape = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = ormek_top_term::decode_utf8(text.substr(i));
    i += d.len;
    const char32_t c = d.cp;
    if (in_escape) {
      in_escape = c != U'm';
      continue;
    }
    if (c == 0x1B) {
      in_escape = true;
      continue;
    }
    if (c == 0) continue;
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xFF00 && c <= 0xFF60) ||
                      (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2B00 && c <= 0x2BFF) || c == 0x231B || c == 0x23F3 ||
                      c == 0x26A1 || c == 0x26CF;
    w += wide ? 2 : 1;
  }
  return w;
}

}  // namespace ormek_top::text_width
