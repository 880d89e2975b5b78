#include "vesk_codec/msgpack.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#include <tmmintrin.h>
#define VESK_CODEC_WIDEN_SHUFFLE 1
#endif

#include "msgpack_skip_windows.hpp"
#include "vesk_core/bytes.hpp"

namespace vesk_codec {

namespace {

inline void be16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline uint16_t rd16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// A byte array's elements: a byte below 0x80 stands alone, any other follows 0xcc. Both
// bytes are stored every time and the position moves by one or two, so random bytes cost
// no mispredicted branch; `o` has room for two bytes per element.
inline uint8_t* widen_bytes(uint8_t* o, const uint8_t* v, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = v[i];
    const bool high = x >= 0x80;
    o[0] = high ? uint8_t(0xcc) : x;
    o[1] = x;
    o += 1 + size_t(high);
  }
  return o;
}

#ifdef VESK_CODEC_WIDEN_SHUFFLE
// Eight elements at a time with one byte shuffle (SSSE3 and POPCNT, checked at run time):
// widen[m] lays out lanes 0-7 (the bytes) with lane 8 (0xcc) before each byte whose bit is
// set in m, the mask of bytes from 0x80 up.
struct WidenTable {
  alignas(16) uint8_t lanes[256][16];
};
constexpr WidenTable make_widen_table() {
  WidenTable t{};
  for (int m = 0; m < 256; ++m) {
    int w = 0;
    for (int i = 0; i < 8; ++i) {
      if (m >> i & 1) t.lanes[m][w++] = 8;
      t.lanes[m][w++] = uint8_t(i);
    }
    for (; w < 16; ++w) t.lanes[m][w] = 0x80;
  }
  return t;
}
constexpr WidenTable kWiden = make_widen_table();

bool have_widen_shuffle() {
  static const bool yes = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
  return yes;
}

// The whole groups of eight; each store reaches at most 16 bytes past its group's start,
// within the two bytes per element of the groups written so far. Returns the new end.
__attribute__((target("ssse3,popcnt"))) uint8_t* widen_groups(uint8_t* o, const uint8_t* v, size_t groups) noexcept {
  const __m128i marker = _mm_set_epi8(0, 0, 0, 0, 0, 0, 0, char(0xcc), 0, 0, 0, 0, 0, 0, 0, 0);
  for (size_t g = 0; g < groups; ++g) {
    const __m128i src = _mm_or_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + 8 * g)), marker);
    const uint32_t m = uint32_t(_mm_movemask_epi8(src)) & 0xff;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                     _mm_shuffle_epi8(src, _mm_load_si128(reinterpret_cast<const __m128i*>(kWiden.lanes[m]))));
    o += 8 + __builtin_popcount(m);
  }
  return o;
}
#endif

}  // namespace

namespace {

// Whether this processor has what a window loop needs.
#if defined(__x86_64__)
bool cpu_has(detail::SkipWindows w) noexcept;
#endif
#if defined(__SSE2__)
bool cpu_has(detail::RunWindows w) noexcept;
#endif

// The loop in use among `widest_first`: at first the widest this processor has (the
// last one always is).
template <class W, size_t N>
std::atomic<W>& loop_choice(const W (&widest_first)[N]) noexcept {
  static std::atomic<W> w{[&] {
    for (const W x : widest_first)
      if (cpu_has(x)) return x;
    return widest_first[N - 1];
  }()};
  return w;
}

}  // namespace

void MpWriter::uint(uint64_t v) {
  uint8_t* o = s_.reserve(9);
  if (v < 0x80) {
    o[0] = uint8_t(v);
    s_.commit(1);
  } else if (v <= 0xff) {
    o[0] = 0xcc;
    o[1] = uint8_t(v);
    s_.commit(2);
  } else if (v <= 0xffff) {
    o[0] = 0xcd;
    be16(o + 1, uint16_t(v));
    s_.commit(3);
  } else if (v <= 0xffffffffu) {
    o[0] = 0xce;
    vesk_core::store_be32(o + 1, uint32_t(v));
    s_.commit(5);
  } else {
    o[0] = 0xcf;
    vesk_core::store_be64(o + 1, v);
    s_.commit(9);
  }
}

