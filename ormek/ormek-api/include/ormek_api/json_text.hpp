// A small writer for compact JSON objects whose members come out in the order they are
// added: every answer of the API is built with it, so member order is what the code says.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ormek_api {

using u128 = unsigned __int128;

// Appends `s` as a JSON string (quotes, escapes for '"', '\\' and control characters).
void append_json_string(std::string& out, std::string_view s);
// Decimal digits of an unsigned 128-bit value.
std::string u128_decimal(u128 v);

class JsonObject {
 public:
  JsonObject() { out_.push_back('{'); }
  JsonObject& str(std::string_view key, std::string_view value);
  JsonObject& u64(std::string_view key, uint64_t value);
  JsonObject& boolean(std::string_view key, bool value);
  JsonObject& f64(std::string_view key, double value);  // shortest round trip, finite only
  // `json` is already valid JSON text.
  JsonObject& raw(std::string_view key, std::string_view json);
  // Closes the object and hands over the text.
  std::string done();

 private:
  void key(std::string_view k);
  std::string out_;
  bool first_ = true;
};

}  // namespace ormek_api
