#include "ormek_node/search_index/search_index_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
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

// The events text straight from the codec's compact text of each event, without a value
// tree: members put in key order and arrays of 32 byte values written as hex while the
// text is read once. It takes only the plain texts it renders exactly as the tree would
// (strings and keys without escapes or bytes from 0x80 up, integers in their shortest
// form, no white space, no repeated key, shallow nesting) and gives up on anything else,
// which then goes the tree's way.
class PlainEventsText {
 public:
  // Appends the sorted, hexified form of the one JSON value `text` to `out`; false
  // (with `out` partly written) when the text is not plain.
  bool append(std::string_view text, std::string& out) {
    p_ = text.data();
    end_ = p_ + text.size();
    members_.clear();
    Byte ignored;
    return value(out, 0, ignored) && p_ == end_;
  }

 private:
  static constexpr int kMaxDepth = 16;
  struct Member {
    std::string_view key;
    size_t begin, end;  // the value's bytes in the output
  };
  // A number token that is a byte value, as the tree's hexify reads one.
  struct Byte {
    bool is = false;
    uint8_t value = 0;
  };

  bool plain_string(std::string_view& s) {
    const char* q = ++p_;
    while (q < end_) {
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') break;
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++q;
    }
    if (q == end_) return false;
    s = std::string_view(p_, size_t(q - p_));
    p_ = q + 1;
    return true;
  }

  bool value(std::string& out, int depth, Byte& byte) {
    byte.is = false;
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view s;
        if (!plain_string(s)) return false;
        out.push_back('"');
        out.append(s);
        out.push_back('"');
        return true;
      }
      case '[':
        return depth < kMaxDepth && array(out, depth + 1);
      case '{':
        return depth < kMaxDepth && object(out, depth + 1);
      case 't':
        return literal("true", out);
      case 'f':
        return literal("false", out);
      case 'n':
        return literal("null", out);
      default:
        return integer(out, byte);
    }
  }

  bool literal(std::string_view word, std::string& out) {
    if (size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    out.append(word);
    return true;
  }

  // -?(0|[1-9][0-9]*) and not -0, not followed by a fraction or an exponent.
  bool integer(std::string& out, Byte& byte) {
    const char* q = p_;
    const bool negative = *q == '-';
    if (negative) ++q;
    if (q == end_ || *q < '0' || *q > '9') return false;
    const char* digits = q;
    if (*q == '0') {
      ++q;
      if (negative) return false;
    } else {
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    }
    if (q < end_ && (*q == '.' || *q == 'e' || *q == 'E' || (*q >= '0' && *q <= '9'))) return false;
    if (!negative && q - digits <= 3) {
      unsigned n = 0;
      for (const char* d = digits; d < q; ++d) n = n * 10 + unsigned(*d - '0');
      byte.is = n <= 255;
      byte.value = uint8_t(n);
    }
    out.append(p_, size_t(q - p_));
    p_ = q;
    return true;
  }

  // At the '[' of an array: when it is exactly 32 byte values, each in its shortest form
  // and nothing else, writes their hex and moves past it; otherwise leaves all as it was.
  bool byte_array(std::string& out) {
    const char* q = p_ + 1;
    char hex[66];
    hex[0] = '"';
    for (size_t k = 0; k < 32; ++k) {
      if (q == end_ || *q < '0' || *q > '9') return false;
      unsigned v = unsigned(*q++ - '0');
      if (v != 0) {
        for (int more = 0; more < 2 && q < end_ && *q >= '0' && *q <= '9'; ++more) v = v * 10 + unsigned(*q++ - '0');
      }
      if (v > 255 || q == end_ || *q != (k == 31 ? ']' : ',')) return false;
      ++q;
      hex[1 + 2 * k] = kHex[v >> 4];
      hex[2 + 2 * k] = kHex[v & 15];
    }
    hex[65] = '"';
    out.append(hex, sizeof hex);
    p_ = q;
    return true;
  }

  bool array(std::string& out, int depth) {
    if (byte_array(out)) return true;
    const size_t start = out.size();
    ++p_;
    out.push_back('[');
    uint8_t bytes[32];
    size_t count = 0;
    bool all_bytes = true;
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out.push_back(']');
      return true;
    }
    for (;;) {
      Byte b;
      if (!value(out, depth, b)) return false;
      if (count < 32) bytes[count] = b.value;
      all_bytes = all_bytes && b.is;
      ++count;
      if (p_ == end_) return false;
      if (*p_ == ']') break;
      if (*p_ != ',') return false;
      ++p_;
      out.push_back(',');
    }
    ++p_;
    if (count == 32 && all_bytes) {
      out.resize(start);
      out.push_back('"');
      for (uint8_t v : bytes) {
        out.push_back(kHex[v >> 4]);
        out.push_back(kHex[v & 15]);
      }
      out.push_back('"');
      return true;
    }
    out.push_back(']');
    return true;
  }

  bool object(std::string& out, int depth) {
    const size_t start = out.size();
    const size_t base = members_.size();
    ++p_;
    out.push_back('{');
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out.push_back('}');
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view key;
      if (!plain_string(key)) return false;
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      out.push_back('"');
      out.append(key);
      out.append("\":");
      const size_t begin = out.size();
      Byte ignored;
      if (!value(out, depth, ignored)) return false;
      members_.push_back({key, begin, out.size()});
      if (p_ == end_) return false;
      if (*p_ == '}') break;
      if (*p_ != ',') return false;
      ++p_;
      out.push_back(',');
    }
    ++p_;
    const auto first = members_.begin() + std::ptrdiff_t(base);
    auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
    if (!std::is_sorted(first, members_.end(), by_key)) {
      std::sort(first, members_.end(), by_key);
      std::string& copy = scratch_[depth];
      copy.assign(out, start, std::string::npos);
      out.resize(start);
      out.push_back('{');
      for (auto m = first; m != members_.end(); ++m) {
        if (m != first) out.push_back(',');
        out.push_back('"');
        out.append(m->key);
        out.append("\":");
        out.append(copy, m->begin - start, m->end - m->begin);
      }
    }
    // A repeated key is the tree's to settle (the last one stands there).
    for (auto m = first; m + 1 < members_.end(); ++m) {
      if (m->key == (m + 1)->key) return false;
    }
    members_.resize(base);
    out.push_back('}');
    return true;
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::vector<Member> members_;
  std::string scratch_[kMaxDepth + 1];
};

