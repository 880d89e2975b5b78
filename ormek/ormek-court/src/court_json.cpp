#include "ormek_court/court_json.hpp"

#include <vesk_codec/amount.hpp>
#include <vesk_codec/json_text.hpp>

namespace ormek_court {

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
  vesk_codec::append_json_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

CourtJson& CourtJson::str(std::string_view s) {
  before_value();
  vesk_codec::append_json_string(out_, s);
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
  // At most 32 * 4 bytes: three digits and a comma each, brackets in place of the last comma.
  char buf[32 * 4 + 1];
  char* p = buf;
  *p++ = '[';
  for (const uint8_t b : h) {
    if (b >= 100) {
      *p++ = static_cast<char>('0' + b / 100);
      *p++ = static_cast<char>('0' + b / 10 % 10);
    } else if (b >= 10) {
      *p++ = static_cast<char>('0' + b / 10);
    }
    *p++ = static_cast<char>('0' + b % 10);
    *p++ = ',';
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
