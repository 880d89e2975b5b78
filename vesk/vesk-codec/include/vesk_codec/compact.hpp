// Compact binary form: fixed-width little-endian integers (u8 .. u128), booleans as one
// byte, texts, byte vectors and sequences preceded by their length as u64 LE, fixed
// arrays as their bytes, optional values as a 0/1 byte then the value, enumeration
// variants as u32 LE indexes, structures as their fields in declaration order.
//
// Writing goes through an exact-size pass first (CompactCounter), so the output is
// allocated once. Reader errors carry no position:
//   end of input            "io error: failed to fill whole buffer"
//   bad boolean byte        "invalid u8 while decoding bool, expected 0 or 1, found {}"
//   bad option tag          "invalid tag for Option: expected 0 or 1, found {}"
//   text not UTF-8          "string is not valid utf8: {cause}"
//   variant index too big   "invalid value: integer `{}`, expected variant index 0 <= i < {n}"
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "vesk_codec/error.hpp"
#include "vesk_codec/sink.hpp"

namespace vesk_codec {

// Counts the bytes a compact write would produce.
class CompactCounter {
 public:
  void put(uint8_t) noexcept { ++n_; }
  void put(const void*, size_t n) noexcept { n_ += n; }
  void u8(uint8_t) noexcept { n_ += 1; }
  void u16(uint16_t) noexcept { n_ += 2; }
  void u32(uint32_t) noexcept { n_ += 4; }
  void u64(uint64_t) noexcept { n_ += 8; }
  void u128(unsigned __int128) noexcept { n_ += 16; }
  void len(uint64_t) noexcept { n_ += 8; }
  void bytes(std::span<const uint8_t> b) noexcept { n_ += 8 + b.size(); }
  void str(std::string_view s) noexcept { n_ += 8 + s.size(); }
  size_t size() const noexcept { return n_; }

 private:
  size_t n_ = 0;
};

class CompactWriter {
 public:
  explicit CompactWriter(Sink& s) noexcept : s_(s) {}
  void put(uint8_t b) { s_.put(b); }
  void put(const void* p, size_t n) { s_.put(p, n); }
  void u8(uint8_t v) { s_.put(v); }
  void u16(uint16_t v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  void u128(unsigned __int128 v) {
    le(uint64_t(v), 8);
    le(uint64_t(v >> 64), 8);
  }
  void len(uint64_t n) { u64(n); }
  void bytes(std::span<const uint8_t> b) {
    u64(b.size());
    s_.put(b.data(), b.size());
  }
  void str(std::string_view s) {
    u64(s.size());
    s_.put(s.data(), s.size());
  }

 private:
  void le(uint64_t v, size_t n) {
    uint8_t b[8];
    for (size_t k = 0; k < n; ++k) b[k] = uint8_t(v >> (8 * k));
    s_.put(b, n);
  }
  Sink& s_;
};

class CompactReader {
 public:
  explicit CompactReader(std::span<const uint8_t> in) noexcept : p_(in.data()), end_(in.data() + in.size()) {}

  bool take(size_t n, const uint8_t*& out) {
    if (size_t(end_ - p_) < n) {
      p_ = end_;
      return fail("io error: failed to fill whole buffer");
    }
    out = p_;
    p_ += n;
    return true;
  }
  bool u8(uint8_t& v) { const uint8_t* d = nullptr; if (!take(1, d)) return false; v = d[0]; return true; }
  bool u16(uint16_t& v) { uint64_t x; if (!le(2, x)) return false; v = uint16_t(x); return true; }
  bool u32(uint32_t& v) { uint64_t x; if (!le(4, x)) return false; v = uint32_t(x); return true; }
  bool u64(uint64_t& v) { return le(8, v); }
  bool u128(unsigned __int128& v) {
    uint64_t lo, hi;
    if (!le(8, lo) || !le(8, hi)) return false;
    v = (static_cast<unsigned __int128>(hi) << 64) | lo;
    return true;
  }
  bool boolean(bool& v);
  // A u64 length followed by that many bytes (borrowed from the input).
  bool bytes(std::span<const uint8_t>& out);
  // The same, the bytes being UTF-8 text.
  bool str(std::string_view& out);
  size_t remaining() const noexcept { return size_t(end_ - p_); }

  bool fail(Error e) {
    if (!failed_) {
      failed_ = true;
      err_ = std::move(e);
    }
    return false;
  }
  bool fail(std::string_view msg) { return fail(Error{std::string(msg)}); }
  bool failed() const noexcept { return failed_; }
  Error take_error() noexcept { return std::move(err_); }

 private:
  bool le(size_t n, uint64_t& v) {
    const uint8_t* d = nullptr;
    if (!take(n, d)) return false;
    uint64_t x = 0;
    for (size_t k = 0; k < n; ++k) x |= uint64_t(d[k]) << (8 * k);
    v = x;
    return true;
  }
  const uint8_t* p_;
  const uint8_t* end_;
  bool failed_ = false;
  Error err_;
};

}  // namespace vesk_codec
