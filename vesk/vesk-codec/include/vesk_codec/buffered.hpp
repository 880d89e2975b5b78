// The buffered value: an in-memory tree of a value whose target type is not known yet
// (the body of an internally tagged record before its tag is found).
//
// Kinds: boolean; unsigned 8/16/32/64; signed 8/16/32/64; float 32/64; character; text;
// byte string (texts and byte strings either borrowed from the input or owned by the
// arena); none; some; unit; newtype; sequence; map (key/value pairs in input order,
// repeated keys kept).
//
// From JSON: object -> map with text keys, array -> sequence, string -> text, true/false
// -> boolean, null -> unit, an integer >= 0 that fits 64 bits -> u64, a negative one that
// fits -> i64, any other number -> a one-entry map {kJsonNumberKey: its exact text}.
// From MessagePack: integers keep their width class (fixint and 0xcc -> u8, ...), str ->
// text (byte string when not UTF-8), bin -> byte string, nil -> unit, array -> sequence,
// map -> map, extension -> newtype of [i8 type, byte string].
//
// Layout: one vector of 64-bit words in preorder, no heap node per value. A node's first
// word holds its kind, flags and a 48-bit payload (small integers inline, text length,
// element count); wide integers, floats, text offsets and subtree sizes take a second
// word. So `[0,0,0,...]` costs 8 bytes per element.
//
// LIFETIME: texts and byte strings without escapes are borrowed from the input. A
// Buffered value, and every BufRef into it, must not outlive the input it was built
// from, and must not be used after the arena is destroyed.
//
// Memory: every arena has a cap (default 64 MiB, counted over words and owned bytes);
// growing past it fails with "buffered value exceeds its memory limit". Each growth of
// the word vector is charged whole to the thread's decode allowance, when one is
// installed (allowance.hpp); a refused charge fails the same way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_codec/error.hpp"

namespace vesk_codec {

class JsonReader;
class MpReader;
struct MpHead;

enum class BufKind : uint8_t {
  Bool, U8, U16, U32, U64, I8, I16, I32, I64, F32, F64, Char, Str, Bytes, None, Some, Unit,
  Newtype, Seq, Map
};

// Key under which a JSON number that is not a 64-bit integer keeps its exact text.
inline constexpr std::string_view kJsonNumberKey = "$vesk_codec::number";

class Buffered;

// A read-only handle on one node of a Buffered arena.
class BufRef {
 public:
  BufRef() = default;
  BufRef(const Buffered* doc, uint32_t idx) noexcept : doc_(doc), idx_(idx) {}

  inline BufKind kind() const noexcept;
  bool boolean() const noexcept;
  uint64_t as_u64() const noexcept;  // unsigned kinds
  int64_t as_i64() const noexcept;   // signed kinds
  double as_f64() const noexcept;    // float kinds
  uint32_t as_char() const noexcept;
  std::string_view text() const noexcept;         // Str and Bytes
  std::span<const uint8_t> bytes() const noexcept;  // Str and Bytes
  uint32_t count() const noexcept;  // Seq: elements; Map: entries
  // First child (Seq element / Map key / Some, Newtype inner).
  BufRef first() const noexcept { return {doc_, idx_ + header_words()}; }
  // The node after this one's whole subtree (its next sibling).
  inline BufRef next() const noexcept;
  bool is_unsigned() const noexcept { auto k = kind(); return k >= BufKind::U8 && k <= BufKind::U64; }
  bool is_signed() const noexcept { auto k = kind(); return k >= BufKind::I8 && k <= BufKind::I64; }
  // What this value is called in messages.
  Unexpected unexpected() const noexcept;
  uint32_t index() const noexcept { return idx_; }

 private:
  inline uint32_t header_words() const noexcept;
  const Buffered* doc_ = nullptr;
  uint32_t idx_ = 0;
};

class Buffered {
 public:
  static constexpr size_t kDefaultCap = size_t(64) << 20;

  explicit Buffered(std::span<const uint8_t> input, size_t cap_bytes = kDefaultCap)
      : base_(input.data()), input_len_(input.size()), cap_(cap_bytes) {}
  Buffered(const Buffered&) = delete;
  Buffered& operator=(const Buffered&) = delete;
  ~Buffered();

