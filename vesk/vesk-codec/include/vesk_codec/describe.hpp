// Descriptors: how a record or enumeration type declares its wire shape. See codec.hpp for
// the overview and a worked example. A type T is described by a constexpr function found
// by argument-dependent lookup, declared beside T in T's namespace:
//
//   constexpr auto vesk_codec_describe(vesk_codec::Tag<T>) { return vesk_codec::record<T>(...); }
//
// One mechanism for all: records (named fields), data enums (std::variant of described
// alternatives, externally or internally tagged) and field-less enums (C++ enum class).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace vesk_codec {

template <class T>
struct Tag {
  using type = T;
};

// Whether a field may be missing on reading.
enum class Presence : uint8_t {
  Required,       // missing -> "missing field `x`" (named) / "invalid length i, ..." (positional)
  OptionalNamed,  // may be missing from a named form (keeps its default); positional: required
  Defaulted,      // may be missing from both forms, also from the end of a positional array
};

// Whether a field is written. Positional MessagePack always writes every field.
enum class WritePolicy : uint8_t {
  Always,
  SkipIfDefault,  // left out of JSON and named MessagePack when equal to its default (T{})
  SkipIfAbsent,   // an optional left out of JSON and named MessagePack when it holds nothing
};

// The default of a missing OptionalNamed / Defaulted field is the member's value in a
// default-constructed T (so `uint32_t tx_count = 0;`, an empty vector, std::nullopt, or
// any default member initializer).

template <class M>
struct member_traits;
template <class T, class V>
struct member_traits<V T::*> {
  using owner = T;
  using value = V;
};

template <auto Member, class Codec>
struct Field {
  using owner = typename member_traits<decltype(Member)>::owner;
  using value_type = typename member_traits<decltype(Member)>::value;
  using codec = Codec;
  static constexpr auto member = Member;
  std::string_view name;
  Presence presence = Presence::Required;
  WritePolicy write = WritePolicy::Always;
  std::string_view alias = {};  // a second name accepted on reading (never written)

  constexpr Field with_alias(std::string_view a) const {
    Field f = *this;
    f.alias = a;
    return f;
  }
};

// field<&T::member, Codec>("wire_name" [, presence [, write policy]])
template <auto Member, class Codec>
constexpr Field<Member, Codec> field(std::string_view name, Presence p = Presence::Required,
                                     WritePolicy w = WritePolicy::Always) {
  return {name, p, w, {}};
}

enum class DescKind : uint8_t { Record, Enum, UnitEnum };

template <class T, class... Fs>
struct RecordDesc {
  static constexpr DescKind kind = DescKind::Record;
  static constexpr size_t field_count = sizeof...(Fs);
  using type = T;
  std::string_view name;
  std::tuple<Fs...> fields;
};

// record<T>("TypeName", field<...>(...), ...)
template <class T, class... Fs>
constexpr RecordDesc<T, Fs...> record(std::string_view name, Fs... fs) {
  static_assert(sizeof...(Fs) <= 64, "a record has at most 64 fields");
  static_assert(std::is_default_constructible_v<T>, "a described record is default-constructible");
  return {name, std::tuple<Fs...>{fs...}};
}

// Variant shapes of a data enum.
enum class VariantShape : uint8_t {
  Struct,   // the alternative is itself a described record (its fields are the body)
  Unit,     // no body: the alternative is an empty struct
  Newtype,  // one unnamed value: a member of the alternative with its codec
};

template <class Alt, VariantShape S, auto Member = nullptr, class Codec = void>
struct Variant {
  using alt = Alt;
  using codec = Codec;
  static constexpr VariantShape shape = S;
  static constexpr auto member = Member;
  std::string_view name;
};

template <class Alt>
constexpr Variant<Alt, VariantShape::Struct> variant(std::string_view name) { return {name}; }
template <class Alt>
constexpr Variant<Alt, VariantShape::Unit> unit_variant(std::string_view name) { return {name}; }
template <class Alt, auto Member, class Codec>
constexpr Variant<Alt, VariantShape::Newtype, Member, Codec> newtype_variant(std::string_view name) {
  return {name};
}

