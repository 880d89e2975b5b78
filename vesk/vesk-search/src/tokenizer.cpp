#include "vesk_search/tokenizer.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "unicode_text.hpp"

namespace vesk_search {
namespace {

constexpr std::size_t kMinTermBytes = 2;
constexpr std::size_t kMaxTermBytes = 64;
constexpr std::size_t kHexTestFromBytes = 12;
constexpr std::size_t kHexPercentLimit = 81;

bool all_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool ascii_hex_digit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A piece is kept when it is 2..64 bytes, holds a letter and, from 12 bytes on, is not
// mostly hex digits.
bool keep_piece(std::string_view piece, bool has_alpha) {
  if (piece.size() < kMinTermBytes || piece.size() > kMaxTermBytes || !has_alpha) return false;
  return !is_hex_like(piece);
}

std::vector<std::string> tokenize_ascii(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  bool has_alpha = false;
  auto flush = [&] {
    if (keep_piece(piece, has_alpha)) out.push_back(piece);
    piece.clear();
    has_alpha = false;
  };
  for (unsigned char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
    if (c >= 'a' && c <= 'z') {
      has_alpha = true;
      piece.push_back(static_cast<char>(c));
    } else if (c >= '0' && c <= '9') {
      piece.push_back(static_cast<char>(c));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

bool is_numeric(UChar32 c) {
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace detail {

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  if (text.empty()) return out;
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  // Invalid sequences become U+FFFD, one per maximal ill-formed subsequence.
  u_strFromUTF8WithSub(nullptr, 0, &len, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &err);
  err = U_ZERO_ERROR;
  out.resize(static_cast<std::size_t>(len));
  u_strFromUTF8WithSub(out.data(), len, &len, text.data(), static_cast<int32_t>(text.size()),
                       0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) out.clear();
  return out;
}

std::u16string lower_utf16(const std::u16string& text) {
  std::u16string out;
  if (text.empty()) return out;
  UErrorCode err = U_ZERO_ERROR;
  const auto* src = reinterpret_cast<const UChar*>(text.data());
  const auto src_len = static_cast<int32_t>(text.size());
  int32_t len = u_strToLower(nullptr, 0, src, src_len, "", &err);
  err = U_ZERO_ERROR;
  out.resize(static_cast<std::size_t>(len));
  u_strToLower(reinterpret_cast<UChar*>(out.data()), len, src, src_len, "", &err);
  if (U_FAILURE(err)) out.clear();
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  uint8_t buf[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

}  // namespace detail

std::vector<std::string> tokenize(std::string_view text) {
  if (all_ascii(text)) return tokenize_ascii(text);
  const std::u16string lower = detail::lower_utf16(detail::to_utf16(text));
  std::vector<std::string> out;
  std::string piece;
  bool has_alpha = false;
  auto flush = [&] {
    if (keep_piece(piece, has_alpha)) out.push_back(piece);
    piece.clear();
    has_alpha = false;
  };
  const auto* s = reinterpret_cast<const UChar*>(lower.data());
  const auto n = static_cast<int32_t>(lower.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(s, i, n, c);
    if (c < 0x80) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 'a' && b <= 'z') {
        has_alpha = true;
        piece.push_back(static_cast<char>(b));
      } else if (b >= '0' && b <= '9') {
        piece.push_back(static_cast<char>(b));
      } else {
        flush();
      }
      continue;
    }
    const bool alpha = detail::is_alphabetic(static_cast<char32_t>(c));
    if (alpha || is_numeric(c)) {
      has_alpha = has_alpha || alpha;
      detail::append_utf8(piece, static_cast<char32_t>(c));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

std::string fold_case(std::string_view text) {
  if (all_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  const std::u16string lower = detail::lower_utf16(detail::to_utf16(text));
  std::string out;
  if (lower.empty()) return out;
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  const auto* src = reinterpret_cast<const UChar*>(lower.data());
  const auto src_len = static_cast<int32_t>(lower.size());
  u_strToUTF8(nullptr, 0, &len, src, src_len, &err);
  err = U_ZERO_ERROR;
  out.resize(static_cast<std::size_t>(len));
  u_strToUTF8(out.data(), len, &len, src, src_len, &err);
  if (U_FAILURE(err)) out.clear();
  return out;
}

std::size_t scalar_count(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int64_t>(text.size());
  std::size_t count = 0;
  for (int64_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      ++i;
    } else {
      UChar32 c;
      U8_NEXT(s, i, n, c);
      (void)c;
    }
    ++count;
  }
  return count;
}

std::string_view scalar_prefix(std::string_view text, std::size_t chars) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int64_t>(text.size());
  int64_t i = 0;
  for (std::size_t k = 0; k < chars && i < n; ++k) {
    if (s[i] < 0x80) {
      ++i;
    } else {
      UChar32 c;
      U8_NEXT(s, i, n, c);
      (void)c;
    }
  }
  return text.substr(0, static_cast<std::size_t>(i));
}

bool is_hex_like(std::string_view term) {
  if (term.size() < kHexTestFromBytes) return false;
  std::size_t hex = 0;
  for (unsigned char c : term) hex += ascii_hex_digit(c) ? 1 : 0;
  return hex * 100 / term.size() >= kHexPercentLimit;
}

}  // namespace vesk_search
