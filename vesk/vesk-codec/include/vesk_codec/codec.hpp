// vesk_codec: the one JSON, MessagePack and compact-binary engine of every record.
//
// ============================================================================ OVERVIEW
// A record type declares its wire shape once, with a descriptor beside the type; the
// engines (written once) then read and write it in every form, byte-exactly, with the
// system's fixed error texts. Nothing is written per type but the descriptor.
//
//   #include "vesk_codec/codec.hpp"
//   namespace my {
//   struct Transfer {                       // any default-constructible struct
//     vesk_core::Hash32 from{};
//     unsigned __int128 amount = 0;
//     std::optional<std::string> memo;
//     std::vector<uint8_t> proof;
//   };
//   constexpr auto vesk_codec_describe(vesk_codec::Tag<Transfer>) {   // found by ADL
//     using namespace vesk_codec;
//     return record<Transfer>("Transfer",                            // "struct Transfer"
//         field<&Transfer::from, Bytes<32>>("from"),                  // [n,n,...] x32
//         field<&Transfer::amount, AmountU128>("amount"),             // "1500"
//         field<&Transfer::memo, Optional<Text>>("memo", Presence::OptionalNamed),
//         field<&Transfer::proof, ByteVec>("proof", Presence::Defaulted));
//   }
//   static_assert(vesk_codec::field_count<Transfer>() == 4);
//   }  // namespace my
//
//   auto j = vesk_codec::to_json(t);                        // {"from":[...],"amount":"1500",...}
//   auto t2 = vesk_codec::from_json<my::Transfer>(j);       // Result<Transfer> (Error.message)
//   auto m = vesk_codec::to_msgpack(t, vesk_codec::Form::Named);   // 0x84 0xa4 "from" ...
//   auto t3 = vesk_codec::from_msgpack<my::Transfer>(m);    // reads named and positional
//   std::string d = vesk_codec::debug_string(t);            // Transfer { from: [0, ...], ... }
//
// ========================================================================= DESCRIPTORS
// record<T>("Name", field<&T::m, Codec>("wire", presence, write_policy)...)
//   Fields in declaration order: that order is the writing order, the positional order and
//   the order in which the first missing field is reported.
//   Presence::Required       missing -> "missing field `wire`"; short array -> "invalid length i, expected struct Name with N elements"
//   Presence::OptionalNamed  may be missing from a map/object (keeps the default); required in an array
//   Presence::Defaulted      may be missing from a map and from the end of an array
//   The default is the member's value in a default-constructed T.
//   field<...>("wire").with_alias("old_name") also accepts "old_name" on reading.
//   WritePolicy::SkipIfDefault leaves the field out of JSON and named MessagePack when it
//   equals its default (positional MessagePack always writes every field);
//   WritePolicy::SkipIfAbsent leaves out a std::optional that holds nothing.
//
// Data enums: E is std::variant<Alt...> (or derives from it); each alternative a struct.
//   external_enum<E>("StateMutation",                 // {"SetBalance":{...}} / 0x81 name body
//       variant<SetBalance>("SetBalance"),            // struct variant: SetBalance is described with record<>
//       newtype_variant<PushEventHash, &PushEventHash::hash, Bytes<32>>("PushEventHash"),
//       unit_variant<Nothing>("Nothing"))             // bare "Nothing"
//   internal_enum<E>("OrmekEvent", "kind",            // {"kind":"Send",...} / ["Send",...]
//       variant<Send>("Send"), ...)
//   .with_fallback(i)   an unrecognised name selects unit variant i (OrmekTx's Unknown)
//   Error texts use "struct variant E::V with N elements", "internally tagged enum E",
//   "variant index 0 <= i < N", and the unknown-variant list of all names.
// Field-less enums: `enum class S { A, B }`:
//   unit_enum<S>("SigScheme", "A", "B")               // "A"; reads "A", {"A":null}, index (MessagePack)
//   internal_unit_enum<S>("OrmekOrder", "order", "A", "B")   // {"order":"A"}
// A field whose type is described uses the codec Nested.
//
// ============================================================================== CODECS
// Chosen per field (codecs.hpp): U8 U16 U32 U64 (unsigned ints, smallest MessagePack form,
// range-checked on reading), Bool, Text (std::string), Bytes<N> (std::array<uint8_t,N>:
// array of N numbers; never hex), ByteVec (std::vector<uint8_t>), AmountU128 / AmountI128
// (128-bit amounts as decimal strings in every form), PlainU128 (MessagePack bin 16 bytes
// big-endian), Optional<C> (null/nil), List<C> (std::vector), Set<C> (std::set), MapOf<KC,VC>
// (std::map; later duplicate wins), Pair<C1,C2> (std::pair), Array<C,N> (std::array), Nested,
// F64 (double: shortest round trip, null when not finite), NumU128 (a 128-bit amount as a
// plain JSON number, digits only).
//
// =============================================================================== FORMS
// JSON: compact (or 2-space pretty) text; objects for records; errors end with
//   " at line L column C"; nesting 127 levels; "trailing characters" after the value.
// MessagePack: Form::Named (maps keyed by field name) or Form::Positional (arrays), chosen
//   for the whole document; one reader takes both, structure by structure; nesting 1,023.
// Compact: little-endian fixed-width binary (compact.hpp); exact-size pass before writing.
// Internally tagged records are read through a buffered value (buffered.hpp) in an arena
// capped at 64 MiB per document.
//
// Embedding: read_json(JsonReader&, T&) / read_msgpack(MpReader&, T&) read one described
// value inside a hand-written document; write_json / write_msgpack append to a buffer.
// A hand-written codec for one odd field implements the static functions listed at the
// top of codecs.hpp and is named in field<&T::m, MyCodec>(...).
// Generic JSON values (search documents): json_value.hpp.
//
// Thread safety: every function here is pure; readers and writers are values used by one
// thread at a time. Results own their data (nothing borrows the input after a read returns).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_codec/buffered.hpp"
#include "vesk_codec/codecs.hpp"
#include "vesk_codec/describe.hpp"
#include "vesk_codec/engine.hpp"