void MpWriter::sint(int64_t v) {
  if (v >= 0) return uint(uint64_t(v));
  uint8_t* o = s_.reserve(9);
  if (v >= -32) {
    o[0] = uint8_t(int8_t(v));
    s_.commit(1);
  } else if (v >= INT8_MIN) {
    o[0] = 0xd0;
    o[1] = uint8_t(int8_t(v));
    s_.commit(2);
  } else if (v >= INT16_MIN) {
    o[0] = 0xd1;
    be16(o + 1, uint16_t(int16_t(v)));
    s_.commit(3);
  } else if (v >= INT32_MIN) {
    o[0] = 0xd2;
    vesk_core::store_be32(o + 1, uint32_t(int32_t(v)));
    s_.commit(5);
  } else {
    o[0] = 0xd3;
    vesk_core::store_be64(o + 1, uint64_t(v));
    s_.commit(9);
  }
}

void MpWriter::f64(double v) {
  uint8_t* o = s_.reserve(9);
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  o[0] = 0xcb;
  vesk_core::store_be64(o + 1, bits);
  s_.commit(9);
}

void MpWriter::str(std::string_view s) {
  size_t n = s.size();
  uint8_t* o = s_.reserve(5);
  if (n < 32) {
    o[0] = uint8_t(0xa0 | n);
    s_.commit(1);
  } else if (n <= 0xff) {
    o[0] = 0xd9;
    o[1] = uint8_t(n);
    s_.commit(2);
  } else if (n <= 0xffff) {
    o[0] = 0xda;
    be16(o + 1, uint16_t(n));
    s_.commit(3);
  } else {
    o[0] = 0xdb;
    vesk_core::store_be32(o + 1, uint32_t(n));
    s_.commit(5);
  }
  s_.put(s.data(), n);
}

void MpWriter::bin(std::span<const uint8_t> b) {
  size_t n = b.size();
  uint8_t* o = s_.reserve(5);
  if (n <= 0xff) {
    o[0] = 0xc4;
    o[1] = uint8_t(n);
    s_.commit(2);
  } else if (n <= 0xffff) {
    o[0] = 0xc5;
    be16(o + 1, uint16_t(n));
    s_.commit(3);
  } else {
    o[0] = 0xc6;
    vesk_core::store_be32(o + 1, uint32_t(n));
    s_.commit(5);
  }
  s_.put(b.data(), n);
}

void MpWriter::bin16(unsigned __int128 v) {
  uint8_t* o = s_.reserve(18);
  o[0] = 0xc4;
  o[1] = 0x10;
  vesk_core::store_be64(o + 2, uint64_t(v >> 64));
  vesk_core::store_be64(o + 10, uint64_t(v));
  s_.commit(18);
}

void MpWriter::array(uint32_t n) {
  uint8_t* o = s_.reserve(5);
  if (n < 16) {
    o[0] = uint8_t(0x90 | n);
    s_.commit(1);
  } else if (n <= 0xffff) {
    o[0] = 0xdc;
    be16(o + 1, uint16_t(n));
    s_.commit(3);
  } else {
    o[0] = 0xdd;
    vesk_core::store_be32(o + 1, n);
    s_.commit(5);
  }
}

void MpWriter::map(uint32_t n) {
  uint8_t* o = s_.reserve(5);
  if (n < 16) {
    o[0] = uint8_t(0x80 | n);
    s_.commit(1);
  } else if (n <= 0xffff) {
    o[0] = 0xde;
    be16(o + 1, uint16_t(n));
    s_.commit(3);
  } else {
    o[0] = 0xdf;
    vesk_core::store_be32(o + 1, n);
    s_.commit(5);
  }
}

void MpWriter::byte_array(std::span<const uint8_t> b) {
  array(uint32_t(b.size()));
  uint8_t* const o0 = s_.reserve(b.size() * 2);
  uint8_t* o = o0;
  size_t done = 0;
#ifdef VESK_CODEC_WIDEN_SHUFFLE
  if (b.size() >= 8 && have_widen_shuffle()) {
    done = b.size() / 8 * 8;
    o = widen_groups(o, b.data(), b.size() / 8);
  }
#endif
  o = widen_bytes(o, b.data() + done, b.size() - done);
  s_.commit(size_t(o - o0));
}

std::string mp_marker_name(uint8_t m) {
  auto with = [](const char* name, int v) { return std::string(name) + "(" + std::to_string(v) + ")"; };
  if (m <= 0x7f) return with("FixPos", m);
  if (m <= 0x8f) return with("FixMap", m & 0x0f);
  if (m <= 0x9f) return with("FixArray", m & 0x0f);
  if (m <= 0xbf) return with("FixStr", m & 0x1f);
  if (m >= 0xe0) return with("FixNeg", int(int8_t(m)));
  static const char* const names[] = {
      "Null", "Reserved", "False", "True", "Bin8", "Bin16", "Bin32", "Ext8", "Ext16", "Ext32",
      "F32", "F64", "U8", "U16", "U32", "U64", "I8", "I16", "I32", "I64", "FixExt1", "FixExt2",
      "FixExt4", "FixExt8", "FixExt16", "Str8", "Str16", "Str32", "Array16", "Array32", "Map16",
      "Map32"};
  return names[m - 0xc0];
}

