// Value codecs: how one field's value is written and read in each form. A codec is chosen
// per field, not per C++ type (the same unsigned __int128 is an AmountU128 in an event and
// a PlainU128 in a balance). Every codec is a stateless struct of static functions:
//
//   json_write(JsonWriter&, const V&)                 mp_write(MpWriter&, const V&)
//   json_read(JsonReader&, V&) -> bool                mp_read(MpReader&, const MpHead&, V&) -> bool
//   buf_read(BufCtx&, BufRef, V&) -> bool             (reading from a buffered value)
//   compact_write(S&, const V&)  (S = CompactWriter or CompactCounter)
//   compact_read(CompactReader&, V&) -> bool          debug(DebugWriter&, const V&)
//
// Reads return false with the error stored in the reader / context; JSON errors are
// positioned by the reader. A record type may write its own codec with this interface.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_codec/allowance.hpp"
#include "vesk_codec/amount.hpp"
#include "vesk_codec/debug.hpp"
#include "vesk_codec/engine_support.hpp"

namespace vesk_codec {

// ------------------------------------------------------------------ unsigned integers

template <unsigned Bits>
struct Uint {
  static constexpr uint64_t kMax = Bits == 64 ? UINT64_MAX : (uint64_t(1) << Bits) - 1;
  static constexpr std::string_view kName = Bits == 8 ? "u8" : Bits == 16 ? "u16" : Bits == 32 ? "u32" : "u64";

  template <class V>
  static void json_write(JsonWriter& w, const V& v) { w.u64(uint64_t(v)); }
  template <class V>
  static bool json_read(JsonReader& r, V& v) {
    int c = r.peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      JsonNumber n;
      if (!r.number(n)) return false;
      if (n.kind == JsonNumber::U64) {
        if (n.u > kMax) return r.fail_here(invalid_value(Unexpected::unsigned_(n.u), kName, Source::Json));
        v = V(n.u);
        return true;
      }
      if (n.kind == JsonNumber::I64) return r.fail_here(invalid_value(Unexpected::signed_(n.i), kName, Source::Json));
      return r.fail_here(invalid_type(Unexpected::float_(n.f), kName, Source::Json));
    }
    return detail::json_type_error(r, kName);
  }
  template <class V>
  static void mp_write(MpWriter& w, const V& v) { w.uint(uint64_t(v)); }
  template <class V>
  static bool mp_read(MpReader& r, const MpHead& h, V& v) {
    if (h.is_unsigned()) {
      if (h.u > kMax) return r.fail(invalid_value(Unexpected::unsigned_(h.u), kName, Source::Msgpack));
      v = V(h.u);
      return true;
    }
    if (h.is_signed()) {
      if (h.i < 0 || uint64_t(h.i) > kMax) return r.fail(invalid_value(Unexpected::signed_(h.i), kName, Source::Msgpack));
      v = V(h.i);
      return true;
    }
    return detail::mp_type_error(r, h, kName);
  }
  template <class V>
  static bool buf_read(BufCtx& c, BufRef b, V& v) {
    if (b.is_unsigned()) {
      uint64_t x = b.as_u64();
      if (x > kMax) return c.fail(invalid_value(Unexpected::unsigned_(x), kName, c.src));
      v = V(x);
      return true;
    }
    if (b.is_signed()) {
      int64_t x = b.as_i64();
      if (x < 0 || uint64_t(x) > kMax) return c.fail(invalid_value(Unexpected::signed_(x), kName, c.src));
      v = V(x);
      return true;
    }
    return detail::buf_type_error(c, b, kName);
  }
  template <class S, class V>
  static void compact_write(S& w, const V& v) {
    if constexpr (Bits == 8) w.u8(uint8_t(v));
    else if constexpr (Bits == 16) w.u16(uint16_t(v));
    else if constexpr (Bits == 32) w.u32(uint32_t(v));
    else w.u64(uint64_t(v));
  }
  template <class V>
  static bool compact_read(CompactReader& r, V& v) {
    if constexpr (Bits == 8) { uint8_t x; if (!r.u8(x)) return false; v = V(x); }
    else if constexpr (Bits == 16) { uint16_t x; if (!r.u16(x)) return false; v = V(x); }
    else if constexpr (Bits == 32) { uint32_t x; if (!r.u32(x)) return false; v = V(x); }
    else { uint64_t x; if (!r.u64(x)) return false; v = V(x); }
    return true;
  }
  template <class V>
  static void debug(DebugWriter& w, const V& v) { w.u64(uint64_t(v)); }
};

using U8 = Uint<8>;
using U16 = Uint<16>;
using U32 = Uint<32>;
using U64 = Uint<64>;

// ------------------------------------------------------------------ boolean

struct Bool {
  static void json_write(JsonWriter& w, bool v) { w.boolean(v); }
  static bool json_read(JsonReader& r, bool& v) {
    int c = r.peek();
    if (c == 't') { if (!r.literal("true")) return false; v = true; return true; }
    if (c == 'f') { if (!r.literal("false")) return false; v = false; return true; }
    return detail::json_type_error(r, "a boolean");
  }
  static void mp_write(MpWriter& w, bool v) { w.boolean(v); }
  static bool mp_read(MpReader& r, const MpHead& h, bool& v) {
    if (h.kind != MpHead::Bool) return detail::mp_type_error(r, h, "a boolean");
    v = h.b;
    return true;
  }
  static bool buf_read(BufCtx& c, BufRef b, bool& v) {
    if (b.kind() != BufKind::Bool) return detail::buf_type_error(c, b, "a boolean");
    v = b.boolean();
    return true;
  }
  template <class S>
  static void compact_write(S& w, bool v) { w.u8(v ? 1 : 0); }
  static bool compact_read(CompactReader& r, bool& v) { return r.boolean(v); }
  static void debug(DebugWriter& w, bool v) { w.raw(v ? "true" : "false"); }
};

