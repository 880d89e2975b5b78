#include "ormek_court/court_json.hpp"

#include <cstring>

#include <vesk_codec/amount.hpp>
#include <vesk_codec/json_text.hpp>

namespace ormek_court {

namespace {

// Whether `s` is written between its quotes as it is: no quote, backslash or control
// byte. Eight bytes at a time: a byte that is one of those sets its high bit in the mask (a
// borrow can only mark bytes after a true one, and the answer is the same either way).
bool plain(std::string_view s) noexcept {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
    if ((((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w)) & highs) return false;
  }
  for (; n > 0; ++p, --n) {
    const auto c = static_cast<uint8_t>(*p);
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

// The string in quotes: plain text (every key, most values) in one copy, the rest escaped.
void put_string(std::string& out, std::string_view s) {
  if (!plain(s)) {
    vesk_codec::append_json_string(out, s);
    return;
  }
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

// Each byte's decimal digits and a comma, and how many of those characters there are (2 to 4).
struct DigitsComma {
  char chars[256][4];
  uint8_t len[256];
};
constexpr DigitsComma kDigitsComma = [] {
  DigitsComma t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned n = 0;
    if (b >= 100) t.chars[b][n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) t.chars[b][n++] = static_cast<char>('0' + b / 10 % 10);
    t.chars[b][n++] = static_cast<char>('0' + b % 10);
    t.chars[b][n++] = ',';
    t.len[b] = static_cast<uint8_t>(n);
  }
  return t;
}();

}  // namespace

void CourtJson::open_container() {
  has_item_ <<= 1;
  ++depth_;
}

void CourtJson::close_container() {
  has_item_ >>= 1;
  --depth_;
}

void CourtJson::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ != 0) {
    if (has_item_ & 1) out_.push_back(',');
    has_item_ |= 1;
  }
}

CourtJson& CourtJson::begin_object() {
  before_value();
  out_.push_back('{');
  open_container();
  return *this;
}

CourtJson& CourtJson::end_object() {
  out_.push_back('}');
  close_container();
  return *this;
}

CourtJson& CourtJson::begin_array() {
  before_value();
  out_.push_back('[');
  open_container();
  return *this;
}

CourtJson& CourtJson::end_array() {
  out_.push_back(']');
  close_container();
  return *this;
}

CourtJson& CourtJson::key(std::string_view k) {
  before_value();
  put_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

CourtJson& CourtJson::str(std::string_view s) {
  before_value();
  put_string(out_, s);
  return *this;
}

CourtJson& CourtJson::num(uint64_t v) {
  before_value();
  char buf[24];
  out_.append(buf, vesk_codec::format_u64(v, buf));
  return *this;
}

CourtJson& CourtJson::amount(u128 v) {
  before_value();
  char buf[48];
  const size_t n = vesk_codec::format_u128(v, buf);
  out_.push_back('"');
  out_.append(buf, n);
  out_.push_back('"');
  return *this;
}

CourtJson& CourtJson::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

CourtJson& CourtJson::null() {
  before_value();
  out_ += "null";
  return *this;
}

CourtJson& CourtJson::bytes32(const Hash32& h) {
  before_value();
  // At most 32 * 4 characters: three digits and a comma each, the bracket in place of the
  // last comma. Four characters are copied per byte and the cursor moves by the real count.
  char buf[1 + 32 * 4];
  char* p = buf;
  *p++ = '[';
  for (const uint8_t b : h) {
    std::memcpy(p, kDigitsComma.chars[b], 4);
    p += kDigitsComma.len[b];
  }
  p[-1] = ']';
  out_.append(buf, static_cast<size_t>(p - buf));
  return *this;
}

CourtJson& CourtJson::opt_bytes32(const std::optional<Hash32>& h) { return h ? bytes32(*h) : null(); }

CourtJson& CourtJson::bytes32_list(std::span<const Hash32> list) {
  begin_array();
  for (const Hash32& h : list) bytes32(h);
  return end_array();
}

}  // namespace ormek_court
