/*
 * Checks names, parses versions, and converts bytes to base64 or hex and back from base64, with no
 * state beyond constant tables. utf8_at is the decoder shared by trim_white, which cleans version
 * text, and is_utf8, which judges whole buffers. Mind the opposite senses of nullopt: from name_ok
 * it means the name is good, from the parsers it means the input was refused.
 */
#include "ormek_api/dezuro_text.hpp"

#include <cstring>

namespace ormek_api::dezuro {

std::optional<std::string> name_ok(std::string_view name) {
  if (name.empty()) return std::string("name is empty");
  if (name.size() > kMaxNameBytes) return "name longer than " + std::to_string(kMaxNameBytes) + " chars";
  if (name.front() == '/' || name.back() == '/') return std::string("name cannot start or end with '/'");
  if (name.find("//") != std::string_view::npos) return std::string("name cannot contain '//'");
  // Walks the name segment by segment: "a/../b" yields "a", then "..", and is refused there. Only
  // the exact segments "." and ".." are barred, so "..." passes.
  for (size_t start = 0;;) {
    const size_t end = name.find('/', start);
    const std::string_view seg = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return std::string("name segments cannot be empty, '.' or '..'");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '/';
    if (!ok) return std::string("name may use a-z 0-9 . _ - / only");
  }
  // The slash in the prefix matters: "sys/x" is refused while "system" is not.
  if (name == "sys" || name.starts_with("sys/")) return std::string("'sys/' is reserved for system artifacts");
  return std::nullopt;
}

namespace {

// Decodes one UTF-8 code point at `s[i]` (input known or not known to be valid); returns its
// length, 0 when the bytes there are not a valid sequence.
size_t utf8_at(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len = 0;
  // Smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to 0,
  // which is below 0x80, so the sequence is refused.
  char32_t min = 0;
  // The lead byte gives the length and the top bits of the code point; each further byte adds six.
  // E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
  if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
  else return 0;
  // Has to precede the loop, which would otherwise read past the end on a sequence cut short.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The Unicode White_Space property.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white(std::string_view s) {
  // Leading: decode forward.
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const size_t n = utf8_at(s, i, cp);
    if (n == 0 || !is_white(cp)) break;
    i += n;
  }
  s.remove_prefix(i);
  // Trailing: find the start of the last code point (at most 4 bytes back).
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    const size_t n = utf8_at(s, start, cp);
    // The decoded code point must reach exactly to the end. For a space followed by a stray 0x80,
    // start lands on the space, n is 1 and one byte is left over, so trimming stops.
    if (n == 0 || start + n != s.size() || !is_white(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

// Accepts one leading '+' and any number of leading zeros, so "+07" gives 7; a bare "+" is
// refused.
std::optional<uint32_t> parse_u32(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    // Checking after each digit keeps v within 32 bits before the next multiplication, so a long
    // digit string cannot wrap the 64-bit value.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return uint32_t(v);
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, to -1 for refused or to -2 for skipped. '=' shares -2 with
// whitespace, so b64_decode passes over it wherever it stands.
constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
  t['='] = -2;
  for (unsigned char c : {'\t', '\n', '\f', '\r', ' '}) t[c] = -2;
  return t;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::optional<VerParts> parse_ver_parts(std::string_view text) {
  std::string_view s = trim_white(text);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  std::array<uint32_t, 3> out{};
  size_t part = 0;
  for (size_t start = 0;;) {
    const size_t dot = s.find('.', start);
    if (part == 3) return std::nullopt;
    auto v = parse_u32(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!v) return std::nullopt;
    out[part++] = *v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (part != 3) return std::nullopt;
  return VerParts{out[0], out[1], out[2]};
}

std::string b64_encode(vesk_core::ByteSpan bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read out as four 6-bit indexes: 4D 61 6E gives 19, 22, 5, 46,
    // which is "TWFu".
    const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One byte fills two characters, the second padded with zero bits: 4D gives 19 and 16, so
  // "TQ==".
  if (rest == 1) {
    const uint32_t v = uint32_t(bytes[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<vesk_core::Bytes> b64_decode(std::string_view text) {
  vesk_core::Bytes out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  unsigned bits = 0;
  for (unsigned char c : text) {
    const int8_t v = kDecode[c];
    if (v == -2) continue;
    if (v < 0) return std::nullopt;
    // acc holds the bits not yet written out. For "TQ==", 19 and 16 make 1232 with 12 bits;
    // shifting by 4 writes 0x4D. Fewer than eight bits left at the end are dropped, so unpadded
    // text decodes too.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

std::string hex32(const std::array<uint8_t, 32>& v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    out[2 * i] = kHex[v[i] >> 4];
    out[2 * i + 1] = kHex[v[i] & 15];
  }
  return out;
}

bool is_utf8(vesk_core::ByteSpan bytes) {
  const std::string_view s = vesk_core::as_chars(bytes);
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // The mask tests the top bit of all eight bytes at once, so byte order does not matter. On a
      // hit i stays put, and the code below advances by single code points.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = utf8_at(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace ormek_api::dezuro