// ------------------------------------------------------------------ text

struct Text {
  static void json_write(JsonWriter& w, const std::string& v) { w.string(v); }
  static bool json_read(JsonReader& r, std::string& v) {
    if (r.peek() != '"') return detail::json_type_error(r, "a string");
    std::string_view s;
    if (!r.str(s)) return false;
    v.assign(s);
    return true;
  }
  static void mp_write(MpWriter& w, const std::string& v) { w.str(v); }
  static bool mp_read(MpReader& r, const MpHead& h, std::string& v) {
    std::string_view s;
    if (!detail::mp_text(r, h, s)) return false;
    v.assign(s);
    return true;
  }
  static bool buf_read(BufCtx& c, BufRef b, std::string& v) {
    std::string_view s;
    if (!detail::buf_text(c, b, s)) return false;
    v.assign(s);
    return true;
  }
  template <class S>
  static void compact_write(S& w, const std::string& v) { w.str(v); }
  static bool compact_read(CompactReader& r, std::string& v) {
    std::string_view s;
    if (!r.str(s)) return false;
    v.assign(s);
    return true;
  }
  static void debug(DebugWriter& w, const std::string& v) { w.str(v); }
};

// ------------------------------------------------------------------ amounts

namespace detail {
template <class T, bool Signed>
struct AmountCodec {
  static size_t format(T v, char* out) {
    if constexpr (Signed) return format_i128(v, out);
    else return format_u128(v, out);
  }
  static bool parse(std::string_view s, T& v, AmountError& e) {
    if constexpr (Signed) return parse_i128(s, v, e);
    else return parse_u128(s, v, e);
  }
  static void json_write(JsonWriter& w, const T& v) {
    Sink& s = w.sink();
    uint8_t* o = s.reserve(43);
    o[0] = '"';
    size_t n = format(v, reinterpret_cast<char*>(o + 1));
    o[n + 1] = '"';
    s.commit(n + 2);
  }
  static bool json_read(JsonReader& r, T& v) {
    if (r.peek() != '"') return json_type_error(r, "a string");
    std::string_view s;
    if (!r.str(s)) return false;
    AmountError e;
    if (!parse(s, v, e)) return r.fail_here(amount_error_text(e));
    return true;
  }
  static void mp_write(MpWriter& w, const T& v) {
    char buf[41];
    size_t n = format(v, buf);
    w.str(std::string_view(buf, n));
    wipe(buf, sizeof buf);
  }
  static bool mp_read(MpReader& r, const MpHead& h, T& v) {
    std::string_view s;
    if (!mp_text(r, h, s)) return false;
    AmountError e;
    if (!parse(s, v, e)) return r.fail(amount_error_text(e));
    return true;
  }
  static bool buf_read(BufCtx& c, BufRef b, T& v) {
    std::string_view s;
    if (!buf_text(c, b, s)) return false;
    AmountError e;
    if (!parse(s, v, e)) return c.fail(custom(amount_error_text(e)));
    return true;
  }
  template <class S>
  static void compact_write(S& w, const T& v) {
    char buf[41];
    size_t n = format(v, buf);
    w.str(std::string_view(buf, n));
    wipe(buf, sizeof buf);
  }
  static bool compact_read(CompactReader& r, T& v) {
    std::string_view s;
    if (!r.str(s)) return false;
    AmountError e;
    if (!parse(s, v, e)) return r.fail(amount_error_text(e));
    return true;
  }
  static void debug(DebugWriter& w, const T& v) {
    if constexpr (Signed) w.samount(v);
    else w.amount(v);
  }
};
}  // namespace detail

// Unsigned 128-bit amount as decimal text in every form.
struct AmountU128 : detail::AmountCodec<u128, false> {};
// Signed 128-bit amount as decimal text (leading '-' when negative).
struct AmountI128 : detail::AmountCodec<i128, true> {};

// Plain unsigned 128-bit integer: MessagePack bin 8 of 16 bytes (most significant first),
// JSON number, compact 16 bytes little-endian.
struct PlainU128 {
  static void json_write(JsonWriter& w, const u128& v) { w.u128(v); }
  static bool json_read(JsonReader& r, u128& v);
  static void mp_write(MpWriter& w, const u128& v) { w.bin16(v); }
  static bool mp_read(MpReader& r, const MpHead& h, u128& v);
  static bool buf_read(BufCtx& c, BufRef b, u128& v);
  template <class S>
  static void compact_write(S& w, const u128& v) { w.u128(v); }
  static bool compact_read(CompactReader& r, u128& v) { return r.u128(v); }
  static void debug(DebugWriter& w, const u128& v) { w.amount(v); }
};

// Unsigned 128-bit amount as a plain JSON number (the wallet-signed request records of the
// assets API, bridge lock feeds): digits only on reading, no sign, fraction, exponent or
// quotes. A leading minus or a value of 2^128 or more is "number out of range"; a quote,
// null or any other first character, or a leading zero before a digit, "invalid number";
// a fraction or exponent ends the number, and the enclosing record fails at that
// character. All of these are syntax failures. Other forms as PlainU128.
struct NumU128 : PlainU128 {
  static bool json_read(JsonReader& r, u128& v);
};

