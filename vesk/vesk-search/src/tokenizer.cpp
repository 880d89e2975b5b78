#include "vesk_search/tokenizer.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

#include "unicode_text.hpp"

namespace vesk_search {
namespace {

constexpr std::size_t kMinTermBytes = 2;
constexpr std::size_t kMaxTermBytes = 64;
constexpr std::size_t kHexTestFromBytes = 12;
constexpr std::size_t kHexPercentLimit = 81;

bool all_ascii(std::string_view text) {
  unsigned char acc = 0;
  for (unsigned char c : text) acc |= c;  // one pass the compiler vectorises
  return acc < 0x80;
}

// ASCII classes: 0 separator, 1 digit, 2 lower-case letter, 3 upper-case letter; bytes
// from 0x80 up are separators (for texts whose other characters are all inert, below).
constexpr std::array<std::uint8_t, 256> kAsciiClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = 1;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 2;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 3;
  return t;
}();

bool is_numeric(UChar32 c);

// Characters of two UTF-8 bytes (U+0080-U+07FF) that are neither alphabetic nor numeric
// and lower-case to themselves ("·", "×", "«", "©"): lower-casing a text leaves them as
// they are and changes none of its other characters because of them (the only
// context-dependent mapping, the final sigma, is of a letter), and they separate terms.
// A text of ASCII and such characters is tokenized and folded as ASCII, with them as
// separators kept as they are, which is what the whole Unicode road makes of it.
const std::array<bool, 0x800>& inert_two_byte() {
  static const std::array<bool, 0x800> table = [] {
    std::array<bool, 0x800> t{};
    for (UChar32 c = 0x80; c < 0x800; ++c) {
      t[size_t(c)] = !u_hasBinaryProperty(c, UCHAR_ALPHABETIC) && !is_numeric(c) && u_tolower(c) == c;
    }
    return t;
  }();
  return table;
}

// True when every byte from 0x80 up in `text` belongs to a well-formed two-byte sequence
// of an inert character, and there is at least one such sequence.
bool ascii_with_inert(std::string_view text) {
  const auto& inert = inert_two_byte();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < 0x80) continue;
    if (s[i] < 0xC2 || s[i] > 0xDF || i + 1 >= n || (s[i + 1] & 0xC0) != 0x80) return false;
    if (!inert[std::size_t(s[i] & 0x1F) << 6 | (s[i + 1] & 0x3F)]) return false;
    any = true;
    ++i;
  }
  return any;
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
  const std::size_t n = text.size();
  // About a term for every eight bytes of a usual text: one block instead of doubling
  // from one (and moving every term so far each time).
  out.reserve(n / 8 + 1);
  std::size_t i = 0;
  while (i < n) {
    while (i < n && kAsciiClass[static_cast<unsigned char>(text[i])] == 0) ++i;
    const std::size_t start = i;
    bool has_alpha = false;
    for (; i < n; ++i) {
      const std::uint8_t k = kAsciiClass[static_cast<unsigned char>(text[i])];
      if (k == 0) break;
      has_alpha = has_alpha || k >= 2;
    }
    const std::size_t len = i - start;
    if (len < kMinTermBytes || len > kMaxTermBytes || !has_alpha) continue;
    // Hex digits count alike in either case: a hex-like piece is dropped before it is
    // copied (hashes are the long pieces).
    if (is_hex_like(text.substr(start, len))) continue;
    std::string& term = out.emplace_back(text.substr(start, len));
    for (char& c : term) c = static_cast<char>(c | ((kAsciiClass[static_cast<unsigned char>(c)] == 3) ? 0x20 : 0));
  }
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

// Each conversion first tries a buffer of the usual size (UTF-16 never has more units
// than the UTF-8 has bytes; lower-casing rarely grows a text) and measures only when
// that is too small.
std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  if (text.empty()) return out;
  out.resize(text.size());
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  // Invalid sequences become U+FFFD, one per maximal ill-formed subsequence.
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &len,
                       text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) {
    out.clear();
    return out;
  }
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::u16string lower_utf16(const std::u16string& text) {
  std::u16string out;
  if (text.empty()) return out;
  const auto* src = reinterpret_cast<const UChar*>(text.data());
  const auto src_len = static_cast<int32_t>(text.size());
  out.resize(text.size() + text.size() / 8 + 16);
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), src,
                             src_len, "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    err = U_ZERO_ERROR;
    out.resize(static_cast<std::size_t>(len));
    len = u_strToLower(reinterpret_cast<UChar*>(out.data()), len, src, src_len, "", &err);
  }
  if (U_FAILURE(err)) {
    out.clear();
    return out;
  }
  out.resize(static_cast<std::size_t>(len));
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

