// MessagePack primitives: a writer that always takes the smallest header and integer
// form, and a pull reader that keeps the width class of every integer it meets.
//
// Writer: all multi-byte numbers big-endian; unsigned integers 0x00-0x7f / 0xcc / 0xcd /
// 0xce / 0xcf; strings fixstr / 0xd9 / 0xda / 0xdb; arrays 0x90+n / 0xdc / 0xdd; maps
// 0x80+n / 0xde / 0xdf. Byte arrays are written by the codecs as arrays of integers, never
// as bin; bin16() writes the plain 128-bit form 0xc4 0x10 + 16 bytes most significant first.
// The structure form (named map or positional array) is a setting of the writer for the
// whole document.
//
// Reader: a nesting budget of 1024 (entering an array, map or extension spends one unit;
// the unit that would bring it to zero fails with "depth limit exceeded", so 1,023
// containers nest); input ending where a marker is expected fails with "IO error while
// reading marker: failed to fill whole buffer", inside a value with "IO error while
// reading data: failed to fill whole buffer". Errors carry no position. The reader
// borrows its input, which must outlive every view it hands out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vesk_codec/error.hpp"
#include "vesk_codec/sink.hpp"

namespace vesk_codec {

class Buffered;

enum class Form : uint8_t { Named, Positional };

class MpWriter {
 public:
  MpWriter(Sink& sink, Form form) noexcept : s_(sink), form_(form) {}
  Form form() const noexcept { return form_; }
  Sink& sink() noexcept { return s_; }

  void nil() { s_.put(0xc0); }
  void boolean(bool b) { s_.put(b ? 0xc3 : 0xc2); }
  void uint(uint64_t v);
  void sint(int64_t v);  // smallest form; non-negative values as unsigned
  void f64(double v);
  void str(std::string_view s);
  void bin(std::span<const uint8_t> b);
  void bin16(unsigned __int128 v);
  void array(uint32_t n);
  void map(uint32_t n);
  // A byte sequence as an array of unsigned integers.
  void byte_array(std::span<const uint8_t> b);

 private:
  Sink& s_;
  Form form_;
};

// One MessagePack value head, as the reader met it.
struct MpHead {
  enum Kind : uint8_t {
    Nil, Bool, U8, U16, U32, U64, I8, I16, I32, I64, F32, F64, Str, Bin, Array, Map, Ext, Reserved
  };
  Kind kind = Nil;
  uint8_t marker = 0;
  bool b = false;
  uint64_t u = 0;   // unsigned value
  int64_t i = 0;    // signed value
  double f = 0;     // float value
  uint32_t len = 0; // Str/Bin/Ext byte length, Array/Map element/entry count
  int8_t ext_type = 0;
  const uint8_t* data = nullptr;  // Str/Bin/Ext bytes (borrowed from the input)

  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data), len}; }
  bool is_unsigned() const noexcept { return kind >= U8 && kind <= U64; }
  bool is_signed() const noexcept { return kind >= I8 && kind <= I64; }
  bool is_int() const noexcept { return kind >= U8 && kind <= I64; }
};

// rmp's name of a marker byte ("FixPos(5)", "Bin16", "Reserved", ...).
std::string mp_marker_name(uint8_t marker);

class MpReader {
 public:
  static constexpr uint32_t kDepthBudget = 1024;

  explicit MpReader(std::span<const uint8_t> input, uint32_t depth = kDepthBudget) noexcept
      : begin_(input.data()), p_(input.data()), end_(input.data() + input.size()), depth_(depth) {}
  MpReader(const MpReader&) = delete;
  MpReader& operator=(const MpReader&) = delete;

