// Descriptor helpers for the common record: every wire name is the member's name and
// every codec follows from the member's type. Such a record is described in one line,
//
//   constexpr auto vesk_codec_describe(vesk_codec::Tag<Send>) {
//     return VESK_CODEC_RECORD(Send, from, to, amount, token, fee);
//   }
//
// which is the descriptor record<Send>("Send", field<&Send::from, Bytes<32>>("from"), ...)
// spelled out: the same type, so the same bytes in every form. The member types and
// their codecs (MemberCodec):
//   uint8_t .. uint64_t        U8 .. U64            bool              Bool
//   std::string                Text                 std::array<uint8_t, N>  Bytes<N>
//   std::vector<uint8_t>       ByteVec              unsigned __int128 AmountU128 (decimal string)
//   __int128                   AmountI128           std::optional<V>  Optional<codec of V>
//   std::vector<V>             List<codec of V>     a described type  Nested
// A member of any other type, or one that takes another codec (PlainU128, NumU128, F64,
// a hand-written codec), names it with field<&T::m, Codec>("m"), and its record is
// written out in full.
//
// Fields start Required; with_presence<P, &T::a, &T::b>(desc) gives the named members
// presence P (for instance Presence::Defaulted for fields older records lack).
// VESK_CODEC_VARIANTS(A, B, ...) lists struct variants named after their types.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "vesk_codec/codecs.hpp"
#include "vesk_codec/describe.hpp"
#include "vesk_codec/engine.hpp"

namespace vesk_codec {

template <class>
inline constexpr bool kNoMemberCodec = false;

// The codec a member of type V takes when its descriptor names none. A type outside the
// table above has none: such a member names its codec.
template <class V>
struct MemberCodec {
  static_assert(kNoMemberCodec<V>, "no codec follows from this member's type: name one with field<&T::m, Codec>");
};

template <>
struct MemberCodec<uint8_t> {
  using type = U8;
};
template <>
struct MemberCodec<uint16_t> {
  using type = U16;
};
template <>
struct MemberCodec<uint32_t> {
  using type = U32;
};
template <>
struct MemberCodec<uint64_t> {
  using type = U64;
};
template <>
struct MemberCodec<bool> {
  using type = Bool;
};
template <>
struct MemberCodec<std::string> {
  using type = Text;
};
template <size_t N>
struct MemberCodec<std::array<uint8_t, N>> {
  using type = Bytes<N>;
};
template <>
struct MemberCodec<std::vector<uint8_t>> {
  using type = ByteVec;
};
template <>
struct MemberCodec<unsigned __int128> {
  using type = AmountU128;
};
template <>
struct MemberCodec<__int128> {
  using type = AmountI128;
};
template <class V>
struct MemberCodec<std::optional<V>> {
  using type = Optional<typename MemberCodec<V>::type>;
};
template <class V>
struct MemberCodec<std::vector<V>> {
  using type = List<typename MemberCodec<V>::type>;
};
// A described type (record, data enum, field-less enum). Its descriptor must be declared
// before the first record that holds it, as with field<&T::m, Nested>.
template <class V>
  requires Described<V>
struct MemberCodec<V> {
  using type = Nested;
};

template <auto Member>
using member_codec_t = typename MemberCodec<typename member_traits<decltype(Member)>::value>::type;

// field<Member, codec of its type>(name): Required, always written.
template <auto Member>
constexpr Field<Member, member_codec_t<Member>> member_field(std::string_view name) {
  return field<Member, member_codec_t<Member>>(name);
}

namespace detail {
template <auto A, auto B>
constexpr bool same_member() {
  if constexpr (std::is_same_v<decltype(A), decltype(B)>) return A == B;
  else return false;
}
template <class F, auto... Members>
constexpr bool is_listed() {
  return (same_member<F::member, Members>() || ...);
}
template <auto Member, class... Fs>
constexpr int fields_of() {
  return (0 + ... + int(same_member<Fs::member, Member>()));
}
}  // namespace detail

// A copy of the record descriptor `desc` whose fields for the listed members have
// presence P; every other field keeps its own. A listed member must be a field of it.
template <Presence P, auto... Members, class T, class... Fs>
constexpr RecordDesc<T, Fs...> with_presence(RecordDesc<T, Fs...> desc) {
  static_assert(((detail::fields_of<Members, Fs...>() == 1) && ...),
                "with_presence lists a member that is not a field of the record");
  std::apply([](auto&... f) { ((detail::is_listed<std::remove_cvref_t<decltype(f)>, Members...>()
                                    ? void(f.presence = P)
                                    : void()),
                               ...); },
             desc.fields);
  return desc;
}

}  // namespace vesk_codec