// Double-precision float. JSON: the shortest text that reads back the same, ".0" when
// whole, an exponent with its sign from 1e+16 up and below 1e-5 ("1.5e-7"); NaN and the
// infinities are written null, and null reads back as NaN. MessagePack float 64, compact
// 8 bytes little-endian (IEEE 754 bits).
struct F64 {
  static void json_write(JsonWriter& w, double v);
  static bool json_read(JsonReader& r, double& v);
  static void mp_write(MpWriter& w, double v) { w.f64(v); }
  static bool mp_read(MpReader& r, const MpHead& h, double& v);
  static bool buf_read(BufCtx& c, BufRef b, double& v);
  template <class S>
  static void compact_write(S& w, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    w.u64(bits);
  }
  static bool compact_read(CompactReader& r, double& v) {
    uint64_t bits;
    if (!r.u64(bits)) return false;
    std::memcpy(&v, &bits, 8);
    return true;
  }
  static void debug(DebugWriter& w, double v) {
    std::string s;
    append_float(s, v, false);
    w.raw(s);
  }
};

// ------------------------------------------------------------------ sequences

namespace detail {

// Shared walkers over the elements of a sequence in each form. `elem(i, reader...)` reads
// element i; `min`/`max` bound the count where fixed (max = UINT32_MAX for any length).
// The elements from index `i` on, the opening bracket and elements before `i` consumed
// (`first` as the separator reader left it).
template <class ReadElem>
bool json_seq_from(JsonReader& r, std::string_view expecting, size_t fixed, size_t i, bool first, ReadElem&& elem) {
  bool more;
  for (;; ++i) {
    if (fixed != SIZE_MAX && i == fixed) {
      if (!r.seq_end()) return false;
      r.leave();
      return true;
    }
    if (!r.seq_next(first, more)) return false;
    if (!more) break;
    r.push_element(i);
    if (!elem(i)) return false;
    r.pop_path();
  }
  r.bump();
  r.leave();
  if (fixed != SIZE_MAX && i < fixed) return r.fail_here(invalid_length(i, expecting));
  return true;
}

template <class ReadElem>
bool json_seq(JsonReader& r, std::string_view expecting, size_t fixed, ReadElem&& elem) {
  if (r.peek() != '[') return json_type_error(r, expecting);
  if (!r.enter()) return false;
  return json_seq_from(r, expecting, fixed, 0, true, elem);
}

// MessagePack: an array, or a bin taken as an array of u8 (rule of the direct reader).
template <class ReadElem>
bool mp_seq(MpReader& r, const MpHead& h, std::string_view expecting, size_t fixed, ReadElem&& elem) {
  if (h.kind == MpHead::Array) {
    if (!r.enter()) return false;
    size_t n = h.len;
    size_t take = fixed != SIZE_MAX && n > fixed ? fixed : n;
    for (size_t i = 0; i < take; ++i) {
      MpHead eh;
      if (!r.next(eh) || !elem(i, eh)) return false;
    }
    if (fixed != SIZE_MAX && n < fixed) return r.fail(invalid_length(n, expecting));
    if (fixed != SIZE_MAX && n > fixed) return r.fail(mp_length_mismatch(fixed));
    r.leave();
    return true;
  }
  if (h.kind == MpHead::Bin) {
    size_t n = h.len;
    if (fixed != SIZE_MAX && n < fixed) {
      for (size_t i = 0; i < n; ++i) {
        MpHead eh;
        eh.kind = MpHead::U8;
        eh.u = h.data[i];
        if (!elem(i, eh)) return false;
      }
      return r.fail(invalid_length(n, expecting));
    }
    size_t take = fixed != SIZE_MAX ? fixed : n;  // a longer bin gives its first bytes
    for (size_t i = 0; i < take; ++i) {
      MpHead eh;
      eh.kind = MpHead::U8;
      eh.u = h.data[i];
      eh.marker = h.data[i] < 0x80 ? h.data[i] : 0xcc;
      if (!elem(i, eh)) return false;
    }
    return true;
  }
  return mp_type_error(r, h, expecting);
}

template <class ReadElem>
bool buf_seq(BufCtx& c, BufRef b, std::string_view expecting, size_t fixed, ReadElem&& elem) {
  if (b.kind() != BufKind::Seq) return buf_type_error(c, b, expecting);
  size_t n = b.count();
  size_t take = fixed != SIZE_MAX && n > fixed ? fixed : n;
  BufRef e = b.first();
  for (size_t i = 0; i < take; ++i, e = e.next())
    if (!elem(i, e)) return false;
  if (fixed != SIZE_MAX && n < fixed) return c.fail(invalid_length(n, expecting));
  if (fixed != SIZE_MAX && n > fixed) return c.fail(invalid_length(n, elements_in_sequence(fixed)));
  return true;
}

// Room reserved ahead of the elements: at most 1 MiB worth, whatever the count says.
template <class Elem>
inline size_t reserve_cap(size_t n) {
  size_t cap = (size_t(1) << 20) / (sizeof(Elem) ? sizeof(Elem) : 1);
  return n < cap ? n : cap;
}

// Sizes `v` for `n` elements the input states (never more than `input_left` could hold,
// one byte each at least). Under an allowance the whole room is charged and reserved at
// once, so the vector never grows past it; false when the allowance refuses it. With
// none, at most reserve_cap's worth is reserved and the vector grows as it fills.
template <class T>
inline bool size_for(std::vector<T>& v, size_t n, size_t input_left) {
  if (n > input_left) n = input_left;
  if (!counting_values()) {
    v.reserve(reserve_cap<T>(n));
    return true;
  }
  if (!charge_values(n, sizeof(T))) return false;
  v.reserve(n);
  return true;
}

// Room for one more element of a vector whose count is not known ahead: under an
// allowance each growth is charged whole (the old room is still held while the elements
// move), and made here rather than by the vector; false when the allowance refuses it.
template <class T>
inline bool room_for_one(std::vector<T>& v) {
  if (v.size() < v.capacity() || !counting_values()) return true;
  const size_t next = v.capacity() < 4 ? 4 : v.capacity() * 2;
  if (!charge_values(next, sizeof(T))) return false;
  v.reserve(next);
  return true;
}

inline std::string array_of_length(size_t n) { return "an array of length " + std::to_string(n); }

template <class W, class F>
void debug_list(DebugWriter& w, size_t n, F&& item) {
  w.open("", "[");
  for (size_t i = 0; i < n; ++i) {
    w.item(i == 0, false);
    item(i);
    w.item_end();
  }
  w.close("]", n != 0, false);
}

}  // namespace detail

