// Small JSON helpers shared by the local endpoints.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ormek_top::jsonu {

namespace json = boost::json;

// The parsed value, or the reader's description of the fault.
struct Parsed {
  std::optional<json::value> value;
  std::string error;
};
inline Parsed parse(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return {std::nullopt, ec.message()};
  return {std::move(v), {}};
}

// A JSON number that is an unsigned 64-bit integer.
inline std::optional<uint64_t> as_u64(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return std::nullopt;
}

inline const json::value* member(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

inline std::optional<std::string> as_string(const json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// `data` when the reply has one, else the reply itself.
inline const json::value& data_or_self(const json::value& v) {
  const auto* d = member(v, "data");
  return d ? *d : v;
}

inline std::string type_name(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return std::string("boolean `") + (v.get_bool() ? "true" : "false") + "`";
    case json::kind::int64: return v.get_int64() < 0 ? "integer `" + std::to_string(v.get_int64()) + "`" : "integer";
    case json::kind::uint64: return "integer";
    case json::kind::double_: return "floating point `" + json::serialize(v) + "`";
    case json::kind::string: return "string " + json::serialize(v);
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

}  // namespace ormek_top::jsonu