namespace {

// Terms of a non-ASCII text: lower-cased as a whole, then split by code point.
void tokenize_unicode(std::string_view text, std::vector<std::string>& out) {
  const std::u16string lower = detail::lower_utf16(detail::to_utf16(text));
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
}

void fold_unicode(std::string_view text, std::string& out) {
  const std::u16string lower = detail::lower_utf16(detail::to_utf16(text));
  if (lower.empty()) return;
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  const auto* src = reinterpret_cast<const UChar*>(lower.data());
  const auto src_len = static_cast<int32_t>(lower.size());
  const std::size_t at = out.size();
  out.resize(at + 3 * lower.size());  // a UTF-16 unit never takes more than 3 UTF-8 bytes
  u_strToUTF8(out.data() + at, static_cast<int32_t>(3 * lower.size()), &len, src, src_len, &err);
  out.resize(U_FAILURE(err) ? at : at + static_cast<std::size_t>(len));
}

// ICU counts in 32-bit lengths, and a whole text in UTF-16 costs twice its bytes: long
// texts go through in chunks cut after an ASCII space, tab or line break. Such a
// character is neither cased nor case-ignorable, so no lower-casing context (the final
// sigma) reaches across it, and it separates terms: every chunk gives what it would
// inside the whole text. A chunk without one is cut at a character boundary.
template <class Fn>
void for_each_chunk(std::string_view text, std::size_t chunk, Fn&& fn) {
  while (text.size() > chunk) {
    std::size_t cut = chunk;
    while (cut > 0 && text[cut - 1] != ' ' && text[cut - 1] != '\n' && text[cut - 1] != '\t' &&
           text[cut - 1] != '\r') {
      --cut;
    }
    if (cut == 0) {
      cut = chunk;
      while (cut > 1 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    }
    fn(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  fn(text);
}

constexpr std::size_t kChunkBytes = std::size_t{1} << 26;  // 64 MiB

}  // namespace

namespace detail {

std::vector<std::string> tokenize_chunked(std::string_view text, std::size_t chunk) {
  std::vector<std::string> out;
  for_each_chunk(text, chunk, [&](std::string_view part) {
    if (all_ascii(part)) {
      std::vector<std::string> terms = tokenize_ascii(part);
      if (out.empty()) {
        out = std::move(terms);
      } else {
        out.insert(out.end(), std::make_move_iterator(terms.begin()), std::make_move_iterator(terms.end()));
      }
    } else {
      tokenize_unicode(part, out);
    }
  });
  return out;
}

std::string fold_case_chunked(std::string_view text, std::size_t chunk) {
  std::string out;
  for_each_chunk(text, chunk, [&](std::string_view part) { fold_unicode(part, out); });
  return out;
}

}  // namespace detail

std::vector<std::string> tokenize(std::string_view text) {
  if (all_ascii(text) || ascii_with_inert(text)) return tokenize_ascii(text);
  return detail::tokenize_chunked(text, kChunkBytes);
}

std::string fold_case(std::string_view text) {
  if (all_ascii(text) || ascii_with_inert(text)) {
    std::string out(text);
    for (char& c : out) {
      const auto u = static_cast<unsigned char>(c);
      c = static_cast<char>(u + ((static_cast<unsigned char>(u - 'A') < 26) ? 0x20 : 0));
    }
    return out;
  }
  return detail::fold_case_chunked(text, kChunkBytes);
}

std::size_t scalar_count(std::string_view text) {
  if (all_ascii(text)) return text.size();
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
  // Every character takes at least one byte.
  if (text.size() <= chars) return text;
  if (all_ascii(text.substr(0, chars))) return text.substr(0, chars);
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
