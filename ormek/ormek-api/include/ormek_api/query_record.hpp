// Query strings as described records: a record's descriptor (vesk_codec_describe) names
// its parameters; decode_query reads a WHATWG form-encoded query into it, the pairs in
// order, with the query decoder's refusal texts:
//   "duplicate field `{}`"  a parameter given twice (refused where its second one stands)
//   "missing field `{}`"    a required parameter absent
//   for unsigned numbers (decimal digits, an optional leading "+"):
//   "cannot parse integer from empty string", "invalid digit found in string",
//   "number too large to fit in target type" (beyond the member's width).
// Parameters with other names are ignored. Members: std::string (text, Required),
// std::optional<std::string> (text, codec Optional<Text>, OptionalNamed) and std::optional
// of an unsigned integer (codec Optional<U8/U16/U32/U64>, OptionalNamed).
// Pure; thread-safe.
#pragma once

#include <array>
#include <limits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "ormek_api/streams.hpp"
#include "vesk_codec/codecs.hpp"
#include "vesk_codec/describe.hpp"
#include "vesk_core/result.hpp"
#include "vesk_http/http.hpp"
#include "vesk_http/query.hpp"

namespace ormek_api {

namespace query_detail {

template <class V>
struct OptionalUint : std::false_type {};
template <class U>
struct OptionalUint<std::optional<U>> : std::bool_constant<std::is_unsigned_v<U> && !std::is_same_v<U, bool>> {
  using type = U;
};

// One value into its member; an error text on refusal.
template <class V>
std::optional<std::string> assign(V& member, std::string value) {
  if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::optional<std::string>>) {
    member = std::move(value);
    return std::nullopt;
  } else {
    static_assert(OptionalUint<V>::value, "query members are text or optional unsigned integers");
    using U = typename OptionalUint<V>::type;
    auto v = parse_u64_field(value);
    if (!v.ok()) return std::move(v).error();
    if (*v > uint64_t(std::numeric_limits<U>::max())) return std::string("number too large to fit in target type");
    member = U(*v);
    return std::nullopt;
  }
}

}  // namespace query_detail

template <vesk_codec::Described T>
vesk_core::Result<T, std::string> decode_query(std::string_view query) {
  constexpr auto desc = vesk_codec::describe<T>();
  constexpr size_t n = decltype(desc)::field_count;
  T out{};
  std::array<bool, n> seen{};
  for (auto& pair : vesk_http::parse_form(query)) {
    // Plain references: lambdas of some compilers cannot capture structured bindings.
    const std::string& name = pair.first;
    std::string& value = pair.second;
    std::optional<std::string> error;
    bool matched = false;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (([&] {
         const auto& f = std::get<I>(desc.fields);
         if (matched || (name != f.name && (f.alias.empty() || name != f.alias))) return;
         matched = true;
         if (seen[I]) {
           error = "duplicate field `" + std::string(f.name) + "`";
           return;
         }
         seen[I] = true;
         error = query_detail::assign(out.*(std::remove_cvref_t<decltype(f)>::member), std::move(value));
       }()),
       ...);
    }(std::make_index_sequence<n>{});
    if (error) return vesk_core::Err(std::move(*error));
  }
  std::optional<std::string> missing;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (([&] {
       const auto& f = std::get<I>(desc.fields);
       if (!missing && !seen[I] && f.presence == vesk_codec::Presence::Required)
         missing = "missing field `" + std::string(f.name) + "`";
     }()),
     ...);
  }(std::make_index_sequence<n>{});
  if (missing) return vesk_core::Err(std::move(*missing));
  return out;
}

// decode_query of a request's query; a refusal is the framework's 400 plain-text answer
// "Failed to deserialize query string: <reason>", sent in place of the handler's.
template <vesk_codec::Described T>
vesk_core::Result<T, vesk_http::Response> extract_query_record(const vesk_http::Request& req) {
  auto q = decode_query<T>(req.query);
  if (!q.ok()) return vesk_core::Err(vesk_http::query_rejection(q.error()));
  return std::move(*q);
}

}  // namespace ormek_api