bool MpReader::data(size_t n, const uint8_t*& out) {
  if (size_t(end_ - p_) < n) {
    p_ = end_;
    return fail("IO error while reading data: failed to fill whole buffer");
  }
  out = p_;
  p_ += n;
  return true;
}

bool MpReader::next_wide(MpHead& h) {
  if (p_ >= end_) return fail("IO error while reading marker: failed to fill whole buffer");
  const uint8_t m = *p_++;
  h.marker = m;
  const uint8_t* d = nullptr;
  if (m <= 0x7f) { h.kind = MpHead::U8; h.u = m; h.i = m; return true; }
  if (m >= 0xe0) { h.kind = MpHead::I8; h.i = int8_t(m); return true; }
  if (m <= 0x8f) { h.kind = MpHead::Map; h.len = m & 0x0f; return true; }
  if (m <= 0x9f) { h.kind = MpHead::Array; h.len = m & 0x0f; return true; }
  if (m <= 0xbf) {
    h.kind = MpHead::Str;
    h.len = m & 0x1f;
    return data(h.len, h.data);
  }
  switch (m) {
    case 0xc0: h.kind = MpHead::Nil; return true;
    case 0xc1: h.kind = MpHead::Reserved; return true;
    case 0xc2: h.kind = MpHead::Bool; h.b = false; return true;
    case 0xc3: h.kind = MpHead::Bool; h.b = true; return true;
    case 0xc4: case 0xd9:
      if (!data(1, d)) return false;
      h.kind = m == 0xc4 ? MpHead::Bin : MpHead::Str;
      h.len = d[0];
      return data(h.len, h.data);
    case 0xc5: case 0xda:
      if (!data(2, d)) return false;
      h.kind = m == 0xc5 ? MpHead::Bin : MpHead::Str;
      h.len = rd16(d);
      return data(h.len, h.data);
    case 0xc6: case 0xdb:
      if (!data(4, d)) return false;
      h.kind = m == 0xc6 ? MpHead::Bin : MpHead::Str;
      h.len = vesk_core::load_be32(d);
      return data(h.len, h.data);
    case 0xc7: case 0xc8: case 0xc9: {
      size_t ln = m == 0xc7 ? 1 : m == 0xc8 ? 2 : 4;
      if (!data(ln, d)) return false;
      h.len = ln == 1 ? d[0] : ln == 2 ? rd16(d) : vesk_core::load_be32(d);
      if (!data(1, d)) return false;
      h.kind = MpHead::Ext;
      h.ext_type = int8_t(d[0]);
      return data(h.len, h.data);
    }
    case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:
      if (!data(1, d)) return false;
      h.kind = MpHead::Ext;
      h.ext_type = int8_t(d[0]);
      h.len = 1u << (m - 0xd4);
      return data(h.len, h.data);
    case 0xca: {
      if (!data(4, d)) return false;
      uint32_t bits = vesk_core::load_be32(d);
      float f;
      std::memcpy(&f, &bits, 4);
      h.kind = MpHead::F32;
      h.f = f;
      return true;
    }
    case 0xcb: {
      if (!data(8, d)) return false;
      uint64_t bits = vesk_core::load_be64(d);
      std::memcpy(&h.f, &bits, 8);
      h.kind = MpHead::F64;
      return true;
    }
    case 0xcc: if (!data(1, d)) return false; h.kind = MpHead::U8; h.u = d[0]; return true;
    case 0xcd: if (!data(2, d)) return false; h.kind = MpHead::U16; h.u = rd16(d); return true;
    case 0xce: if (!data(4, d)) return false; h.kind = MpHead::U32; h.u = vesk_core::load_be32(d); return true;
    case 0xcf: if (!data(8, d)) return false; h.kind = MpHead::U64; h.u = vesk_core::load_be64(d); return true;
    case 0xd0: if (!data(1, d)) return false; h.kind = MpHead::I8; h.i = int8_t(d[0]); return true;
    case 0xd1: if (!data(2, d)) return false; h.kind = MpHead::I16; h.i = int16_t(rd16(d)); return true;
    case 0xd2: if (!data(4, d)) return false; h.kind = MpHead::I32; h.i = int32_t(vesk_core::load_be32(d)); return true;
    case 0xd3: if (!data(8, d)) return false; h.kind = MpHead::I64; h.i = int64_t(vesk_core::load_be64(d)); return true;
    case 0xdc: if (!data(2, d)) return false; h.kind = MpHead::Array; h.len = rd16(d); return true;
    case 0xdd: if (!data(4, d)) return false; h.kind = MpHead::Array; h.len = vesk_core::load_be32(d); return true;
    case 0xde: if (!data(2, d)) return false; h.kind = MpHead::Map; h.len = rd16(d); return true;
    case 0xdf: if (!data(4, d)) return false; h.kind = MpHead::Map; h.len = vesk_core::load_be32(d); return true;
  }
  h.kind = MpHead::Reserved;
  return true;
}

