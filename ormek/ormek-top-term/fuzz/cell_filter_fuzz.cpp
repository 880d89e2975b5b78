// The cell filter over any bytes, checked against an independent reading: the output is
// valid UTF-8 with no control, DEL, C1 or bidirectional control left, filtering is
// idempotent, the cleanliness test agrees, and a buffer fed the raw bytes holds only
// filtered symbols, each wide character whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ormek_top_term/buffer.hpp"
#include "ormek_top_term/text_filter.hpp"

namespace {

// A second decoder written apart from the toolkit's: false on any invalid sequence.
bool valid_and_safe(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    unsigned cp, n;
    if (b < 0x80) cp = b, n = 1;
    else if ((b & 0xE0) == 0xC0) cp = b & 0x1F, n = 2;
    else if ((b & 0xF0) == 0xE0) cp = b & 0x0F, n = 3;
    else if ((b & 0xF8) == 0xF0) cp = b & 0x07, n = 4;
    else return false;
    if (i + n > s.size()) return false;
    for (unsigned k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static const unsigned mins[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < mins[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x61C || cp == 0x200E || cp == 0x200F ||
        (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
      return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ormek_top_term;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string f = filter_cell_text(in);
  if (!valid_and_safe(f)) std::abort();
  if (filter_cell_text(f) != f) std::abort();
  if (is_clean_cell_text(in) != (f == in)) std::abort();
  Buffer buf(Rect{0, 0, 40, 2});
  buf.set_string(0, 0, in, Style{});
  buf.set_stringn(3, 1, in, 7, Style{});
  // Overlapping writes on one row: wide characters stay whole.
  buf.set_string(0, 1, in, Style{});
  buf.set_stringn(1, 1, in, 5, Style{});
  for (const Cell& c : buf.cells())
    if (!valid_and_safe(c.symbol())) std::abort();
  for (uint16_t y = 0; y < 2; ++y)
    for (uint16_t x = 0; x < 40; ++x) {
      const bool second_half = buf.at(x, y).len == 0;
      const bool after_wide = x > 0 && buf.at(uint16_t(x - 1), y).width == 2;
      if (second_half != after_wide) std::abort();
    }
  return 0;
}
