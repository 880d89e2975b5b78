#include "vesk_codec/error.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vesk_codec {

namespace {

void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void append_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Decodes one UTF-8 scalar at p (valid input assumed); returns its length.
size_t utf8_next(const unsigned char* p, size_t n, uint32_t& cp) {
  unsigned char c = p[0];
  if (c < 0x80 || n < 2) { cp = c; return 1; }
  if (c < 0xe0) { cp = ((c & 0x1fu) << 6) | (p[1] & 0x3fu); return 2; }
  if (c < 0xf0 || n < 4) {
    if (n < 3) { cp = c; return 1; }
    cp = ((c & 0x0fu) << 12) | ((p[1] & 0x3fu) << 6) | (p[2] & 0x3fu);
    return 3;
  }
  cp = ((c & 0x07u) << 18) | ((p[1] & 0x3fu) << 12) | ((p[2] & 0x3fu) << 6) | (p[3] & 0x3fu);
  return 4;
}

// Length of the maximal invalid prefix at p (Rust's error_len), 0 when the input ends
// inside an otherwise valid sequence; `ok` set when the sequence is valid.
struct Utf8Step {
  size_t len;     // bytes consumed when valid
  size_t bad;     // error length when invalid (0 = incomplete)
  bool ok;
};

Utf8Step utf8_step(const uint8_t* p, size_t n) {
  uint8_t c = p[0];
  if (c < 0x80) return {1, 0, true};
  size_t need;
  uint8_t lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) need = 2;
  else if (c == 0xe0) { need = 3; lo = 0xa0; }
  else if (c >= 0xe1 && c <= 0xec) need = 3;
  else if (c == 0xed) { need = 3; hi = 0x9f; }
  else if (c >= 0xee && c <= 0xef) need = 3;
  else if (c == 0xf0) { need = 4; lo = 0x90; }
  else if (c >= 0xf1 && c <= 0xf3) need = 4;
  else if (c == 0xf4) { need = 4; hi = 0x8f; }
  else return {0, 1, false};
  for (size_t k = 1; k < need; ++k) {
    if (k >= n) return {0, 0, false};
    uint8_t b = p[k];
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
    if (b < l || b > h) return {0, k, false};
  }
  return {need, 0, true};
}

}  // namespace

bool valid_utf8(const uint8_t* p, size_t n) noexcept {
  size_t i = 0;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) { ++i; continue; }
    Utf8Step s = utf8_step(p + i, n - i);
    if (!s.ok) return false;
    i += s.len;
  }
  return true;
}

std::string utf8_error_text(std::string_view sv) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(sv.data());
  size_t n = sv.size(), i = 0;
  while (i < n) {
    Utf8Step s = utf8_step(p + i, n - i);
    if (!s.ok) {
      std::string out;
      if (s.bad == 0) {
        out = "incomplete utf-8 byte sequence from index ";
        append_u64(out, i);
      } else {
        out = "invalid utf-8 sequence of ";
        append_u64(out, s.bad);
        out += " bytes from index ";
        append_u64(out, i);
      }
      return out;
    }
    i += s.len;
  }
  return {};
}

std::string utf8_lossy(std::string_view sv) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(sv.data());
  size_t n = sv.size(), i = 0;
  std::string out;
  out.reserve(n);
  while (i < n) {
    Utf8Step s = utf8_step(p + i, n - i);
    if (s.ok) {
      out.append(sv.data() + i, s.len);
      i += s.len;
    } else {
      out += "\xEF\xBF\xBD";
      i += s.bad == 0 ? (n - i) : s.bad;
    }
  }
  return out;
}

void append_debug_str(std::string& out, std::string_view s) {
  out.push_back('"');
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    uint32_t cp;
    size_t len = utf8_next(p + i, n - i, cp);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || cp == 0xad) {
          char buf[16] = {'\\', 'u', '{'};
          auto r = std::to_chars(buf + 3, buf + sizeof buf - 1, cp, 16);
          *r.ptr = '}';
          out.append(buf, size_t(r.ptr + 1 - buf));
        } else {
          out.append(s.data() + i, len);
        }
    }
    i += len;
  }
  out.push_back('"');
}

