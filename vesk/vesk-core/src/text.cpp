#include "vesk_core/text.hpp"

#include <cstdint>

namespace vesk_core {

namespace {

bool is_white(uint32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i`; returns its length. A byte that does not start
// a whole, shortest-form sequence decodes as itself (not white space), so malformed text is never read
// past its end.
size_t decode_at(std::string_view s, size_t i, uint32_t& c) noexcept {
  const auto b = [&](size_t k) { return uint32_t(uint8_t(s[i + k])); };
  const uint32_t lead = b(0);
  const size_t len = lead < 0x80 ? 1 : lead >= 0xC0 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                                   : lead >= 0xF0 && lead < 0xF8 ? 4 : 0;
  if (len == 0 || s.size() - i < len) {
    c = 0xFFFFFFFF;
    return 1;
  }
  for (size_t k = 1; k < len; ++k)
    if ((b(k) & 0xC0) != 0x80) {
      c = 0xFFFFFFFF;
      return 1;
    }
  if (len == 1) c = lead;
  else if (len == 2) c = ((lead & 0x1F) << 6) | (b(1) & 0x3F);
  else if (len == 3) c = ((lead & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  else c = ((lead & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  // An overlong form (C0 8A for a line feed) is not that character: it stays a stray byte.
  static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len]) {
    c = 0xFFFFFFFF;
    return 1;
  }
  return len;
}

// Start of the code point that ends just before `end` (valid UTF-8).
size_t start_before(std::string_view s, size_t end) noexcept {
  size_t i = end - 1;
  while (i > 0 && (uint8_t(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
  size_t i = 0, n = s.size();
  while (i < n) {
    uint8_t c = uint8_t(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t min;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      min = 0x10000;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k)
      if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
    uint32_t cp;
    decode_at(s, i, cp);
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view s) noexcept {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    uint32_t c;
    size_t len = decode_at(s, begin, c);
    if (!is_white(c)) break;
    begin += len;
  }
  while (end > begin) {
    size_t start = start_before(s, end);
    uint32_t c;
    // Only a whole code point that ends exactly here may be trimmed.
    if (start < begin || start + decode_at(s, start, c) != end || !is_white(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace vesk_core