  // Reads the next value's head: for strings, bins and extensions also their bytes; for
  // arrays and maps only the count (the elements follow). The one-byte heads of records
  // (small integers, short texts, small arrays and maps) are read here; the rest, and
  // every failure, by next_wide.
  bool next(MpHead& h) {
    if (p_ < end_) {
      const uint8_t m = *p_;
      if (m < 0x80) {
        ++p_;
        h.marker = m;
        h.kind = MpHead::U8;
        h.u = m;
        h.i = m;
        return true;
      }
      if (m < 0xc0) {
        if (m >= 0xa0) {
          const uint32_t len = m & 0x1f;
          if (size_t(end_ - p_ - 1) < len) return next_wide(h);
          h.marker = m;
          h.kind = MpHead::Str;
          h.len = len;
          h.data = p_ + 1;
          p_ += 1 + len;
          return true;
        }
        ++p_;
        h.marker = m;
        h.kind = m < 0x90 ? MpHead::Map : MpHead::Array;
        h.len = m & 0x0f;
        return true;
      }
      // The head of every hash and signature written as integers.
      if (m == 0xdc && end_ - p_ >= 3) {
        h.marker = m;
        h.kind = MpHead::Array;
        h.len = uint32_t(p_[1]) << 8 | p_[2];
        p_ += 3;
        return true;
      }
    }
    return next_wide(h);
  }
  // Peeks the next marker byte without consuming; false at the end of the input (no
  // error recorded).
  bool peek_marker(uint8_t& m) const noexcept {
    if (p_ >= end_) return false;
    m = *p_;
    return true;
  }
  // Skips one whole value whose head was already read.
  bool skip_rest(const MpHead& h);
  bool skip_value() {
    MpHead h;
    return next(h) && skip_rest(h);
  }

  // Nesting for arrays, maps and extensions entered by the caller.
  bool enter() {
    if (--depth_ == 0) {
      ++depth_;
      return fail("depth limit exceeded");
    }
    return true;
  }
  void leave() noexcept { ++depth_; }
  uint32_t depth_left() const noexcept { return depth_; }

  // Unsigned integers 0..255 (a positive fixint or 0xcc and its byte) taken as one run, at
  // most `room` of them, into `out`; returns how many were taken. Stops before the first
  // value it does not take (another marker, or one cut off by the end of the input), so an
  // element-by-element read goes on from there exactly as if it had read the taken ones
  // itself. Never fails. Bytes of `out` past those taken, within `room`, may be written.
  size_t byte_run(uint8_t* out, size_t room) noexcept {
    const uint8_t* p = p_;
    const uint8_t* const end = end_;  // a local: stores through `out` may alias members
    size_t n = 0;
#if defined(__SSE2__)
    n = byte_run_wide(p, out, room);
#endif
    // Random bytes are half one form and half the other: choose without branching while
    // two bytes are left, then the last one.
    while (n < room && end - p >= 2) {
      const uint8_t m = p[0];
      const bool fix = m < 0x80;
      if (!fix && m != 0xcc) break;
      out[n++] = fix ? m : p[1];
      p += fix ? 1 : 2;
    }
    if (n < room && p < end && *p < 0x80) {
      out[n++] = *p;
      ++p;
    }
    p_ = p;
    return n;
  }

  // A point to return to: a decode tried ahead (a faster path that may refuse an input the
  // general path reads differently) rewinds here and the reader is as it was, the position,
  // nesting budget and failure state included.
  struct Mark {
    const uint8_t* p;
    uint32_t depth;
  };
  Mark mark() const noexcept { return {p_, depth_}; }
  void rewind(const Mark& m) noexcept {
    p_ = m.p;
    depth_ = m.depth;
    failed_ = false;
    err_ = Error{};
  }

  size_t offset() const noexcept { return size_t(p_ - begin_); }
  size_t remaining() const noexcept { return size_t(end_ - p_); }
  std::span<const uint8_t> input() const noexcept { return {begin_, size_t(end_ - begin_)}; }

  // Scratch arena for internally tagged values (see JsonReader::arena).
  Buffered* arena = nullptr;

  bool fail(Error e) {
    if (!failed_) {
      failed_ = true;
      err_ = std::move(e);
    }
    return false;
  }
  bool fail(std::string_view msg) { return fail(Error{std::string(msg)}); }
  bool failed() const noexcept { return failed_; }
  const Error& error() const noexcept { return err_; }
  Error take_error() noexcept { return std::move(err_); }

 private:
  bool data(size_t n, const uint8_t*& out);

  bool next_wide(MpHead& h);

#if defined(__SSE2__)
  // The leading part of a run written as the writer writes bytes (a value below 0x80 as
  // itself, any other as 0xcc and the value), 64 input bytes at a time; stops before the
  // first byte that does not fit that pattern, or before the last 64 bytes of the input,
  // and leaves the rest to the byte-by-byte loop. Advances `p`, returns the values taken.
  size_t byte_run_wide(const uint8_t*& p, uint8_t* out, size_t room) const noexcept;
#endif

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  uint32_t depth_;
  bool failed_ = false;
  Error err_;
};

// What a head describes in messages (strings that are not UTF-8 read as bytes).
Unexpected mp_unexpected(const MpHead& h);

}  // namespace vesk_codec