// Fixed byte array of N bytes: JSON / MessagePack arrays of N integers (MessagePack also
// reads a bin of at least N bytes), compact N raw bytes.
template <size_t N>
struct Bytes {
  using V = std::array<uint8_t, N>;
  static const std::string& expecting() {
    static const std::string text = detail::array_of_length(N);
    return text;
  }
  static void json_write(JsonWriter& w, const V& v) {
    if (w.pretty()) {
      w.begin_array();
      for (size_t i = 0; i < N; ++i) {
        w.element(i == 0);
        w.u64(v[i]);
      }
      w.end_array(N == 0);
      return;
    }
    Sink& s = w.sink();
    uint8_t* o = s.reserve(N * 4 + 2);
    uint8_t* o0 = o;
    *o++ = '[';
    for (size_t i = 0; i < N; ++i) {
      if (i) *o++ = ',';
      uint8_t x = v[i];
      if (x >= 100) { *o++ = uint8_t('0' + x / 100); x %= 100; *o++ = uint8_t('0' + x / 10); *o++ = uint8_t('0' + x % 10); }
      else if (x >= 10) { *o++ = uint8_t('0' + x / 10); *o++ = uint8_t('0' + x % 10); }
      else *o++ = uint8_t('0' + x);
    }
    *o++ = ']';
    s.commit(size_t(o - o0));
  }
  static bool json_read(JsonReader& r, V& v) {
    if (r.peek() != '[') return detail::json_type_error(r, expecting());
    if (!r.enter()) return false;
    // Plain small integers in one sweep; anything else element by element, as before.
    bool first = true;
    size_t i = r.byte_run(v.data(), N, first);
    return detail::json_seq_from(r, expecting(), N, i, first, [&](size_t k) { return U8::json_read(r, v[k]); });
  }
  static void mp_write(MpWriter& w, const V& v) { w.byte_array(v); }
  static bool mp_read(MpReader& r, const MpHead& h, V& v) {
    if (h.kind == MpHead::Bin && h.len >= N) {
      std::memcpy(v.data(), h.data, N);
      return true;
    }
    if (h.kind == MpHead::Array) {
      // Plain byte values in one sweep; anything else element by element, as mp_seq reads.
      if (!r.enter()) return false;
      const size_t n = h.len;
      const size_t take = n > N ? N : n;
      for (size_t i = r.byte_run(v.data(), take); i < take; ++i) {
        MpHead eh;
        if (!r.next(eh) || !U8::mp_read(r, eh, v[i])) return false;
      }
      if (n < N) return r.fail(invalid_length(n, expecting()));
      if (n > N) return r.fail(detail::mp_length_mismatch(N));
      r.leave();
      return true;
    }
    return detail::mp_seq(r, h, expecting(), N, [&](size_t i, const MpHead& eh) { return U8::mp_read(r, eh, v[i]); });
  }
  static bool buf_read(BufCtx& c, BufRef b, V& v) {
    return detail::buf_seq(c, b, expecting(), N, [&](size_t i, BufRef e) { return U8::buf_read(c, e, v[i]); });
  }
  template <class S>
  static void compact_write(S& w, const V& v) { w.put(v.data(), N); }
  static bool compact_read(CompactReader& r, V& v) {
    const uint8_t* d = nullptr;
    if (!r.take(N, d)) return false;
    std::memcpy(v.data(), d, N);
    return true;
  }
  static void debug(DebugWriter& w, const V& v) {
    detail::debug_list<DebugWriter>(w, N, [&](size_t i) { w.u64(v[i]); });
  }
};

