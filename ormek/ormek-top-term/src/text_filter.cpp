/*
 * Decodes and encodes UTF-8, and checks or rewrites text so that control and text-direction
 * characters do not reach the screen. A decoding failure comes back as U+FFFD with the number of
 * bytes to skip, which is at least 1 unless the input is empty, so loops that add d.len move on.
 */
#include "ormek_top_term/text_filter.hpp"

namespace ormek_top_term {

bool is_unsafe_code_point(char32_t cp) noexcept {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  // These are the invisible marks that change text direction and could reorder what is shown
  // around them.
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

Decoded decode_utf8(std::string_view s) noexcept {
  if (s.empty()) return {kReplacement, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (i >= s.size()) return {kReplacement, i};
    const auto b = static_cast<unsigned char>(s[i]);
    // The offending byte is not counted, so it is decoded next: E2 82 41 gives a length of 2, and
    // then 'A'.
    if ((b & 0xC0) != 0x80) return {kReplacement, i};
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates are refused as
  // well.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, n};
  return {cp, n};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

bool is_clean_cell_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    const Decoded d = decode_utf8(text.substr(i));
    // A literal U+FFFD in the input is clean; a decoding failure is not.
    if (d.cp == kReplacement && !(d.len == 3 && text.substr(i, 3) == "\xEF\xBF\xBD")) return false;
    // Tab counts as unsafe here, whereas filter_cell_text turns it into a space.
    if (is_unsafe_code_point(d.cp)) return false;
    i += d.len;
  }
  return true;
}

std::string filter_cell_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text.substr(i));
    i += d.len;
    if (d.cp == U'\t') {
      out += ' ';
    } else if (is_unsafe_code_point(d.cp)) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, d.cp);
    }
  }
  return out;
}

}  // namespace ormek_top_term