namespace {

// The length of a value that is its marker plus at most one byte, by marker: positive and
// negative fixints, nil, false, true (1); uint 8 and int 8 (2); 0 for every other marker.
constexpr std::array<uint8_t, 256> kScalarStep = [] {
  std::array<uint8_t, 256> t{};
  for (int m = 0; m < 256; ++m) {
    if (m < 0x80 || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) t[size_t(m)] = 1;
    if (m == 0xcc || m == 0xd0) t[size_t(m)] = 2;
  }
  return t;
}();

// For eight bytes that start at a value, by the mask of those that are 0xcc: which bytes
// start a value when every value is a fixint or a uint 8 (the byte after a 0xcc is its
// payload whatever it is), how many bytes those values fill and how many they are. A
// uint 8 whose payload would lie past the window ends it before its marker.
struct ScalarWindow {
  uint8_t markers, bytes, values;
};
constexpr std::array<ScalarWindow, 256> kScalarWindow = [] {
  std::array<ScalarWindow, 256> t{};
  for (unsigned cc = 0; cc < 256; ++cc) {
    unsigned i = 0, markers = 0, values = 0;
    while (i < 8) {
      const bool two = (cc >> i) & 1u;
      if (two && i == 7) break;
      markers |= 1u << i;
      ++values;
      i += two ? 2 : 1;
    }
    t[cc] = {uint8_t(markers), uint8_t(i), uint8_t(values)};
  }
  return t;
}();

#if defined(__x86_64__)
// Runs of fixints and uint 8 values 64 bytes at a time (BMI2 and POPCNT, checked at run
// time; the window's masks by AVX-512 where there is AVX-512BW, else by SSE2). From a
// value's start, the 0xcc bytes come in runs whose bytes alternate marker, payload from
// the run's start (a payload may itself be 0xcc); every byte that is not a payload starts
// a value. A window stops before its first value that is neither form (left to the
// narrower loops) and before a marker in its last byte; of the values before that it
// takes at most `k`. One window: moves `p` behind the values taken, lowers `k` by them,
// and says whether the next window may go on.
[[gnu::target("bmi,bmi2,popcnt"), gnu::always_inline]] inline bool skip_scalar_window(uint64_t hi, uint64_t cc,
                                                                                      const uint8_t*& p,
                                                                                      uint64_t& k) noexcept {
  constexpr uint64_t kEven = 0x5555555555555555ull;
  // Adding a run's lowest bit clears the run: `from_even` holds the runs that start at
  // even positions, whose markers sit at even positions (odd ones for the others).
  const uint64_t run_starts = cc & ~(cc << 1);
  const uint64_t from_even = cc & ~(cc + (run_starts & kEven));
  const uint64_t markers = (from_even & kEven) | (cc & ~from_even & ~kEven);
  const uint64_t starts = ~(markers << 1);
  const uint64_t bad = (starts & hi & ~cc) | (markers & (uint64_t(1) << 63));
  const uint64_t taken = bad ? starts & (_blsi_u64(bad) - 1) : starts;
  const uint64_t n = uint64_t(_mm_popcnt_u64(taken));
  if (n > k) {
    // The value after the k-th one starts where the taken ones end.
    p += _tzcnt_u64(_pdep_u64(uint64_t(1) << k, taken));
    k = 0;
    return false;
  }
  k -= n;
  if (bad) {
    p += _tzcnt_u64(bad);
    return false;
  }
  p += 64;
  return k != 0;
}

[[gnu::target("bmi,bmi2,popcnt")]] const uint8_t* skip_scalar_windows(const uint8_t* p, const uint8_t* end,
                                                                        uint64_t& k) noexcept {
  const __m128i kcc = _mm_set1_epi8(char(0xcc));
  while (k != 0 && end - p >= 64) {
    uint64_t hi = 0, cc = 0;
    for (int i = 0; i < 4; ++i) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      hi |= uint64_t(uint16_t(_mm_movemask_epi8(x))) << (16 * i);
      cc |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, kcc)))) << (16 * i);
    }
    if (!skip_scalar_window(hi, cc, p, k)) break;
  }
  return p;
}