// Byte vector: arrays of integers (MessagePack also reads bin), compact u64 length + bytes.
struct ByteVec {
  using V = std::vector<uint8_t>;
  static void json_write(JsonWriter& w, const V& v) { w.byte_numbers(v.data(), v.size()); }
  static bool json_read(JsonReader& r, V& v) {
    v.clear();
    if (r.peek() != '[') return detail::json_type_error(r, "a sequence");
    if (!r.enter()) return false;
    // Runs of plain small integers (the usual proof or signature) go in blocks; any other
    // element is read alone, with its own path and message, and the runs resume after it.
    bool first = true, more;
    uint8_t block[512];
    for (size_t i = 0;;) {
      size_t n = r.byte_run(block, sizeof block, first);
      if (!charge_values(n, 1)) return r.fail_here(kAllowanceError);
      v.insert(v.end(), block, block + n);
      i += n;
      if (n == sizeof block) continue;
      if (!r.seq_next(first, more)) return false;
      if (!more) break;
      r.push_element(i);
      uint8_t b = 0;
      if (!U8::json_read(r, b)) return false;
      if (!charge_values(1, 1)) return r.fail_here(kAllowanceError);
      v.push_back(b);
      r.pop_path();
      ++i;
    }
    r.bump();
    r.leave();
    return true;
  }
  static void mp_write(MpWriter& w, const V& v) { w.byte_array(v); }
  static bool mp_read(MpReader& r, const MpHead& h, V& v) {
    v.clear();
    if (h.kind == MpHead::Bin) {
      if (!charge_values(h.len, 1)) return r.fail(kAllowanceError);
      v.assign(h.data, h.data + h.len);
      return true;
    }
    if (h.kind == MpHead::Array) {
      // Runs of plain byte values go in blocks of at most 4 KiB (never more room than the
      // input could fill); any other element is read alone and the runs resume after it.
      if (!r.enter()) return false;
      const size_t n = h.len;
      if (!detail::size_for(v, n, r.remaining())) return r.fail(kAllowanceError);
      for (size_t i = 0; i < n;) {
        const size_t chunk = n - i < 4096 ? n - i : 4096;
        const size_t at = v.size();
        v.resize(at + chunk);
        const size_t got = r.byte_run(v.data() + at, chunk);
        v.resize(at + got);
        i += got;
        if (got == chunk) continue;
        MpHead eh;
        uint8_t b = 0;
        if (!r.next(eh) || !U8::mp_read(r, eh, b)) return false;
        v.push_back(b);
        ++i;
      }
      r.leave();
      return true;
    }
    return detail::mp_seq(r, h, "a sequence", SIZE_MAX, [&](size_t, const MpHead& eh) {
      uint8_t b = 0;
      if (!U8::mp_read(r, eh, b)) return false;
      v.push_back(b);
      return true;
    });
  }
  static bool buf_read(BufCtx& c, BufRef b, V& v) {
    v.clear();
    if (b.kind() == BufKind::Seq && !detail::size_for(v, b.count(), SIZE_MAX)) return c.fail(Error{kAllowanceError});
    return detail::buf_seq(c, b, "a sequence", SIZE_MAX, [&](size_t, BufRef e) {
      uint8_t x = 0;
      if (!U8::buf_read(c, e, x)) return false;
      v.push_back(x);
      return true;
    });
  }
  template <class S>
  static void compact_write(S& w, const V& v) { w.bytes(v); }
  static bool compact_read(CompactReader& r, V& v) {
    std::span<const uint8_t> b;
    if (!r.bytes(b)) return false;
    if (!charge_values(b.size(), 1)) return r.fail(kAllowanceError);
    v.assign(b.begin(), b.end());
    return true;
  }
  static void debug(DebugWriter& w, const V& v) {
    detail::debug_list<DebugWriter>(w, v.size(), [&](size_t i) { w.u64(v[i]); });
  }
};

// Optional value: null / nil when absent, the value itself otherwise; compact 0/1 tag.
template <class C>
struct Optional {
  template <class T>
  static void json_write(JsonWriter& w, const std::optional<T>& v) {
    if (v) C::json_write(w, *v);
    else w.null();
  }
  template <class T>
  static bool json_read(JsonReader& r, std::optional<T>& v) {
    if (r.peek() == 'n') {
      if (!r.literal("null")) return false;
      v.reset();
      return true;
    }
    if (!v) v.emplace();
    return C::json_read(r, *v);
  }
  template <class T>
  static void mp_write(MpWriter& w, const std::optional<T>& v) {
    if (v) C::mp_write(w, *v);
    else w.nil();
  }
  template <class T>
  static bool mp_read(MpReader& r, const MpHead& h, std::optional<T>& v) {
    if (h.kind == MpHead::Nil) {
      v.reset();
      return true;
    }
    if (!v) v.emplace();
    return C::mp_read(r, h, *v);
  }
  template <class T>
  static bool buf_read(BufCtx& c, BufRef b, std::optional<T>& v) {
    BufKind k = b.kind();
    if (k == BufKind::None || k == BufKind::Unit) {
      v.reset();
      return true;
    }
    if (!v) v.emplace();
    return C::buf_read(c, k == BufKind::Some ? b.first() : b, *v);
  }
  template <class S, class T>
  static void compact_write(S& w, const std::optional<T>& v) {
    w.u8(v ? 1 : 0);
    if (v) C::compact_write(w, *v);
  }
  template <class T>
  static bool compact_read(CompactReader& r, std::optional<T>& v) {
    uint8_t tag;
    if (!r.u8(tag)) return false;
    if (tag == 0) {
      v.reset();
      return true;
    }
    if (tag != 1) return r.fail("invalid tag for Option: expected 0 or 1, found " + std::to_string(tag));
    if (!v) v.emplace();
    return C::compact_read(r, *v);
  }
  template <class T>
  static void debug(DebugWriter& w, const std::optional<T>& v) {
    if (!v) {
      w.raw("None");
      return;
    }
    w.open("Some", "(");
    w.item(true, false);
    C::debug(w, *v);
    w.item_end();
    w.close(")", true, false);
  }
};

