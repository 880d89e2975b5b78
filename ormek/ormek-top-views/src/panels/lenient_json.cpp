/*
 * Walks a parsed JSON tree through pointers that may be null, so lookups can be chained and a
 * missing step comes out at the end as null or none. The pointers handed back point into the tree
 * that was passed in and last no longer than it does.
 */
#include "lenient_json.hpp"

#include <limits>

#include "vesk_codec/codec.hpp"

namespace ormek_top::lenient {

std::optional<Json> parse(std::string_view body) {
  auto r = vesk_codec::from_json<Json, vesk_codec::GenericJson>(body);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

const Json* member(const Json* v, std::string_view key) {
  if (!v || v->kind != Json::Kind::Object) return nullptr;
  auto it = v->members.find(std::string(key));
  return it == v->members.end() ? nullptr : &it->second;
}

const Json* data_of(const Json* v) {
  const Json* d = member(v, "data");
  return d ? d : v;
}

std::optional<uint64_t> u64(const Json* v) {
  if (!v || v->kind != Json::Kind::Number || v->text.empty()) return std::nullopt;
  uint64_t n = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : v->text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    // Tested before multiplying, so n * 10 + d cannot wrap: with n at 1844674407370955161 a next
    // digit 5 still fits, while 6 gives none.
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<bool> boolean(const Json* v) {
  if (!v || v->kind != Json::Kind::Bool) return std::nullopt;
  return v->boolean;
}

const std::string* text(const Json* v) { return v && v->kind == Json::Kind::String ? &v->text : nullptr; }

const std::vector<Json>* array(const Json* v) { return v && v->kind == Json::Kind::Array ? &v->items : nullptr; }

bool is_object(const Json* v) { return v && v->kind == Json::Kind::Object; }

std::string json_text(const Json& v) {
  auto b = vesk_codec::to_json<vesk_codec::GenericJson>(v);
  return std::string(b.begin(), b.end());
}

}  // namespace ormek_top::lenient