[[gnu::target("avx512f,avx512bw,bmi,bmi2,popcnt")]] const uint8_t* skip_scalar_windows_avx512(const uint8_t* p,
                                                                                                 const uint8_t* end,
                                                                                                 uint64_t& k) noexcept {
  const __m512i kcc = _mm512_set1_epi8(char(0xcc));
  while (k != 0 && end - p >= 64) {
    const __m512i x = _mm512_loadu_si512(p);
    if (!skip_scalar_window(_mm512_movepi8_mask(x), _mm512_cmpeq_epi8_mask(x, kcc), p, k)) break;
  }
  return p;
}

[[gnu::target("avx2,bmi,bmi2,popcnt")]] const uint8_t* skip_scalar_windows_avx2(const uint8_t* p, const uint8_t* end,
                                                                                uint64_t& k) noexcept {
  const __m256i kcc = _mm256_set1_epi8(char(0xcc));
  while (k != 0 && end - p >= 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const uint64_t hi = uint64_t(uint32_t(_mm256_movemask_epi8(a))) | uint64_t(uint32_t(_mm256_movemask_epi8(b))) << 32;
    const uint64_t cc = uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, kcc)))) |
                        uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, kcc)))) << 32;
    if (!skip_scalar_window(hi, cc, p, k)) break;
  }
  return p;
}

using SkipScalarWindows = const uint8_t* (*)(const uint8_t*, const uint8_t*, uint64_t&) noexcept;

bool cpu_has(detail::SkipWindows w) noexcept {
  __builtin_cpu_init();
  const bool bmi2 = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  switch (w) {
    case detail::SkipWindows::Portable:
      return true;
    case detail::SkipWindows::Sse2Bmi2:
      return bmi2;
    case detail::SkipWindows::Avx2Bmi2:
      return bmi2 && __builtin_cpu_supports("avx2");
    case detail::SkipWindows::Avx512Bmi2:
      return bmi2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  }
  return false;
}

SkipScalarWindows windows_of(detail::SkipWindows w) noexcept {
  switch (w) {
    case detail::SkipWindows::Portable:
      return nullptr;
    case detail::SkipWindows::Sse2Bmi2:
      return &skip_scalar_windows;
    case detail::SkipWindows::Avx2Bmi2:
      return &skip_scalar_windows_avx2;
    case detail::SkipWindows::Avx512Bmi2:
      return &skip_scalar_windows_avx512;
  }
  return nullptr;
}

std::atomic<detail::SkipWindows>& windows_choice() noexcept {
  using W = detail::SkipWindows;
  static constexpr W kWidestFirst[] = {W::Avx512Bmi2, W::Avx2Bmi2, W::Sse2Bmi2, W::Portable};
  return loop_choice(kWidestFirst);
}

SkipScalarWindows scalar_windows() noexcept { return windows_of(windows_choice().load(std::memory_order_relaxed)); }
#endif

}  // namespace

namespace detail {

#if defined(__x86_64__)
SkipWindows skip_windows() noexcept { return windows_choice().load(std::memory_order_relaxed); }
bool set_skip_windows(SkipWindows w) noexcept {
  if (!cpu_has(w)) return false;
  windows_choice().store(w, std::memory_order_relaxed);
  return true;
}
#else
SkipWindows skip_windows() noexcept { return SkipWindows::Portable; }
bool set_skip_windows(SkipWindows w) noexcept { return w == SkipWindows::Portable; }
#endif

}  // namespace detail