// Sequence of any length (std::vector).
template <class C>
struct List {
  template <class T>
  static void json_write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (size_t i = 0; i < v.size(); ++i) {
      w.element(i == 0);
      C::json_write(w, v[i]);
    }
    w.end_array(v.empty());
  }
  template <class T>
  static bool json_read(JsonReader& r, std::vector<T>& v) {
    v.clear();
    return detail::json_seq(r, "a sequence", SIZE_MAX, [&](size_t) {
      if (!detail::room_for_one(v)) return r.fail_here(kAllowanceError);
      v.emplace_back();
      return C::json_read(r, v.back());
    });
  }
  template <class T>
  static void mp_write(MpWriter& w, const std::vector<T>& v) {
    w.array(uint32_t(v.size()));
    for (const T& x : v) C::mp_write(w, x);
  }
  template <class T>
  static bool mp_read(MpReader& r, const MpHead& h, std::vector<T>& v) {
    v.clear();
    // A bin's bytes are already behind the reader; an array's elements are ahead of it.
    if ((h.kind == MpHead::Array || h.kind == MpHead::Bin) &&
        !detail::size_for(v, h.len, h.kind == MpHead::Bin ? h.len : r.remaining()))
      return r.fail(kAllowanceError);
    return detail::mp_seq(r, h, "a sequence", SIZE_MAX, [&](size_t, const MpHead& eh) {
      v.emplace_back();
      return C::mp_read(r, eh, v.back());
    });
  }
  template <class T>
  static bool buf_read(BufCtx& c, BufRef b, std::vector<T>& v) {
    v.clear();
    if (b.kind() == BufKind::Seq && !detail::size_for(v, b.count(), SIZE_MAX)) return c.fail(Error{kAllowanceError});
    return detail::buf_seq(c, b, "a sequence", SIZE_MAX, [&](size_t, BufRef e) {
      v.emplace_back();
      return C::buf_read(c, e, v.back());
    });
  }
  template <class S, class T>
  static void compact_write(S& w, const std::vector<T>& v) {
    w.len(v.size());
    for (const T& x : v) C::compact_write(w, x);
  }
  template <class T>
  static bool compact_read(CompactReader& r, std::vector<T>& v) {
    uint64_t n;
    if (!r.u64(n)) return false;
    v.clear();
    if (!detail::size_for(v, size_t(n < r.remaining() ? n : r.remaining()), SIZE_MAX)) return r.fail(kAllowanceError);
    for (uint64_t i = 0; i < n; ++i) {
      v.emplace_back();
      if (!C::compact_read(r, v.back())) return false;
    }
    return true;
  }
  template <class T>
  static void debug(DebugWriter& w, const std::vector<T>& v) {
    detail::debug_list<DebugWriter>(w, v.size(), [&](size_t i) { C::debug(w, v[i]); });
  }
};

// Fixed-length array of values (e.g. four u64 limbs): like a fixed byte array.
template <class C, size_t N>
struct Array {
  template <class T>
  static void json_write(JsonWriter& w, const std::array<T, N>& v) {
    w.begin_array();
    for (size_t i = 0; i < N; ++i) {
      w.element(i == 0);
      C::json_write(w, v[i]);
    }
    w.end_array(N == 0);
  }
  template <class T>
  static bool json_read(JsonReader& r, std::array<T, N>& v) {
    return detail::json_seq(r, Bytes<N>::expecting(), N, [&](size_t i) { return C::json_read(r, v[i]); });
  }
  template <class T>
  static void mp_write(MpWriter& w, const std::array<T, N>& v) {
    w.array(uint32_t(N));
    for (const T& x : v) C::mp_write(w, x);
  }
  template <class T>
  static bool mp_read(MpReader& r, const MpHead& h, std::array<T, N>& v) {
    return detail::mp_seq(r, h, Bytes<N>::expecting(), N,
                          [&](size_t i, const MpHead& eh) { return C::mp_read(r, eh, v[i]); });
  }
  template <class T>
  static bool buf_read(BufCtx& c, BufRef b, std::array<T, N>& v) {
    return detail::buf_seq(c, b, Bytes<N>::expecting(), N, [&](size_t i, BufRef e) { return C::buf_read(c, e, v[i]); });
  }
  template <class S, class T>
  static void compact_write(S& w, const std::array<T, N>& v) {
    for (const T& x : v) C::compact_write(w, x);
  }
  template <class T>
  static bool compact_read(CompactReader& r, std::array<T, N>& v) {
    for (T& x : v)
      if (!C::compact_read(r, x)) return false;
    return true;
  }
  template <class T>
  static void debug(DebugWriter& w, const std::array<T, N>& v) {
    detail::debug_list<DebugWriter>(w, N, [&](size_t i) { C::debug(w, v[i]); });
  }
};

// Ordered set: written as an array in ascending order; a repeated member is kept once.
template <class C>
struct Set {
  template <class T>
  static void json_write(JsonWriter& w, const std::set<T>& v) {
    w.begin_array();
    bool first = true;
    for (const T& x : v) {
      w.element(first);
      first = false;
      C::json_write(w, x);
    }
    w.end_array(v.empty());
  }
  template <class T>
  static bool json_read(JsonReader& r, std::set<T>& v) {
    v.clear();
    return detail::json_seq(r, "a sequence", SIZE_MAX, [&](size_t) {
      T x{};
      if (!C::json_read(r, x)) return false;
      v.insert(std::move(x));
      return true;
    });
  }
  template <class T>
  static void mp_write(MpWriter& w, const std::set<T>& v) {
    w.array(uint32_t(v.size()));
    for (const T& x : v) C::mp_write(w, x);
  }
  template <class T>
  static bool mp_read(MpReader& r, const MpHead& h, std::set<T>& v) {
    v.clear();
    return detail::mp_seq(r, h, "a sequence", SIZE_MAX, [&](size_t, const MpHead& eh) {
      T x{};
      if (!C::mp_read(r, eh, x)) return false;
      v.insert(std::move(x));
      return true;
    });
  }
  template <class T>
  static bool buf_read(BufCtx& c, BufRef b, std::set<T>& v) {
    v.clear();
    return detail::buf_seq(c, b, "a sequence", SIZE_MAX, [&](size_t, BufRef e) {
      T x{};
      if (!C::buf_read(c, e, x)) return false;
      v.insert(std::move(x));
      return true;
    });
  }
  template <class S, class T>
  static void compact_write(S& w, const std::set<T>& v) {
    w.len(v.size());
    for (const T& x : v) C::compact_write(w, x);
  }
  template <class T>
  static bool compact_read(CompactReader& r, std::set<T>& v) {
    uint64_t n;
    if (!r.u64(n)) return false;
    v.clear();
    for (uint64_t i = 0; i < n; ++i) {
      T x{};
      if (!C::compact_read(r, x)) return false;
      v.insert(std::move(x));
    }
    return true;
  }
  template <class T>
  static void debug(DebugWriter& w, const std::set<T>& v) {
    w.open("", "{");
    bool first = true;
    for (const T& x : v) {
      w.item(first, false);
      first = false;
      C::debug(w, x);
      w.item_end();
    }
    w.close("}", !v.empty(), false);
  }
};

