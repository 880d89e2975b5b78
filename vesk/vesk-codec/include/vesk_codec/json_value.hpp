// The generic JSON value: a tree of null, boolean, number, string, array and object nodes,
// for documents whose shape is rewritten after conversion (search documents).
// - A number node keeps its decimal text and is written back unchanged.
// - An object keeps its members ordered by key (bytewise); setting an existing key
//   replaces its value. So a converted record loses its declaration order.
// - Converting a described value goes through its JSON text: the members and value forms
//   are exactly those of the text writer (tags, amounts as strings, bytes as numbers).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_codec/codec.hpp"

namespace vesk_codec {

struct JsonValue {
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // Number: its decimal text; String: the text
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  static JsonValue null() { return {}; }
  static JsonValue number(std::string digits) { JsonValue v; v.kind = Kind::Number; v.text = std::move(digits); return v; }
  static JsonValue string(std::string s) { JsonValue v; v.kind = Kind::String; v.text = std::move(s); return v; }
  // A double by the answer rule of F64: shortest round trip, ".0" when whole, signed
  // exponent; NaN and the infinities become null.
  static JsonValue f64(double d);
  static JsonValue boolean_(bool b) { JsonValue v; v.kind = Kind::Bool; v.boolean = b; return v; }
  static JsonValue u64(uint64_t n) { return number(std::to_string(n)); }
  static JsonValue array() { JsonValue v; v.kind = Kind::Array; return v; }
  static JsonValue object() { JsonValue v; v.kind = Kind::Object; return v; }
  bool operator==(const JsonValue&) const = default;
};

// The member `key` of an object, or null (not an object, or no such member).
inline const JsonValue* member_of(const JsonValue& v, std::string_view key) {
  if (v.kind != JsonValue::Kind::Object) return nullptr;
  auto it = v.members.find(std::string(key));
  return it == v.members.end() ? nullptr : &it->second;
}

// Codec of a generic value: written compact or pretty with keys in order; read from any
// JSON (numbers kept as their exact text).
struct GenericJson {
  static void json_write(JsonWriter& w, const JsonValue& v);
  static bool json_read(JsonReader& r, JsonValue& v);
};

// A described value (through codec C) as a generic value.
template <class C = Nested, class T>
JsonValue to_json_value(const T& v) {
  auto text = to_json<C>(v);
  auto r = from_json<JsonValue, GenericJson>(std::span<const uint8_t>(text));
  return r.ok() ? std::move(*r) : JsonValue{};
}

}  // namespace vesk_codec
