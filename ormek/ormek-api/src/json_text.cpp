#include "ormek_api/json_text.hpp"

#include "vesk_codec/error.hpp"
#include "vesk_codec/json_text.hpp"

namespace ormek_api {

void append_json_string(std::string& out, std::string_view s) { vesk_codec::append_json_string(out, s); }

std::string u128_decimal(u128 v) {
  char buf[40];
  int i = 40;
  do {
    buf[--i] = char('0' + int(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(buf + i, buf + 40);
}

void JsonObject::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  append_json_string(out_, k);
  out_.push_back(':');
}

JsonObject& JsonObject::str(std::string_view k, std::string_view value) {
  key(k);
  append_json_string(out_, value);
  return *this;
}

JsonObject& JsonObject::u64(std::string_view k, uint64_t value) {
  key(k);
  out_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::f64(std::string_view k, double value) {
  key(k);
  vesk_codec::append_json_f64(out_, value);
  return *this;
}

JsonObject& JsonObject::raw(std::string_view k, std::string_view json) {
  key(k);
  out_ += json;
  return *this;
}

std::string JsonObject::done() {
  out_.push_back('}');
  return std::move(out_);
}

}  // namespace ormek_api