// Pair (2-tuple): array of two.
template <class C1, class C2>
struct Pair {
  template <class A, class B>
  static void json_write(JsonWriter& w, const std::pair<A, B>& v) {
    w.begin_array();
    w.element(true);
    C1::json_write(w, v.first);
    w.element(false);
    C2::json_write(w, v.second);
    w.end_array(false);
  }
  template <class A, class B>
  static bool json_read(JsonReader& r, std::pair<A, B>& v) {
    return detail::json_seq(r, "a tuple of size 2", 2, [&](size_t i) {
      return i == 0 ? C1::json_read(r, v.first) : C2::json_read(r, v.second);
    });
  }
  template <class A, class B>
  static void mp_write(MpWriter& w, const std::pair<A, B>& v) {
    w.array(2);
    C1::mp_write(w, v.first);
    C2::mp_write(w, v.second);
  }
  template <class A, class B>
  static bool mp_read(MpReader& r, const MpHead& h, std::pair<A, B>& v) {
    return detail::mp_seq(r, h, "a tuple of size 2", 2, [&](size_t i, const MpHead& eh) {
      return i == 0 ? C1::mp_read(r, eh, v.first) : C2::mp_read(r, eh, v.second);
    });
  }
  template <class A, class B>
  static bool buf_read(BufCtx& c, BufRef b, std::pair<A, B>& v) {
    return detail::buf_seq(c, b, "a tuple of size 2", 2, [&](size_t i, BufRef e) {
      return i == 0 ? C1::buf_read(c, e, v.first) : C2::buf_read(c, e, v.second);
    });
  }
  template <class S, class A, class B>
  static void compact_write(S& w, const std::pair<A, B>& v) {
    C1::compact_write(w, v.first);
    C2::compact_write(w, v.second);
  }
  template <class A, class B>
  static bool compact_read(CompactReader& r, std::pair<A, B>& v) {
    return C1::compact_read(r, v.first) && C2::compact_read(r, v.second);
  }
  template <class A, class B>
  static void debug(DebugWriter& w, const std::pair<A, B>& v) {
    w.open("", "(");
    w.item(true, false);
    C1::debug(w, v.first);
    w.item_end();
    w.item(false, false);
    C2::debug(w, v.second);
    w.item_end();
    w.close(")", true, false);
  }
};

// Ordered map: written in ascending key order; on reading a repeated key keeps the later
// value. JSON form is an object and needs text keys (KC = Text).
template <class KC, class VC>
struct MapOf {
  template <class K, class V>
  static void json_write(JsonWriter& w, const std::map<K, V>& m) {
    static_assert(std::is_same_v<KC, Text>, "a JSON object needs text keys");
    w.begin_object();
    bool first = true;
    for (const auto& [k, v] : m) {
      w.key(k, first);
      first = false;
      VC::json_write(w, v);
    }
    w.end_object(m.empty());
  }
  template <class K, class V>
  static bool json_read(JsonReader& r, std::map<K, V>& m) {
    static_assert(std::is_same_v<KC, Text>, "a JSON object needs text keys");
    m.clear();
    if (r.peek() != '{') return detail::json_type_error(r, "a map");
    if (!r.enter()) return false;
    bool first = true, more;
    for (;;) {
      if (!r.map_next(first, more)) return false;
      if (!more) break;
      std::string_view k;
      if (!r.key(k)) return false;
      K key(k);
      if (!r.colon()) return false;
      r.push_member(k);
      V val{};
      if (!VC::json_read(r, val)) return false;
      r.pop_path();
      m.insert_or_assign(std::move(key), std::move(val));
    }
    r.bump();
    r.leave();
    return true;
  }
  template <class K, class V>
  static void mp_write(MpWriter& w, const std::map<K, V>& m) {
    w.map(uint32_t(m.size()));
    for (const auto& [k, v] : m) {
      KC::mp_write(w, k);
      VC::mp_write(w, v);
    }
  }
  template <class K, class V>
  static bool mp_read(MpReader& r, const MpHead& h, std::map<K, V>& m) {
    m.clear();
    if (h.kind != MpHead::Map) return detail::mp_type_error(r, h, "a map");
    if (!r.enter()) return false;
    for (uint32_t i = 0; i < h.len; ++i) {
      K k{};
      V v{};
      MpHead kh, vh;
      if (!r.next(kh) || !KC::mp_read(r, kh, k) || !r.next(vh) || !VC::mp_read(r, vh, v)) return false;
      m.insert_or_assign(std::move(k), std::move(v));
    }
    r.leave();
    return true;
  }
  template <class K, class V>
  static bool buf_read(BufCtx& c, BufRef b, std::map<K, V>& m) {
    m.clear();
    if (b.kind() != BufKind::Map) return detail::buf_type_error(c, b, "a map");
    BufRef e = b.first();
    for (uint32_t i = 0, n = b.count(); i < n; ++i) {
      K k{};
      V v{};
      BufRef val = e.next();
      if (!KC::buf_read(c, e, k) || !VC::buf_read(c, val, v)) return false;
      m.insert_or_assign(std::move(k), std::move(v));
      e = val.next();
    }
    return true;
  }
  template <class S, class K, class V>
  static void compact_write(S& w, const std::map<K, V>& m) {
    w.len(m.size());
    for (const auto& [k, v] : m) {
      KC::compact_write(w, k);
      VC::compact_write(w, v);
    }
  }
  template <class K, class V>
  static bool compact_read(CompactReader& r, std::map<K, V>& m) {
    uint64_t n;
    if (!r.u64(n)) return false;
    m.clear();
    for (uint64_t i = 0; i < n; ++i) {
      K k{};
      V v{};
      if (!KC::compact_read(r, k) || !VC::compact_read(r, v)) return false;
      m.insert_or_assign(std::move(k), std::move(v));
    }
    return true;
  }
  template <class K, class V>
  static void debug(DebugWriter& w, const std::map<K, V>& m) {
    w.open("", "{");
    bool first = true;
    for (const auto& [k, v] : m) {
      w.item(first, false);
      first = false;
      KC::debug(w, k);
      w.raw(": ");
      VC::debug(w, v);
      w.item_end();
    }
    w.close("}", !m.empty(), false);
  }
};