  void clear() noexcept { words_.clear(); owned_.clear(); }
  BufRef ref(uint32_t idx) const noexcept { return {this, idx}; }
  size_t memory() const noexcept { return words_.size() * 8 + owned_.size(); }
  size_t cap() const noexcept { return cap_; }
  // The most arena bytes buffering `n` bytes of JSON text can take: a number that is not a
  // 64-bit integer, the densest case, turns 3 bytes ("1.5") into 67; see from_json.
  static constexpr size_t json_cost_bound(size_t n) noexcept { return n * 23 + 16; }
  // The same for `n` bytes of MessagePack after a map or array head already read: no value
  // takes more than 16 arena bytes per input byte (an empty string or array: one byte, two
  // words; an extension of no bytes: three bytes, six words), plus the body's own head.
  static constexpr size_t msgpack_cost_bound(size_t n) noexcept { return n * 16 + 16; }
  // Sizes the word vector once, within the cap and 8 MiB, for buffering up to `json_bytes`
  // bytes of JSON text: room for any array of integers that long (a word per element, each
  // at least two bytes with its comma), so a long byte array is not copied while it grows.
  void reserve_for_json(size_t json_bytes);
  uint32_t size_words() const noexcept { return uint32_t(words_.size()); }

  // --- building (preorder). Each returns false when the cap would be passed. ---
  bool push_bool(bool b);
  bool push_unsigned(BufKind k, uint64_t v);
  bool push_signed(BufKind k, int64_t v);
  bool push_float(BufKind k, double v);
  bool push_unit() { return push_word(word(BufKind::Unit, 0, 0)); }
  // Text or bytes: borrowed when `s` lies inside the input, otherwise copied.
  bool push_text(BufKind k, std::string_view s);
  // Containers: open returns the index to close; children are pushed in between.
  bool open(BufKind k, uint32_t& at);
  void close(uint32_t at, uint32_t count) noexcept;
  bool push_newtype(uint32_t& at) { at = uint32_t(words_.size()); return push_word(word(BufKind::Newtype, 0, 0)); }

  // Reads one JSON value at the reader's position into the arena (sharing the reader's
  // nesting budget); on failure the reader holds the error.
  bool from_json(JsonReader& r, uint32_t& at);
  // Reads one MessagePack value into the arena; on failure the reader holds the error.
  bool from_msgpack(MpReader& r, uint32_t& at);
  // The same for a value whose head was already read.
  bool from_msgpack_head(MpReader& r, const MpHead& h, uint32_t& at);

 private:
  friend class BufRef;
  static constexpr uint64_t kInline = 1;    // flag: 64-bit integer stored inline
  static constexpr uint64_t kOwned = 2;     // flag: text bytes in owned_
  static uint64_t word(BufKind k, uint64_t flags, uint64_t payload) noexcept {
    return uint64_t(k) | (flags << 8) | (payload << 16);
  }
  bool push_word(uint64_t w) {
    if (!room(8)) return false;
    words_.push_back(w);
    return true;
  }
  // Checks the cap and makes room for two more words; the word vector never reserves
  // past the cap (so a capped arena holds at most about cap bytes of words).
  bool room(size_t extra_bytes) {
    if (memory() + extra_bytes > cap_) return false;
    if (words_.size() + 2 > words_.capacity()) return grow();
    return true;
  }
  // False when this thread's decode allowance (allowance.hpp) refuses the new room.
  bool grow();

  const uint8_t* base_;
  size_t input_len_;
  size_t cap_;
  std::vector<uint64_t> words_;
  std::string owned_;
};

inline BufKind BufRef::kind() const noexcept { return BufKind(doc_->words_[idx_] & 0xff); }

inline uint32_t BufRef::header_words() const noexcept {
  uint64_t w = doc_->words_[idx_];
  switch (BufKind(w & 0xff)) {
    case BufKind::U64:
    case BufKind::I64:
      return (w >> 8) & Buffered::kInline ? 1 : 2;
    case BufKind::F32: case BufKind::F64: case BufKind::Str: case BufKind::Bytes:
    case BufKind::Seq: case BufKind::Map:
      return 2;
    default:
      return 1;
  }
}

inline BufRef BufRef::next() const noexcept {
  uint64_t w = doc_->words_[idx_];
  BufKind k = BufKind(w & 0xff);
  if (k == BufKind::Seq || k == BufKind::Map) return {doc_, uint32_t(idx_ + doc_->words_[idx_ + 1])};
  if (k == BufKind::Some || k == BufKind::Newtype) return first().next();
  return {doc_, idx_ + header_words()};
}

}  // namespace vesk_codec