// VESK_CODEC_RECORD(T, m1, m2, ...): record<T>("T", member_field<&T::m1>("m1"), ...), the
// members in declaration order (the writing and positional order). T is the type's own
// unqualified name, which is also the record's name in texts ("struct T with 5 elements").
#define VESK_CODEC_RECORD(T, ...) \
  ::vesk_codec::record<T>(#T VESK_CODEC_DETAIL_FOR_EACH(VESK_CODEC_DETAIL_MEMBER_FIELD, T, __VA_ARGS__))

#define VESK_CODEC_DETAIL_MEMBER_FIELD(T, m) , ::vesk_codec::member_field<&T::m>(#m)

// VESK_CODEC_VARIANTS(A, B, ...): variant<A>("A"), variant<B>("B"), ... for the arguments of
// internal_enum / external_enum, each struct variant named after its alternative's type.
#define VESK_CODEC_VARIANTS(A, ...) \
  ::vesk_codec::variant<A>(#A) VESK_CODEC_DETAIL_FOR_EACH(VESK_CODEC_DETAIL_VARIANT, ~, __VA_ARGS__)

#define VESK_CODEC_DETAIL_VARIANT(unused, A) , ::vesk_codec::variant<A>(#A)

// A for-each over up to 85 arguments (a record has at most 64 fields): each rescan under
// EXPAND takes one more step.
#define VESK_CODEC_DETAIL_PARENS ()
#define VESK_CODEC_DETAIL_EXPAND(...) VESK_CODEC_DETAIL_EXPAND3(VESK_CODEC_DETAIL_EXPAND3( \
    VESK_CODEC_DETAIL_EXPAND3(VESK_CODEC_DETAIL_EXPAND3(__VA_ARGS__))))
#define VESK_CODEC_DETAIL_EXPAND3(...) VESK_CODEC_DETAIL_EXPAND2(VESK_CODEC_DETAIL_EXPAND2( \
    VESK_CODEC_DETAIL_EXPAND2(VESK_CODEC_DETAIL_EXPAND2(__VA_ARGS__))))
#define VESK_CODEC_DETAIL_EXPAND2(...) VESK_CODEC_DETAIL_EXPAND1(VESK_CODEC_DETAIL_EXPAND1( \
    VESK_CODEC_DETAIL_EXPAND1(VESK_CODEC_DETAIL_EXPAND1(__VA_ARGS__))))
#define VESK_CODEC_DETAIL_EXPAND1(...) __VA_ARGS__
#define VESK_CODEC_DETAIL_FOR_EACH(macro, ctx, ...) \
  __VA_OPT__(VESK_CODEC_DETAIL_EXPAND(VESK_CODEC_DETAIL_FOR_EACH_STEP(macro, ctx, __VA_ARGS__)))
#define VESK_CODEC_DETAIL_FOR_EACH_STEP(macro, ctx, a, ...) \
  macro(ctx, a) __VA_OPT__(VESK_CODEC_DETAIL_FOR_EACH_AGAIN VESK_CODEC_DETAIL_PARENS(macro, ctx, __VA_ARGS__))
#define VESK_CODEC_DETAIL_FOR_EACH_AGAIN() VESK_CODEC_DETAIL_FOR_EACH_STEP
