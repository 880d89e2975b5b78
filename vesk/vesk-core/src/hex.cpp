#include "vesk_core/hex.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace vesk_core {
namespace {

// The value of every byte as a hex digit, -1 for the others: one load per digit instead of
// three range tests whose outcome follows the (random) digits of keys and hashes.
constexpr auto kDigitValues = [] {
  std::array<int8_t, 256> t{};
  for (size_t c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9') t[c] = int8_t(c - '0');
    else if (c >= 'a' && c <= 'f') t[c] = int8_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') t[c] = int8_t(c - 'A' + 10);
    else t[c] = -1;
  }
  return t;
}();

int digit_value(uint8_t c) noexcept { return kDigitValues[c]; }

// The offending byte, read as the code point U+0000..U+00FF, written as a quoted
// character literal with the usual escapes ('\n', '\'', '\u{7f}').
std::string quoted_char(uint32_t c) {
  switch (c) {
    case '\0': return "'\\0'";
    case '\t': return "'\\t'";
    case '\r': return "'\\r'";
    case '\n': return "'\\n'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0xad) return fmt::format("'\\u{{{:x}}}'", c);
  std::string s = "'";
  if (c < 0x80) {
    s.push_back(char(c));
  } else {
    s.push_back(char(0xC0 | (c >> 6)));
    s.push_back(char(0x80 | (c & 0x3F)));
  }
  s.push_back('\'');
  return s;
}

Result<void, HexError> decode_digits(std::string_view text, uint8_t* out) {
  // Any bad digit makes the OR of all values negative; the loop stays free of branches on
  // the digits, and the rare bad text is walked again for the first offender.
  int bad = 0;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit_value(uint8_t(text[i])), lo = digit_value(uint8_t(text[i + 1]));
    bad |= hi | lo;
    out[i / 2] = uint8_t((hi & 15) << 4 | (lo & 15));
  }
  if (bad >= 0) return {};
  for (size_t i = 0; i < text.size(); ++i)
    if (digit_value(uint8_t(text[i])) < 0) return Err(HexError{HexError::Kind::InvalidCharacter, uint8_t(text[i]), i});
  return {};
}

}  // namespace

std::string HexError::to_string() const {
  switch (kind) {
    case Kind::OddLength: return "Odd number of digits";
    case Kind::InvalidLength: return "Invalid string length";
    case Kind::InvalidCharacter:
      return fmt::format("Invalid character {} at position {}", quoted_char(character), position);
  }
  return {};
}

namespace {
// Both digits of every byte value, so each byte is one two-character copy (proofs of
// 100 KB are written as hex on the submission path).
constexpr auto kHexPairs = [] {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 512> t{};
  for (size_t b = 0; b < 256; ++b) {
    t[2 * b] = kDigits[b >> 4];
    t[2 * b + 1] = kDigits[b & 15];
  }
  return t;
}();
}  // namespace

std::string hex_encode(ByteSpan bytes) {
  std::string s(bytes.size() * 2, '\0');
  char* out = s.data();
  const uint8_t* in = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) std::memcpy(out + 2 * i, kHexPairs.data() + 2 * size_t(in[i]), 2);
  return s;
}

Result<Bytes, HexError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return Err(HexError{HexError::Kind::OddLength});
  Bytes out(text.size() / 2);
  VESK_TRY_VOID(decode_digits(text, out.data()));
  return out;
}

Result<void, HexError> hex_decode_into(std::string_view text, MutByteSpan out) {
  if (text.size() % 2 != 0) return Err(HexError{HexError::Kind::OddLength});
  if (text.size() != out.size() * 2) return Err(HexError{HexError::Kind::InvalidLength});
  return decode_digits(text, out.data());
}

}  // namespace vesk_core