namespace vesk_codec {

using ByteVector = std::vector<uint8_t>;

inline std::span<const uint8_t> as_span(std::string_view s) noexcept {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ----------------------------------------------------------------------------- JSON
// Appends the JSON text of `v` (through codec C) to `out`. Cannot fail.
template <class C = Nested, class T>
void write_json(std::vector<uint8_t>& out, const T& v, bool pretty = false) {
  Sink s(out);
  JsonWriter w(s, pretty);
  C::json_write(w, v);
}
template <class C = Nested, class T>
ByteVector to_json(const T& v, bool pretty = false) {
  // Texts of one type have similar sizes: room for the last one of this thread (up to
  // 1 MiB) is taken at once, not grown into by copies. A text much smaller than that
  // room gives the rest back, so a kept text never holds more than about twice its size.
  static thread_local size_t last_size = 0;
  ByteVector out;
  out.reserve(last_size);
  write_json<C>(out, v, pretty);
  last_size = out.size() < (size_t(1) << 20) ? out.size() : (size_t(1) << 20);
  if (out.capacity() > 2 * out.size() + 256) out.shrink_to_fit();
  return out;
}
template <class C = Nested, class T>
std::string to_json_string(const T& v, bool pretty = false) {
  ByteVector b = to_json<C>(v, pretty);
  return std::string(b.begin(), b.end());
}

// Reads one value at the reader's position (whitespace before it skipped), leaving the
// reader after it: for engines that embed a described value in a hand-written document.
template <class C = Nested, class T>
bool read_json(JsonReader& r, T& out) {
  return C::json_read(r, out);
}

// Reads a whole document: one value, then only whitespace ("trailing characters" else).
template <class T, class C = Nested>
Result<T> from_json(std::span<const uint8_t> input, size_t buffer_cap = Buffered::kDefaultCap) {
  JsonReader r(input);
  Buffered arena(input, buffer_cap);
  r.arena = &arena;
  T v{};
  if (!C::json_read(r, v)) return vesk_core::Err(r.take_error());
  if (r.peek() >= 0) {
    r.fail_syntax("trailing characters");
    return vesk_core::Err(r.take_error());
  }
  return v;
}
template <class T, class C = Nested>
Result<T> from_json(std::string_view input, size_t buffer_cap = Buffered::kDefaultCap) {
  return from_json<T, C>(as_span(input), buffer_cap);
}

// Reads a request body: path tracking on, body mode (unknown members skipped without a
// nesting limit), and only the first value read: text after it is not examined. A failure
// carries its path, category, line and column (Error::with_path gives the shown text).
template <class T, class C = Nested>
Result<T> from_json_body(std::span<const uint8_t> input, size_t buffer_cap = Buffered::kDefaultCap) {
  JsonReader r(input);
  r.set_body_mode(true);
  r.set_path_tracking(true);
  Buffered arena(input, buffer_cap);
  r.arena = &arena;
  T v{};
  if (!C::json_read(r, v)) return vesk_core::Err(r.take_error());
  return v;
}
template <class T, class C = Nested>
Result<T> from_json_body(std::string_view input, size_t buffer_cap = Buffered::kDefaultCap) {
  return from_json_body<T, C>(as_span(input), buffer_cap);
}

// ----------------------------------------------------------------------- MessagePack
template <class C = Nested, class T>
void write_msgpack(std::vector<uint8_t>& out, const T& v, Form form) {
  Sink s(out);
  MpWriter w(s, form);
  C::mp_write(w, v);
}
template <class C = Nested, class T>
ByteVector to_msgpack(const T& v, Form form) {
  ByteVector out;
  write_msgpack<C>(out, v, form);
  return out;
}

template <class C = Nested, class T>
bool read_msgpack(MpReader& r, T& out) {
  MpHead h;
  return r.next(h) && C::mp_read(r, h, out);
}

// Reads one value from the start of `input`; bytes after it are not examined.
template <class T, class C = Nested>
Result<T> from_msgpack(std::span<const uint8_t> input, size_t buffer_cap = Buffered::kDefaultCap) {
  MpReader r(input);
  Buffered arena(input, buffer_cap);
  r.arena = &arena;
  T v{};
  if (!read_msgpack<C>(r, v)) return vesk_core::Err(r.take_error());
  return v;
}

// ---------------------------------------------------------------------------- compact
template <class C = Nested, class T>
size_t compact_size(const T& v) {
  CompactCounter n;
  C::compact_write(n, v);
  return n.size();
}
template <class C = Nested, class T>
void write_compact(std::vector<uint8_t>& out, const T& v) {
  out.reserve(out.size() + compact_size<C>(v));
  Sink s(out);
  CompactWriter w(s);
  C::compact_write(w, v);
}
template <class C = Nested, class T>
ByteVector to_compact(const T& v) {
  ByteVector out;
  write_compact<C>(out, v);
  return out;
}
// Reads one value from the start of `input`; bytes after it are not examined.
template <class T, class C = Nested>
Result<T> from_compact(std::span<const uint8_t> input) {
  CompactReader r(input);
  T v{};
  if (!C::compact_read(r, v)) return vesk_core::Err(r.take_error());
  return v;
}

// ------------------------------------------------------------------------------ debug
// The fixed debug form (pretty: one field per line, four-space indentation).
template <class C = Nested, class T>
std::string debug_string(const T& v, bool pretty = false) {
  std::string out;
  DebugWriter w(out, pretty);
  C::debug(w, v);
  return out;
}

// ---------------------------------------------------------------- buffered (advanced)
// Reads a described value from a buffered value (for custom engines).
template <class C = Nested, class T>
Status read_buffered(BufRef b, Source src, T& out) {
  BufCtx c{src};
  if (!C::buf_read(c, b, out)) return vesk_core::Err(std::move(c.err));
  return {};
}

}  // namespace vesk_codec
