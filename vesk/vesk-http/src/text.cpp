/*
 * Decodes percent escapes and checks or repairs UTF-8. Both UTF-8 functions walk the bytes with
 * utf8_seq, which gives a sequence's length or 0; on 0, valid_utf8 stops, while utf8_lossy asks
 * maximal_subpart how far to skip. Decoding escapes does not check the resulting bytes for UTF-8.
 */
#include "text.hpp"

#include <cstdint>

namespace vesk_http::detail {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when ill-formed (RFC 3629).
std::size_t utf8_seq(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // Only the second byte has narrowed bounds: they refuse overlong forms (E0 80), surrogates (ED
  // A0) and values above U+10FFFF (F4 90).
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
  else return 0;
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

// For an ill-formed sequence at s[i]: how many bytes form its maximal subpart (>= 1).
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  std::size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
  else return 1;
  // The lead byte counts even when nothing after it fits. E2 82 41 gives 2, so the 41 is kept and
  // read next as a plain character.
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    uint8_t x = b(i + k);
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) break;
  }
  return k;
}

}  // namespace

std::string percent_decode(std::string_view in, bool plus_space) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // An escape needs two more bytes, so "%4" at the end is copied as it stands.
    if (c == '%' && i + 2 < in.size()) {
      int h = hex_value(in[i + 1]), l = hex_value(in[i + 2]);
      if (h >= 0 && l >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash.
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_space && c == '+' ? ' ' : c);
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_seq(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_seq(s, i);
    if (n == 0) {
      // One U+FFFD per maximal subpart: the lead byte and the continuations that
      // were still acceptable before the sequence broke off.
      out += "\xEF\xBF\xBD";
      // Moves at least one byte, so the loop ends on any input.
      i += maximal_subpart(s, i);
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace vesk_http::detail