bool MpReader::skip_rest(const MpHead& h) {
  switch (h.kind) {
    case MpHead::Array:
    case MpHead::Map: break;
    case MpHead::Ext:
      if (!enter()) return false;
      leave();
      return true;
    case MpHead::Reserved:
      return fail("wrong msgpack marker Reserved");
    default:
      return true;
  }
  // Iterative: the values still to skip in each open container, the first levels inline
  // (no allocation for the usual shallow body), deeper ones in a vector; the innermost
  // count and the position stay in locals. Runs of one- and two-byte scalars (the byte
  // arrays of a block body) are stepped over in place, and the heads a block body is made
  // of (short texts, small containers, array 16, bin 8) read here when they are whole;
  // every other value goes through next(), so errors and nesting are those of a
  // recursive walk.
  constexpr size_t kInline = 32;
  uint64_t outer[kInline];  // the counts of the open containers around the innermost
  std::vector<uint64_t> deep;
  size_t top = 0;           // open containers around the innermost
  auto open = [&](uint64_t& n, uint64_t count) {
    if (top < kInline) outer[top] = n;
    else deep.push_back(n);
    ++top;
    n = count;
  };
#if defined(__x86_64__)
  const SkipScalarWindows wide_windows = scalar_windows();
#endif
  if (!enter()) return false;
  uint64_t n = h.kind == MpHead::Map ? uint64_t(h.len) * 2 : h.len;
  const uint8_t* p = p_;
  const uint8_t* const end = end_;
  for (;;) {
    // The head's byte first: a body is mostly heads between its runs, and only a scalar
    // (whose second byte, if any, is there while p + 1 < end) can start a run.
    if (n != 0 && p + 1 < end && kScalarStep[*p] != 0) {
#if defined(__x86_64__)
      // Only where a run starts: the lists and records of a body would make a window for
      // each of their elements that stops at once.
      if (n >= 8 && wide_windows && (*p < 0x80 || *p == 0xcc)) p = wide_windows(p, end, n);
#endif
#if defined(__SSE2__)
      // Eight bytes at a time while they hold only fixints and uint 8 values (a hash or a
      // signature as integers): where the values start follows from where the 0xcc bytes
      // are, by table; a window with any other marker, or with more values than the
      // container has left, goes to the loop below.
      while (n >= 8 && end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        const __m128i v = _mm_cvtsi64_si128(int64_t(w));
        const unsigned high = unsigned(_mm_movemask_epi8(v)) & 0xffu;
        const unsigned cc = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(char(0xcc))))) & 0xffu;
        const ScalarWindow& t = kScalarWindow[cc];
        if ((t.markers & high & ~cc) != 0 || t.values > n) break;
        p += t.bytes;
        n -= t.values;
      }
#endif
      // By a table rather than branches (random byte values would mispredict); a second
      // byte is always there while p + 1 < end.
      while (n != 0 && p + 1 < end) {
        const uint8_t step = kScalarStep[*p];
        if (step == 0) break;
        p += step;
        --n;
      }
    }
    if (n == 0) {
      leave();
      if (top == 0) break;
      --top;
      if (top >= kInline) {
        n = deep.back();
        deep.pop_back();
      } else {
        n = outer[top];
      }
      continue;
    }
    --n;
    if (p < end) {
      const uint8_t m = *p;
      const size_t room = size_t(end - p) - 1;
      if (m >= 0xa0 && m < 0xc0 && (m & 0x1fu) <= room) {
        p += 1 + (m & 0x1fu);
        continue;
      }
      if (m >= 0x80 && m < 0xa0) {
        ++p;
        if (!enter()) {
          p_ = p;
          return false;
        }
        open(n, m < 0x90 ? uint64_t(m & 0x0fu) * 2 : uint64_t(m & 0x0fu));
        continue;
      }
      if (m == 0xdc && room >= 2) {
        const uint64_t count = uint64_t(p[1]) << 8 | p[2];
        p += 3;
        if (!enter()) {
          p_ = p;
          return false;
        }
#if defined(__x86_64__)
        // An array of small integers (a hash or a key as integers) is stepped over from
        // its head, never opened, when the windows take all its elements; what they leave
        // goes on as any array's elements do.
        uint64_t left = count;
        if (left >= 8 && wide_windows && p < end && (*p < 0x80 || *p == 0xcc)) {
          p = wide_windows(p, end, left);
          if (left == 0) {
            leave();
            continue;
          }
        }
        open(n, left);
#else
        open(n, count);
#endif
        continue;
      }
      if (m == 0xc4 && room >= 1 && p[1] <= room - 1) {
        p += 2 + p[1];
        continue;
      }
    }
    p_ = p;
    MpHead c;
    if (!next(c)) return false;
    p = p_;
    switch (c.kind) {
      case MpHead::Array:
      case MpHead::Map:
        if (!enter()) return false;
        open(n, c.kind == MpHead::Map ? uint64_t(c.len) * 2 : c.len);
        break;
      case MpHead::Ext:
        if (!enter()) return false;
        leave();
        break;
      case MpHead::Reserved:
        return fail("wrong msgpack marker Reserved");
      default:
        break;
    }
  }
  p_ = p;
  return true;
}