// The events text through the generic value tree: convert, hexify, write.
std::string render_through_tree(const std::vector<ormek_events::OrmekEvent>& events) {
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
  thread_local PlainEventsText plain;
  thread_local vesk_codec::ByteVector text;
  if (text.capacity() > (size_t(1) << 20)) vesk_codec::ByteVector().swap(text);  // one huge event kept no longer
  std::string out;
  out.push_back('[');
  for (size_t i = 0; i < events.size(); ++i) {
    text.clear();
    vesk_codec::write_json(text, events[i]);
    if (i > 0) out.push_back(',');
    // An event is an object; whatever is not plain goes the tree's way, whole.
    const std::string_view t(reinterpret_cast<const char*>(text.data()), text.size());
    if (t.empty() || t.front() != '{' || !plain.append(t, out)) return render_through_tree(events);
  }
  out.push_back(']');
  return out;
}

std::string render_block_events_through_tree(const std::vector<ormek_events::OrmekEvent>& events) {
  return render_through_tree(events);
}

std::string split_camel_case(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  append_split_camel_case(out, text);
  return out;
}

void append_split_camel_case(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = int32_t(text.size());
  bool prev_lower_or_digit = false;  // the previous character starts as a space
  int32_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Sixteen ASCII bytes without a capital letter go through as they are (most of an
    // events text): only the last one's class carries over.
    if (n - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      // A-Z moved to the 26 lowest signed bytes, -128 to -103.
      const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(char(-128 + 26)),
                                           _mm_add_epi8(v, _mm_set1_epi8(char(0x80 - 'A'))));
      if (_mm_movemask_epi8(v) == 0 && _mm_movemask_epi8(upper) == 0) {
        out.append(reinterpret_cast<const char*>(s + i), 16);
        const uint8_t last = s[i + 15];
        prev_lower_or_digit = (last >= 'a' && last <= 'z') || (last >= '0' && last <= '9');
        i += 16;
        continue;
      }
    }
#endif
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
}

uint64_t count_words(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = int32_t(text.size());
  uint64_t words = 0;
  bool in_word = false;
  int32_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Sixteen ASCII bytes at a time: a word starts at each byte that is not white space
    // after one that is (or after white space before the block).
    if (n - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      if (_mm_movemask_epi8(v) == 0) {
        const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8(0x09));  // 0x09-0x0D to 0-4
        const __m128i white = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                                           _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(4)), t));
        const unsigned ws = unsigned(_mm_movemask_epi8(white));
        const unsigned before = (ws << 1 | (in_word ? 0u : 1u)) & 0xFFFFu;
        words += uint64_t(__builtin_popcount(~ws & before & 0xFFFFu));
        in_word = (ws >> 15 & 1u) == 0;
        i += 16;
        continue;
      }
    }
#endif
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