enum class Tagging : uint8_t {
  External,  // {"Variant": body} / bare "Variant" for unit variants
  Internal,  // {"<tag>": "Variant", fields...} / [ "Variant", fields... ]
};

// A data enum: E is std::variant<Alts...> or a class derived from it, the alternatives in
// declaration order (a variant's index is its number on the wire where one is used).
template <class E, class... Vs>
struct EnumDesc {
  static constexpr DescKind kind = DescKind::Enum;
  static constexpr size_t variant_count = sizeof...(Vs);
  using type = E;
  using base = std::variant<typename Vs::alt...>;
  std::string_view name;
  Tagging tagging = Tagging::External;
  std::string_view tag;  // Internal only
  std::tuple<Vs...> variants;
  // Index of the variant that an unrecognised name selects (it must be a unit variant),
  // or -1: an unrecognised name fails with "unknown variant ...".
  int fallback = -1;
  // How messages read. By default a JSON number that is not a 64-bit integer, met where
  // an internally tagged value belongs, reads as a map without the tag, and a struct
  // variant is named by its wire name. Plain messages: such a number is an invalid type
  // ("floating point `1.5`"), and a struct variant is named by its record's name
  // ("struct variant E::Burn" for variant<Burn>("burn") over record<Burn>("Burn")).
  bool plain_messages = false;

  // Copy with an unknown-name fallback.
  constexpr EnumDesc with_fallback(int index) const {
    EnumDesc d = *this;
    d.fallback = index;
    return d;
  }
  // Copy with plain messages (see plain_messages).
  constexpr EnumDesc with_plain_messages() const {
    EnumDesc d = *this;
    d.plain_messages = true;
    return d;
  }
};

template <class E, class... Vs>
constexpr EnumDesc<E, Vs...> external_enum(std::string_view name, Vs... vs) {
  static_assert(std::is_base_of_v<std::variant<typename Vs::alt...>, E> ||
                    std::is_same_v<std::variant<typename Vs::alt...>, E>,
                "E must be std::variant of the listed alternatives, in order");
  return {name, Tagging::External, {}, std::tuple<Vs...>{vs...}, -1, false};
}

template <class E, class... Vs>
constexpr EnumDesc<E, Vs...> internal_enum(std::string_view name, std::string_view tag, Vs... vs) {
  static_assert(std::is_base_of_v<std::variant<typename Vs::alt...>, E> ||
                    std::is_same_v<std::variant<typename Vs::alt...>, E>,
                "E must be std::variant of the listed alternatives, in order");
  static_assert(((Vs::shape != VariantShape::Newtype) && ...),
                "an internally tagged enum has struct and unit variants only");
  return {name, Tagging::Internal, tag, std::tuple<Vs...>{vs...}, -1, false};
}

// A field-less enum: E is an enum (class) whose values are 0 .. N-1 in declaration order.
template <class E, size_t N>
struct UnitEnumDesc {
  static constexpr DescKind kind = DescKind::UnitEnum;
  static constexpr size_t variant_count = N;
  using type = E;
  using base = E;
  std::string_view name;
  Tagging tagging = Tagging::External;
  std::string_view tag;
  std::array<std::string_view, N> names;
};

template <class E, class... Names>
constexpr UnitEnumDesc<E, sizeof...(Names)> unit_enum(std::string_view name, Names... names) {
  static_assert(std::is_enum_v<E>);
  return {name, Tagging::External, {}, {std::string_view(names)...}};
}
template <class E, class... Names>
constexpr UnitEnumDesc<E, sizeof...(Names)> internal_unit_enum(std::string_view name, std::string_view tag,
                                                               Names... names) {
  static_assert(std::is_enum_v<E>);
  return {name, Tagging::Internal, tag, {std::string_view(names)...}};
}

// The descriptor of T (found by ADL).
template <class T>
constexpr auto describe() {
  return vesk_codec_describe(Tag<T>{});
}

template <class T>
concept Described = requires { vesk_codec_describe(Tag<T>{}); };

// Field count of a described record, for static_asserts beside the type.
template <class T>
constexpr size_t field_count() {
  return decltype(describe<T>())::field_count;
}
template <class T>
constexpr size_t variant_count() {
  return decltype(describe<T>())::variant_count;
}

}  // namespace vesk_codec