#if defined(__SSE2__)
namespace {

// The bytes from 0x80 up and the 0xcc bytes of 64 input bytes, as bit masks.
struct RunMasks {
  uint64_t hi, cc;
};

[[gnu::always_inline]] inline RunMasks run_masks_sse2(const uint8_t* p) noexcept {
  const __m128i kcc = _mm_set1_epi8(char(0xcc));
  uint64_t hi = 0, cc = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    hi |= uint64_t(uint16_t(_mm_movemask_epi8(x))) << (16 * k);
    cc |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, kcc)))) << (16 * k);
  }
  return {hi, cc};
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] inline RunMasks run_masks_avx2(const uint8_t* p) noexcept {
  const __m256i kcc = _mm256_set1_epi8(char(0xcc));
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const uint64_t hi = uint64_t(uint32_t(_mm256_movemask_epi8(a))) | uint64_t(uint32_t(_mm256_movemask_epi8(b))) << 32;
  const uint64_t cc = uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, kcc)))) |
                      uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, kcc)))) << 32;
  return {hi, cc};
}
#endif

// In the writer's pattern bytes from 0x80 up come in pairs, marker then value: within each
// run of them the bytes at even distance from the run's start are markers. Adding a run's
// lowest bit clears the run, so `from_even` holds the runs starting at even positions.
// Returns the positions of the values before the first place that breaks the pattern (a
// marker that is not 0xcc, a marker without its value, a marker whose value lies past the
// window): the fixints themselves and the second byte of each pair.
[[gnu::always_inline]] inline uint64_t run_values(RunMasks w) noexcept {
  constexpr uint64_t kEven = 0x5555555555555555ull;
  const uint64_t hi = w.hi;
  const uint64_t starts = hi & ~(hi << 1);
  const uint64_t from_even = hi & ~(hi + (starts & kEven));
  const uint64_t markers = (from_even & kEven) | (hi & ~from_even & ~kEven);
  const uint64_t values = hi & ~markers;
  const uint64_t bad = (markers & ~w.cc) | (values ^ (markers << 1)) | (markers & (uint64_t(1) << 63));
  const uint64_t before = bad ? (uint64_t(1) << __builtin_ctzll(bad)) - 1 : ~uint64_t(0);
  const uint64_t whole = markers & before & ((values & before) >> 1);  // markers with their value
  return (~hi & before) | (whole << 1);
}

// Takes the bytes at `take`'s positions of the window at `p`, in order, into `out` from
// `n`, at most `room` in all; returns the window's bytes used (behind the last one taken).
[[gnu::always_inline]] inline size_t take_one_by_one(const uint8_t* p, uint64_t take, uint8_t* out, size_t& n,
                                                     size_t room) noexcept {
  size_t end = 0;
  while (take && n < room) {
    const unsigned j = unsigned(__builtin_ctzll(take));
    out[n++] = p[j];
    end = j + 1;
    take &= take - 1;
  }
  return end;
}

#if defined(__x86_64__)
// For a mask of eight bytes, the shuffle that packs the bytes whose bit is set to the
// front (the lanes after them read as zero).
struct PackTable {
  alignas(8) uint8_t lanes[256][8];
};
constexpr PackTable make_pack_table() {
  PackTable t{};
  for (int m = 0; m < 256; ++m) {
    int w = 0;
    for (int i = 0; i < 8; ++i)
      if (m >> i & 1) t.lanes[m][w++] = uint8_t(i);
    for (; w < 8; ++w) t.lanes[m][w] = 0x80;
  }
  return t;
}
constexpr PackTable kPack = make_pack_table();

// As take_one_by_one, eight window bytes a step: each step stores eight bytes, so it runs
// while that many are left of `room` (zeros land past the values it took, within room);
// the last few go one by one.
[[gnu::target("ssse3,popcnt")]] inline size_t take_packed(const uint8_t* p, uint64_t take, uint8_t* out, size_t& n,
                                                           size_t room) noexcept {
  const uint64_t all = take;
  for (unsigned base = 0; take != 0; base += 8) {
    if (room - n < 8) {
      const size_t end = take_one_by_one(p, take, out, n, room);
      if (end != 0) return end;
      const uint64_t done = all & ~take;  // what the steps before took
      return done ? size_t(64 - __builtin_clzll(done)) : 0;
    }
    const unsigned m = unsigned(take >> base) & 0xffu;
    const __m128i src = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + base));
    const __m128i lanes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack.lanes[m]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + n), _mm_shuffle_epi8(src, lanes));
    n += size_t(__builtin_popcount(m));
    take &= ~(uint64_t(0xff) << base);
  }
  return size_t(64 - __builtin_clzll(all));
}
#endif

