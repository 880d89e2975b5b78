// Shared pieces of the API answer shapes: the field macro, the codecs the shapes use, a
// raw-JSON member (a value another component already encoded), and writing a shape.
//
// Encoding rules every shape follows: members in declaration order, compact; integers as
// numbers; 128-bit amounts as decimal strings unless a shape says bare number (NumU128);
// f64 in the shortest round-trip form with ".0" when whole and null when not finite;
// 32-byte values as arrays of 32 numbers or as hex text as each shape says; optionals
// either written as null (Optional) or left out (Optional + SkipIfAbsent). Answers built
// as generic values (JsonValue) list their keys in ascending byte order.
//
// All shapes are plain values; writing is pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk_codec/codec.hpp"
#include "vesk_codec/json_value.hpp"

namespace ormek_api::shapes {

using u128 = unsigned __int128;
using Hash32 = std::array<uint8_t, 32>;

// A member holding JSON text another component encoded (a court event, a chain event):
// written verbatim; an empty text is written as null.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

namespace codec {
using vesk_codec::Bool;
using vesk_codec::F64;
using vesk_codec::List;
using vesk_codec::Nested;
using vesk_codec::NumU128;
using vesk_codec::Optional;
using vesk_codec::Text;
using vesk_codec::U16;
using vesk_codec::U32;
using vesk_codec::U64;
using vesk_codec::U8;
using B32 = vesk_codec::Bytes<32>;
using Amount = vesk_codec::AmountU128;
using SAmount = vesk_codec::AmountI128;
using Texts = vesk_codec::List<vesk_codec::Text>;
using B32List = vesk_codec::List<vesk_codec::Bytes<32>>;
template <class V>
using TextMap = vesk_codec::MapOf<vesk_codec::Text, V>;
// [reason, count] pairs.
using ReasonCounts = vesk_codec::List<vesk_codec::Pair<vesk_codec::Text, vesk_codec::U64>>;

// Writes RawJson verbatim (null when empty); reads any JSON value back as its text.
struct Raw {
  static void json_write(vesk_codec::JsonWriter& w, const RawJson& v) {
    if (v.text.empty()) w.null();
    else w.raw(v.text);
  }
  static bool json_read(vesk_codec::JsonReader& r, RawJson& v);
};

inline constexpr auto kOmit = vesk_codec::WritePolicy::SkipIfAbsent;
inline constexpr auto kMayLack = vesk_codec::Presence::OptionalNamed;
}  // namespace codec

// field<&T::m, C>("m" [, presence [, write policy]]) with the member's own name.
#define ORMEK_SHAPE_FIELD(T, m, C, ...) vesk_codec::field<&T::m, C>(#m __VA_OPT__(, ) __VA_ARGS__)
// An optional member left out, key included, when absent.
#define ORMEK_SHAPE_OMITTED(T, m, C) \
  vesk_codec::field<&T::m, vesk_codec::Optional<C>>(#m, codec::kMayLack, codec::kOmit)

// The compact JSON text of a shape (a described record, or any value through codec C).
template <class C = vesk_codec::Nested, class T>
std::string to_json_text(const T& v) {
  return vesk_codec::to_json_string<C>(v);
}

// The JSON text of a generic value (keys in ascending byte order).
std::string value_text(const vesk_codec::JsonValue& v);

// Generic-value builders used by the answers the handlers build as generic values.
vesk_codec::JsonValue amount_value(u128 v);  // decimal string
vesk_codec::JsonValue opt_amount_value(const std::optional<u128>& v);  // decimal string or null

}  // namespace ormek_api::shapes
