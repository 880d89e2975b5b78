#include "ormek_node/search_index/search_index_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>

#include "ormek_events/event_codec.hpp"
#include "vesk_codec/codec.hpp"

namespace ormek_node::search_index {

namespace {

using vesk_codec::JsonValue;

// A number node that is a plain unsigned integer no greater than 255.
bool byte_number(const JsonValue& v, uint8_t& out) {
  if (v.kind != JsonValue::Kind::Number || v.text.empty() || v.text.size() > 3) return false;
  unsigned n = 0;
  for (char c : v.text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + unsigned(c - '0');
  }
  if (n > 255) return false;
  out = uint8_t(n);
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

bool is_white_space(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_numeric(UChar32 c) {
  const int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::optional<uint64_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void hexify_byte32_arrays(JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Object:
      for (auto& [key, member] : value.members) hexify_byte32_arrays(member);
      return;
    case JsonValue::Kind::Array: {
      if (value.items.size() == 32) {
        uint8_t bytes[32];
        bool all = true;
        for (size_t i = 0; i < 32 && all; ++i) all = byte_number(value.items[i], bytes[i]);
        if (all) {
          std::string hex(64, '0');
          for (size_t i = 0; i < 32; ++i) {
            hex[2 * i] = kHex[bytes[i] >> 4];
            hex[2 * i + 1] = kHex[bytes[i] & 15];
          }
          value = JsonValue::string(std::move(hex));
          return;
        }
      }
      for (auto& item : value.items) hexify_byte32_arrays(item);
      return;
    }
    default:
      return;
  }
}

std::string render_block_events(const std::vector<ormek_events::OrmekEvent>& events) {
  JsonValue all = JsonValue::array();
  all.items.reserve(events.size());
  for (const auto& e : events) {
    const auto text = vesk_codec::to_json(e);
    auto value = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(std::span<const uint8_t>(text));
    if (!value.ok()) {
      all = JsonValue::null();
      break;
    }
    all.items.push_back(std::move(*value));
  }
  hexify_byte32_arrays(all);
  return vesk_codec::to_json_string<vesk_codec::GenericJson>(all);
}

std::string split_camel_case(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = int32_t(text.size());
  bool prev_lower_or_digit = false;  // the previous character starts as a space
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      // Not UTF-8: the bytes go through as they are and count as neither case.
      out.append(text.substr(size_t(start), size_t(i - start)));
      prev_lower_or_digit = false;
      continue;
    }
    if (c < 0x80) {
      // ASCII without a table: the common case of the events text.
      const bool upper = c >= 'A' && c <= 'Z';
      if (upper && prev_lower_or_digit) out.push_back(' ');
      out.push_back(char(c));
      prev_lower_or_digit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      continue;
    }
    if (u_isUUppercase(c) && prev_lower_or_digit) out.push_back(' ');
    out.append(text.substr(size_t(start), size_t(i - start)));
    prev_lower_or_digit = u_isULowercase(c) || is_numeric(c);
  }
  return out;
}

uint64_t count_words(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = int32_t(text.size());
  uint64_t words = 0;
  bool in_word = false;
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    if (s[i] < 0x80) {
      c = s[i++];
    } else {
      U8_NEXT(s, i, n, c);
    }
    const bool space = c >= 0 && is_white_space(c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::optional<uint64_t> parse_checkpoint(std::string_view text) {
  // Unicode white space around the digits is ignored; decode from both ends.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t begin = 0, end = int32_t(text.size());
  while (begin < end) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(s, i, end, c);
    if (c < 0 || !is_white_space(c)) break;
    begin = i;
  }
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(s, begin, i, c);
    if (c < 0 || !is_white_space(c)) break;
    end = i;
  }
  std::string_view t = text.substr(size_t(begin), size_t(end - begin));
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  return parse_digits(t);
}

uint64_t parse_setting(const std::optional<std::string>& value, uint64_t fallback) {
  if (!value) return fallback;
  std::string_view t = *value;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  const auto v = parse_digits(t);
  return v && *v != 0 ? *v : fallback;
}

std::optional<uint64_t> resident_mib(std::string_view statm) {
  size_t i = 0;
  auto field = [&]() -> std::string_view {
    while (i < statm.size() && is_white_space(UChar32(uint8_t(statm[i])))) ++i;
    const size_t b = i;
    while (i < statm.size() && !is_white_space(UChar32(uint8_t(statm[i])))) ++i;
    return statm.substr(b, i - b);
  };
  field();
  const std::string_view second = field();
  if (second.empty()) return std::nullopt;
  const auto pages = parse_digits(second);
  if (!pages) return std::nullopt;
  constexpr uint64_t kPage = 4096;
  const uint64_t bytes = *pages > UINT64_MAX / kPage ? UINT64_MAX : *pages * kPage;
  return bytes / (uint64_t{1} << 20);
}

}  // namespace ormek_node::search_index
