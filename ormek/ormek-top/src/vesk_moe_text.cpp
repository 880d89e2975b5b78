// The small text, setting and JSON helpers the vesk_moe sources share.

#include <algorithm>

#include "ormek_top_base/utf8.hpp"
#include "vesk_codec/json.hpp"
#include "vesk_core/env.hpp"
#include "vesk_moe_detail.hpp"

namespace ormek_top::vesk_moe::detail {

using vesk_codec::JsonValue;
using vesk_core::Err;
using vesk_core::Result;

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `i` and its length; 0 length for bytes that are not UTF-8.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
  const size_t avail = s.size() - i;
  // Tries one to four bytes and stops at the first valid piece, which is therefore exactly one
  // code point.
  for (size_t len = 1; len <= 4 && len <= avail; ++len) {
    std::string_view piece = s.substr(i, len);
    if (valid_utf8(piece)) {
      const std::u32string cps = from_utf8(piece);
      return {cps.empty() ? U'\0' : cps[0], len};
    }
  }
  return {0, 0};
}

}  // namespace

// A value that is not valid UTF-8 is treated like a variable that is not set.
std::optional<std::string> env_text(const char* name) {
  auto v = vesk_core::env_get(name);
  if (!v || !valid_utf8(*v)) return std::nullopt;
  return v;
}

std::string_view utrim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [c, len] = decode_at(s, b);
    // A byte that does not decode is not a space, so trimming stops there and leaves it in place.
    if (len == 0 || !is_unicode_space(c)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    auto [c, len] = decode_at(s, start);
    // The decoded length must reach exactly to the end. For "a" followed by a stray continuation
    // byte the step back lands on "a", whose length is 1 and not 2, so trimming stops.
    if (len != e - start || !is_unicode_space(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Counts code points, not bytes: two characters of "héllo" are three bytes. Each undecodable byte
// counts as one character and becomes U+FFFD, so the result can be longer in bytes than its
// source.
std::string first_chars(std::string_view s, size_t n) {
  std::string out;
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    auto [c, len] = decode_at(s, i);
    if (len == 0) {
      append_utf8(out, U'\uFFFD');
      i += 1;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool is_model_name(std::string_view name) {
  // The limit is in bytes. Inner slashes are allowed, as in "user/model:tag", but a leading slash
  // or two dots in a row anywhere are refused.
  if (name.empty() || name.size() > 128 || name.front() == '/' || contains(name, "..")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '_';
  });
}

std::string compact(const JsonValue& v) { return vesk_codec::to_json_string<vesk_codec::GenericJson>(v); }

// On failure only the parser's message is passed on.
Result<JsonValue, std::string> parse_json(std::string_view text) {
  auto r = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!r) return Err(r.error().message);
  return std::move(*r);
}

}  // namespace ormek_top::vesk_moe::detail