// The wide part of byte_run: whole 64-byte windows while at least eight values fit.
// Locals: stores through `out` may alias any byte, so members would be reloaded after
// each one.
// Flattened into each loop below, so the helpers of its processor features are inlined.
template <RunMasks (*Masks)(const uint8_t*) noexcept, bool Packed>
inline size_t run_windows_loop(const uint8_t*& at, const uint8_t* end_of_input, uint8_t* out,
                                                      size_t room) noexcept {
  const uint8_t* p = at;
  size_t n = 0;
  while (room - n >= 8 && end_of_input - p >= 64) {
    const uint64_t take = run_values(Masks(p));
    // Each window is read from an element's start, so the next one may begin anywhere the
    // last stopped; one that takes nothing ends the wide part.
    if (take == 0) break;
    size_t used;
#if defined(__x86_64__)
    if constexpr (Packed) used = take_packed(p, take, out, n, room);
    else
#endif
      used = take_one_by_one(p, take, out, n, room);
    p += used;
  }
  at = p;
  return n;
}

[[gnu::flatten]] size_t run_windows_sse2(const uint8_t*& at, const uint8_t* end, uint8_t* out, size_t room) noexcept {
  return run_windows_loop<run_masks_sse2, false>(at, end, out, room);
}

#if defined(__x86_64__)
[[gnu::target("ssse3,popcnt"), gnu::flatten]] size_t run_windows_ssse3(const uint8_t*& at, const uint8_t* end, uint8_t* out,
                                                         size_t room) noexcept {
  return run_windows_loop<run_masks_sse2, true>(at, end, out, room);
}

[[gnu::target("avx2,ssse3,popcnt"), gnu::flatten]] size_t run_windows_avx2(const uint8_t*& at, const uint8_t* end, uint8_t* out,
                                                             size_t room) noexcept {
  return run_windows_loop<run_masks_avx2, true>(at, end, out, room);
}
#endif

using RunWindowsFn = size_t (*)(const uint8_t*&, const uint8_t*, uint8_t*, size_t) noexcept;

bool cpu_has(detail::RunWindows w) noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  const bool ssse3 = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
  switch (w) {
    case detail::RunWindows::Sse2: return true;
    case detail::RunWindows::Ssse3: return ssse3;
    case detail::RunWindows::Avx2: return ssse3 && __builtin_cpu_supports("avx2");
  }
  return false;
#else
  return w == detail::RunWindows::Sse2;
#endif
}

RunWindowsFn run_windows_of(detail::RunWindows w) noexcept {
#if defined(__x86_64__)
  switch (w) {
    case detail::RunWindows::Sse2: return &run_windows_sse2;
    case detail::RunWindows::Ssse3: return &run_windows_ssse3;
    case detail::RunWindows::Avx2: return &run_windows_avx2;
  }
#endif
  (void)w;
  return &run_windows_sse2;
}

std::atomic<detail::RunWindows>& run_windows_choice() noexcept {
  using W = detail::RunWindows;
  static constexpr W kWidestFirst[] = {W::Avx2, W::Ssse3, W::Sse2};
  return loop_choice(kWidestFirst);
}

}  // namespace

namespace detail {
RunWindows run_windows() noexcept { return run_windows_choice().load(std::memory_order_relaxed); }
bool set_run_windows(RunWindows w) noexcept {
  if (!cpu_has(w)) return false;
  run_windows_choice().store(w, std::memory_order_relaxed);
  return true;
}
}  // namespace detail

size_t MpReader::byte_run_wide(const uint8_t*& at, uint8_t* out, size_t room) const noexcept {
  return run_windows_of(run_windows_choice().load(std::memory_order_relaxed))(at, end_, out, room);
}
#endif


Unexpected mp_unexpected(const MpHead& h) {
  switch (h.kind) {
    case MpHead::Nil: return Unexpected::of(Unexpected::Unit);
    case MpHead::Bool: return Unexpected::boolean(h.b);
    case MpHead::U8: case MpHead::U16: case MpHead::U32: case MpHead::U64: return Unexpected::unsigned_(h.u);
    case MpHead::I8: case MpHead::I16: case MpHead::I32: case MpHead::I64:
      return Unexpected::signed_(h.i);
    case MpHead::F32: case MpHead::F64: return Unexpected::float_(h.f);
    case MpHead::Str:
      if (!valid_utf8(h.data, h.len)) return Unexpected::of(Unexpected::Bytes);
      return Unexpected::str(h.text());
    case MpHead::Bin: return Unexpected::of(Unexpected::Bytes);
    case MpHead::Array: return Unexpected::of(Unexpected::Seq);
    case MpHead::Map: return Unexpected::of(Unexpected::Map);
    case MpHead::Ext: return Unexpected::of(Unexpected::NewtypeStruct);
    case MpHead::Reserved: return Unexpected::other("reserved marker");
  }
  return Unexpected::other("value");
}

}  // namespace vesk_codec