void append_float(std::string& out, double v, bool json_style) {
  if (std::isnan(v)) { out += "NaN"; return; }
  if (std::isinf(v)) { out += v < 0 ? "-inf" : "inf"; return; }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // buf = [-]d[.ddd]e(+|-)XX: pull out the digits and the exponent.
  std::string_view t(buf, size_t(r.ptr - buf));
  bool neg = false;
  if (!t.empty() && t[0] == '-') { neg = true; t.remove_prefix(1); }
  size_t epos = t.find('e');
  std::string digits;
  for (size_t k = 0; k < epos; ++k)
    if (t[k] != '.') digits.push_back(t[k]);
  int exp10 = 0;
  std::from_chars(t.data() + epos + 1 + (t[epos + 1] == '+' ? 1 : 0), t.data() + t.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (neg) out.push_back('-');
  const int n = int(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point after the first kk digits
  if (json_style) {
    const int k = kk - n;  // value = digits * 10^k
    if (digits == "0") { out += "0.0"; return; }
    if (0 <= k && kk <= 16) {
      out += digits;
      out.append(size_t(k), '0');
      out += ".0";
    } else if (0 < kk && kk <= 16) {
      out.append(digits, 0, size_t(kk));
      out.push_back('.');
      out.append(digits, size_t(kk), std::string::npos);
    } else if (-5 < kk && kk <= 0) {
      out += "0.";
      out.append(size_t(-kk), '0');
      out += digits;
    } else {
      out.push_back(digits[0]);
      if (n > 1) {
        out.push_back('.');
        out.append(digits, 1, std::string::npos);
      }
      out.push_back('e');
      append_i64(out, kk - 1);
    }
    return;
  }
  if (digits == "0") { out += "0.0"; return; }
  if (kk <= 0) {
    out += "0.";
    out.append(size_t(-kk), '0');
    out += digits;
  } else if (kk >= n) {
    out += digits;
    out.append(size_t(kk - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, size_t(kk));
    out.push_back('.');
    out.append(digits, size_t(kk), std::string::npos);
  }
}

std::string describe(const Unexpected& u, Source src) {
  std::string out;
  switch (u.kind) {
    case Unexpected::Bool: out = u.b ? "boolean `true`" : "boolean `false`"; break;
    case Unexpected::Unsigned: out = "integer `"; append_u64(out, u.u); out += '`'; break;
    case Unexpected::Signed: out = "integer `"; append_i64(out, u.i); out += '`'; break;
    case Unexpected::Float:
      out = "floating point `";
      append_float(out, u.f, src == Source::Json);
      out += '`';
      break;
    case Unexpected::Char: out = "character `"; out += u.s; out += '`'; break;
    case Unexpected::Str: out = "string "; append_debug_str(out, u.s); break;
    case Unexpected::Bytes: out = "byte array"; break;
    case Unexpected::Unit: out = src == Source::Json ? "null" : "unit value"; break;
    case Unexpected::Option: out = "Option value"; break;
    case Unexpected::NewtypeStruct: out = "newtype struct"; break;
    case Unexpected::Seq: out = "sequence"; break;
    case Unexpected::Map: out = "map"; break;
    case Unexpected::UnitVariant: out = "unit variant"; break;
    case Unexpected::NewtypeVariant: out = "newtype variant"; break;
    case Unexpected::StructVariant: out = "struct variant"; break;
    case Unexpected::Number: out = "number"; break;
    case Unexpected::Other: out = u.s; break;
  }
  return out;
}

Error invalid_type(const Unexpected& found, std::string_view expected, Source src) {
  std::string m = "invalid type: ";
  m += describe(found, src);
  m += ", expected ";
  m += expected;
  return Error{std::move(m)};
}

Error invalid_value(const Unexpected& found, std::string_view expected, Source src) {
  std::string m = "invalid value: ";
  m += describe(found, src);
  m += ", expected ";
  m += expected;
  return Error{std::move(m)};
}

Error invalid_length(uint64_t n, std::string_view expected) {
  std::string m = "invalid length ";
  append_u64(m, n);
  m += ", expected ";
  m += expected;
  return Error{std::move(m)};
}

Error missing_field(std::string_view name) {
  std::string m = "missing field `";
  m += name;
  m += '`';
  return Error{std::move(m)};
}

Error duplicate_field(std::string_view name) {
  std::string m = "duplicate field `";
  m += name;
  m += '`';
  return Error{std::move(m)};
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string m = "unknown variant `";
  m += name;
  m += "`, expected ";
  if (names.empty()) {
    m += "there are no variants";
  } else if (names.size() == 1) {
    m += '`'; m += names[0]; m += '`';
  } else if (names.size() == 2) {
    m += '`'; m += names[0]; m += "` or `"; m += names[1]; m += '`';
  } else {
    m += "one of ";
    for (size_t k = 0; k < names.size(); ++k) {
      if (k) m += ", ";
      m += '`'; m += names[k]; m += '`';
    }
  }
  return Error{std::move(m)};
}

Error custom(std::string_view message) { return Error{std::string(message)}; }

std::string elements_in_sequence(uint64_t n) {
  if (n == 1) return "1 element in sequence";
  std::string s;
  append_u64(s, n);
  s += " elements in sequence";
  return s;
}

std::string struct_with_elements(std::string_view name, uint64_t n) {
  std::string s = "struct ";
  s += name;
  s += " with ";
  append_u64(s, n);
  s += n == 1 ? " element" : " elements";
  return s;
}

std::string struct_variant_with_elements(std::string_view enum_name, std::string_view variant, uint64_t n) {
  std::string s = "struct variant ";
  s += enum_name;
  s += "::";
  s += variant;
  s += " with ";
  append_u64(s, n);
  s += n == 1 ? " element" : " elements";
  return s;
}

std::string variant_index_text(uint64_t n) {
  std::string s = "variant index 0 <= i < ";
  append_u64(s, n);
  return s;
}

}  // namespace vesk_codec

namespace vesk_codec {

Category category_of(std::string_view m) noexcept {
  if (m.starts_with("EOF while parsing")) return Category::Eof;
  static constexpr std::string_view kSyntax[] = {
      "expected `:`", "expected `,` or `]`", "expected `,` or `}`", "expected ident", "expected value",
      "invalid escape", "invalid number", "number out of range", "invalid unicode code point",
      "control character (\\u0000-\\u001F) found while parsing a string", "key must be a string",
      "lone leading surrogate in hex escape", "trailing comma", "trailing characters",
      "unexpected end of hex escape", "recursion limit exceeded"};
  for (std::string_view s : kSyntax)
    if (m == s) return Category::Syntax;
  return Category::Data;
}

std::string Error::with_path() const {
  if (!path.printable()) return message;
  std::string s = path.text();
  s += ": ";
  s += message;
  return s;
}

size_t format_json_f64(double v, char* out) noexcept {
  // Shortest round-trip digits from to_chars' scientific form d[.ddd]e(+|-)XX, then the
  // layout: plain with ".0" below 1e16, "0.000ddd" down to 1e-5, exponent form beyond.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* t = buf;
  const char* tend = r.ptr;
  char* o = out;
  if (*t == '-') {
    *o++ = '-';
    ++t;
  }
  char digits[20];
  int n = 0;
  const char* q = t;
  for (; q < tend && *q != 'e'; ++q)
    if (*q != '.') digits[n++] = *q;
  int exp10 = 0;
  ++q;  // 'e'
  bool eneg = *q == '-';
  ++q;
  for (; q < tend; ++q) exp10 = exp10 * 10 + (*q - '0');
  if (eneg) exp10 = -exp10;
  while (n > 1 && digits[n - 1] == '0') --n;
  if (n == 1 && digits[0] == '0') {
    std::memcpy(o, "0.0", 3);
    return size_t(o + 3 - out);
  }
  const int kk = exp10 + 1;
  const int k = kk - n;
  if (0 <= k && kk <= 16) {
    std::memcpy(o, digits, size_t(n));
    o += n;
    for (int z = 0; z < k; ++z) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else if (0 < kk && kk <= 16) {
    std::memcpy(o, digits, size_t(kk));
    o += kk;
    *o++ = '.';
    std::memcpy(o, digits + kk, size_t(n - kk));
    o += n - kk;
  } else if (-5 < kk && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    for (int z = 0; z < -kk; ++z) *o++ = '0';
    std::memcpy(o, digits, size_t(n));
    o += n;
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, size_t(n - 1));
      o += n - 1;
    }
    *o++ = 'e';
    int e = kk - 1;
    *o++ = e < 0 ? '-' : '+';
    if (e < 0) e = -e;
    auto er = std::to_chars(o, o + 4, e);
    o = er.ptr;
  }
  return size_t(o - out);
}

void append_json_f64(std::string& out, double v) {
  char buf[40];
  size_t n = format_json_f64(v, buf);
  out.append(buf, n);
}

}  // namespace vesk_codec