// Codecs whose JSON read, wherever it succeeds, has checked the value's text as strictly
// as buffering it would (syntax, nesting, UTF-8; nothing passed over unread) and holds the
// value that reading the buffered form of that text would give. An internally tagged
// record whose fields all use such codecs is read straight from the text when its tag
// comes first (see EnumEngine::json_read); any other codec keeps it on the buffered path.
template <class C>
inline constexpr bool kReadsAsBuffered = false;
template <unsigned Bits>
inline constexpr bool kReadsAsBuffered<Uint<Bits>> = true;
template <>
inline constexpr bool kReadsAsBuffered<Bool> = true;
template <>
inline constexpr bool kReadsAsBuffered<Text> = true;
template <>
inline constexpr bool kReadsAsBuffered<AmountU128> = true;
template <>
inline constexpr bool kReadsAsBuffered<AmountI128> = true;
template <size_t N>
inline constexpr bool kReadsAsBuffered<Bytes<N>> = true;
template <>
inline constexpr bool kReadsAsBuffered<ByteVec> = true;
template <class C>
inline constexpr bool kReadsAsBuffered<Optional<C>> = kReadsAsBuffered<C>;
template <class C>
inline constexpr bool kReadsAsBuffered<List<C>> = kReadsAsBuffered<C>;
template <class C, size_t N>
inline constexpr bool kReadsAsBuffered<Array<C, N>> = kReadsAsBuffered<C>;

// The same promise for MessagePack, kept by a reader of its own per codec: `read` succeeds
// only where reading the buffered form of the same value succeeds, and then with the same
// value; whatever it does not take it refuses (false, an error recorded or not), and the
// caller rewinds and buffers. The direct readers take a bin for a byte array or a list of
// bytes, which the buffered reader refuses, so those refuse it here. See
// EnumEngine::mp_read.
namespace detail {
template <class C>
struct MpStraight {
  static constexpr bool kOk = false;
};
template <class C>
struct MpStraightAsIs {
  static constexpr bool kOk = true;
  template <class V>
  static bool read(MpReader& r, const MpHead& h, V& v) {
    return C::mp_read(r, h, v);
  }
};
template <unsigned Bits>
struct MpStraight<Uint<Bits>> : MpStraightAsIs<Uint<Bits>> {};
template <>
struct MpStraight<Bool> : MpStraightAsIs<Bool> {};
template <>
struct MpStraight<Text> : MpStraightAsIs<Text> {};
template <>
struct MpStraight<AmountU128> : MpStraightAsIs<AmountU128> {};
template <>
struct MpStraight<AmountI128> : MpStraightAsIs<AmountI128> {};
template <size_t N>
struct MpStraight<Bytes<N>> {
  static constexpr bool kOk = true;
  static bool read(MpReader& r, const MpHead& h, typename Bytes<N>::V& v) {
    return h.kind == MpHead::Array && Bytes<N>::mp_read(r, h, v);
  }
};
template <>
struct MpStraight<ByteVec> {
  static constexpr bool kOk = true;
  static bool read(MpReader& r, const MpHead& h, ByteVec::V& v) { return h.kind == MpHead::Array && ByteVec::mp_read(r, h, v); }
};
template <class C>
struct MpStraight<Optional<C>> {
  static constexpr bool kOk = MpStraight<C>::kOk;
  template <class T>
  static bool read(MpReader& r, const MpHead& h, std::optional<T>& v) {
    if (h.kind == MpHead::Nil) {
      v.reset();
      return true;
    }
    if (!v) v.emplace();
    return MpStraight<C>::read(r, h, *v);
  }
};
template <class C>
struct MpStraight<List<C>> {
  static constexpr bool kOk = MpStraight<C>::kOk;
  template <class T>
  static bool read(MpReader& r, const MpHead& h, std::vector<T>& v) {
    v.clear();
    if (h.kind != MpHead::Array || !r.enter()) return false;
    if (!size_for(v, h.len, r.remaining())) return r.fail(kAllowanceError);
    for (uint32_t i = 0; i < h.len; ++i) {
      MpHead eh;
      if (!r.next(eh)) return false;
      v.emplace_back();
      if (!MpStraight<C>::read(r, eh, v.back())) return false;
    }
    r.leave();
    return true;
  }
};
template <class C, size_t N>
struct MpStraight<Array<C, N>> {
  static constexpr bool kOk = MpStraight<C>::kOk;
  template <class T>
  static bool read(MpReader& r, const MpHead& h, std::array<T, N>& v) {
    if (h.kind != MpHead::Array || h.len != N || !r.enter()) return false;
    for (size_t i = 0; i < N; ++i) {
      MpHead eh;
      if (!r.next(eh) || !MpStraight<C>::read(r, eh, v[i])) return false;
    }
    r.leave();
    return true;
  }
};
}  // namespace detail

}  // namespace vesk_codec
