// Non-template helpers shared by the value codecs and the record / enum engines:
// error helpers per source, the enum metadata the engines run on, and the reader-owned
// scratch arena for buffered values. Not meant to be used directly by record types.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vesk_codec/buffered.hpp"
#include "vesk_codec/compact.hpp"
#include "vesk_codec/json.hpp"
#include "vesk_codec/msgpack.hpp"

namespace vesk_codec {

// Reading from a buffered value: the source format (for the wording of messages) and the
// first error.
struct BufCtx {
  explicit BufCtx(Source s = Source::Json) noexcept : src(s) {}
  Source src;
  bool failed = false;
  Error err;
  bool fail(Error e) {
    if (!failed) {
      failed = true;
      err = std::move(e);
    }
    return false;
  }
};

// How a struct is named in messages: "struct Name" or "struct variant Enum::Variant".
struct StructName {
  std::string_view enum_name;  // empty for a plain record
  std::string_view name;
  std::string expecting() const;
  std::string expecting_len(uint64_t fields) const;
};

namespace detail {

// Invalid-type failures, the found part taken from the source.
bool json_type_error(JsonReader& r, std::string_view expected);
bool mp_type_error(MpReader& r, const MpHead& h, std::string_view expected);
bool buf_type_error(BufCtx& c, BufRef v, std::string_view expected);

// Text of a MessagePack head (str valid UTF-8 or bin valid UTF-8), else the failure.
bool mp_text(MpReader& r, const MpHead& h, std::string_view& out);
bool buf_text(BufCtx& c, BufRef v, std::string_view& out);

std::string mp_length_mismatch(uint64_t n);  // "array had incorrect length, expected {n}"

// Whether `n` bytes at `a` and `b` are equal: field names and tags are short, so words
// are compared in place (the last one overlapping), not through a library call.
inline bool same_bytes(const char* a, const char* b, size_t n) noexcept {
  if (n >= 8) {
    uint64_t x, y;
    for (size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return x == y;
  }
  if (n >= 4) {
    uint32_t x0, y0, x1, y1;
    std::memcpy(&x0, a, 4);
    std::memcpy(&y0, b, 4);
    std::memcpy(&x1, a + n - 4, 4);
    std::memcpy(&y1, b + n - 4, 4);
    return x0 == y0 && x1 == y1;
  }
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}
inline bool same_text(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}

// Index of `name` in `names`, or -1.
inline int find_name(std::span<const std::string_view> names, std::string_view name) noexcept {
  for (size_t k = 0; k < names.size(); ++k)
    if (same_text(names[k], name)) return int(k);
  return -1;
}

enum class Shape : uint8_t { Struct, Unit, Newtype };

// What the enum engines need to know of an enumeration, whatever its C++ form.
struct EnumMeta {
  std::string_view name;
  std::string_view tag;  // internal tagging only
  bool internal = false;
  int fallback = -1;
  bool plain = false;  // EnumDesc::plain_messages
  std::span<const std::string_view> names;
  std::span<const Shape> shapes;
};

// Variant identifiers per source. Each sets `idx` or fails.
bool json_variant_id(JsonReader& r, const EnumMeta& m, int& idx);
bool mp_variant_id(MpReader& r, const MpHead& h, const EnumMeta& m, int& idx);
bool buf_variant_id(BufCtx& c, BufRef v, const EnumMeta& m, int& idx);

// Tag search of an internally tagged value. On success `idx` is the variant and `body` the
// buffered body (a map without the tag entry, or the sequence after the tag) in `arena`.
bool json_tag_search(JsonReader& r, const EnumMeta& m, Buffered& arena, int& idx, BufRef& body);
bool mp_tag_search(MpReader& r, const MpHead& h, const EnumMeta& m, Buffered& arena, int& idx, BufRef& body);
// Over a buffered value: `skip_entry` is the tag's map entry (the body is the map without
// it) or UINT32_MAX; `seq_from` is 1 for the sequence form.
bool buf_tag_search(BufCtx& c, BufRef v, const EnumMeta& m, int& idx, uint32_t& skip_entry, uint32_t& seq_from);

// Passes over a member's colon and value, checked exactly as buffering the value would
// check it (syntax, nesting budget, UTF-8 of strings, the arena's cap), using `scratch`.
bool json_checked_skip(JsonReader& r, Buffered& scratch);

// Body of a unit variant read from a buffered value: a map (entries dropped) or an empty
// sequence.
bool buf_unit_body(BufCtx& c, BufRef v, const EnumMeta& m, int idx, uint32_t skip_entry, uint32_t seq_from);

// Externally tagged forms. JSON: at '{' after the key was matched, the body reader runs,
// then the closing brace is checked by json_external_end. Returns through `idx` and
// `has_body` (false for the bare-name form).
bool json_external_begin(JsonReader& r, const EnumMeta& m, int& idx, bool& has_body);
bool json_external_end(JsonReader& r);
// MessagePack: a one-entry map (body follows, `has_body`) or a bare identifier.
bool mp_external_begin(MpReader& r, const MpHead& h, const EnumMeta& m, int& idx, bool& has_body);
// Buffered: a one-entry map or a bare text.
bool buf_external_begin(BufCtx& c, BufRef v, const EnumMeta& m, int& idx, BufRef& body, bool& has_body);
// A data-less variant met without a body where a body is required.
Error unit_where_body(Shape s, Source src);

// Scratch arena owned by one read call for internally tagged values.
struct ArenaSlot {
  std::unique_ptr<Buffered> arena;
  Buffered& get(std::span<const uint8_t> input, size_t cap) {
    if (!arena) arena = std::make_unique<Buffered>(input, cap);
    arena->clear();
    return *arena;
  }
};

}  // namespace detail
}  // namespace vesk_codec
