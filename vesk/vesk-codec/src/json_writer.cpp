#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vesk_codec/amount.hpp"
#include "vesk_codec/json.hpp"
#include "vesk_codec/json_text.hpp"

namespace vesk_codec {

namespace {

// 0: copy as is; otherwise the character after the backslash ('u' for \u00xx).
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[size_t(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Bytes that must be escaped: '"', '\\' and the control characters. The text is scanned a
// block at a time (16 bytes with SSE2, else 8 as one word); each block is stored to the
// output whole, then the output moves on by the run before the first byte that needs an
// escape, so a run costs one load and one store per block and what follows lands over the
// spare bytes. The caller leaves kSpare bytes of room past the worst case.
#if defined(__SSE2__)
constexpr size_t kBlock = 16;
inline uint32_t escape_mask(const uint8_t* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);  // v <= 0x1f
  const __m128i q = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i b = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return uint32_t(_mm_movemask_epi8(_mm_or_si128(ctl, _mm_or_si128(q, b))));
}
// Index of the first flagged byte of a non-zero mask.
inline size_t first_flag(uint32_t m) { return size_t(__builtin_ctz(m)); }
#else
constexpr size_t kBlock = 8;
// High bit of each byte that needs escaping; a flag can only spill into bytes after a true
// one, so the lowest flag is exact.
inline uint64_t escape_mask(const uint8_t* p) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  uint64_t w;
  std::memcpy(&w, p, 8);
  const uint64_t q = w ^ (ones * '"');
  const uint64_t b = w ^ (ones * '\\');
  return (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w)) & highs;
}
inline size_t first_flag(uint64_t m) { return size_t(__builtin_ctzll(m)) >> 3; }
#endif
constexpr size_t kSpare = kBlock;
// Input bytes escaped per reservation: the worst case (six bytes each) stays small.
constexpr size_t kChunk = 1024;

// Each byte as it is written, padded to eight bytes, its length in the last: itself, a
// backslash and a letter, or \u00xx.
constexpr auto kWritten = [] {
  std::array<std::array<char, 8>, 256> t{};
  constexpr char hex[] = "0123456789abcdef";
  for (int c = 0; c < 256; ++c) {
    auto& w = t[size_t(c)];
    const char e = kEscape[size_t(c)];
    if (e == 0) {
      w[0] = char(c), w[7] = 1;
    } else if (e != 'u') {
      w[0] = '\\', w[1] = e, w[7] = 2;
    } else {
      w[0] = '\\', w[1] = 'u', w[2] = '0', w[3] = '0', w[4] = hex[c >> 4], w[5] = hex[c & 15], w[7] = 6;
    }
  }
  return t;
}();

// One byte's written form (up to 6 bytes; an 8-byte store).
inline uint8_t* put_written(uint8_t* o, uint8_t c) {
  const auto& w = kWritten[c];
  std::memcpy(o, w.data(), 8);
  return o + uint8_t(w[7]);
}

// Escapes [p, end) into `o`, which has room for 6 * (end - p) + kSpare bytes; returns the
// end of what was written. In a block with bytes to escape each flag is taken in turn: the
// run before it stored as a whole block read from the input (so at least two blocks must
// be left to read), the flagged byte as its written form. In texts of quoted JSON the
// escapes come a few to a block, and going back to the block loop for each one had cost a
// mispredicted branch per escape. A flag that is not a byte to escape (the word-wide mask
// may give some after a true one) writes the byte itself. The last bytes, from the first
// flag of a last block, go one at a time.
inline uint8_t* escape_into(uint8_t* o, const uint8_t* p, const uint8_t* end) {
  while (size_t(end - p) >= kBlock) {
    std::memcpy(o, p, kBlock);
    auto m = escape_mask(p);
    if (!m) {
      p += kBlock;
      o += kBlock;
      continue;
    }
    if (size_t(end - p) < 2 * kBlock) {
      const size_t k = first_flag(m);
      o += k;
      p += k;
      break;
    }
    size_t at = 0;
    do {
      const size_t k = first_flag(m);
      std::memcpy(o, p + at, kBlock);
      o = put_written(o + (k - at), p[k]);
      at = k + 1;
      m &= m - 1;
    } while (m);
    std::memcpy(o, p + at, kBlock);
    o += kBlock - at;
    p += kBlock;
  }
  for (; p < end; ++p) {
    if (kEscape[*p]) o = put_written(o, *p);
    else *o++ = *p;
  }
  return o;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t* const end = p + s.size();
  size_t len = out.size();
  out.push_back('"');
  ++len;
  while (p < end) {
    const size_t take = std::min<size_t>(size_t(end - p), kChunk);
    out.resize(len + take * 6 + kSpare);
    uint8_t* o = reinterpret_cast<uint8_t*>(out.data()) + len;
    len += size_t(escape_into(o, p, p + take) - o);
    p += take;
  }
  out.resize(len);
  out.push_back('"');
}

static_assert(kSpare <= json_escape_room(0), "the room promised covers the block stored past the end");

uint8_t* json_escape_into(uint8_t* out, const uint8_t* p, size_t n) noexcept { return escape_into(out, p, p + n); }

void json_escape(Sink& sink, std::string_view s) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t* const end = p + s.size();
  // The opening quote goes with the first chunk, the closing one with the last (an empty
  // string is one reservation of two bytes).
  size_t take = std::min<size_t>(size_t(end - p), kChunk);
  uint8_t* o0 = sink.reserve(take * 6 + kSpare + 2);
  o0[0] = '"';
  uint8_t* o = escape_into(o0 + 1, p, p + take);
  p += take;
  while (p < end) {
    sink.commit(size_t(o - o0));
    take = std::min<size_t>(size_t(end - p), kChunk);
    o0 = sink.reserve(take * 6 + kSpare + 1);
    o = escape_into(o0, p, p + take);
    p += take;
  }
  *o++ = '"';
  sink.commit(size_t(o - o0));
}

void JsonWriter::u64(uint64_t v) {
  uint8_t* o = s_.reserve(20);
  s_.commit(format_u64(v, reinterpret_cast<char*>(o)));
}

namespace {
// Each byte's decimal digits followed by a comma, padded to four characters; [4] is the
// length of digits and comma.
constexpr auto kByteNumbers = [] {
  std::array<std::array<char, 5>, 256> t{};
  for (int b = 0; b < 256; ++b) {
    auto& e = t[size_t(b)];
    int n = 0;
    if (b >= 100) e[size_t(n++)] = char('0' + b / 100);
    if (b >= 10) e[size_t(n++)] = char('0' + b / 10 % 10);
    e[size_t(n++)] = char('0' + b % 10);
    e[size_t(n++)] = ',';
    e[4] = char(n);
  }
  return t;
}();
}  // namespace

void JsonWriter::byte_numbers(const uint8_t* bytes, size_t n) {
  begin_array();
  if (pretty_) {
    for (size_t i = 0; i < n; ++i) {
      element(i == 0);
      u64(bytes[i]);
    }
  } else if (n != 0) {
    // Four characters copied per byte, the cursor moved by its length; the last comma
    // is dropped.
    uint8_t* const o = s_.reserve(4 * n);
    uint8_t* p = o;
    for (size_t i = 0; i < n; ++i) {
      const auto& e = kByteNumbers[bytes[i]];
      std::memcpy(p, e.data(), 4);
      p += e[4];
    }
    s_.commit(size_t(p - o) - 1);
  }
  end_array(n == 0);
}

void JsonWriter::i64(int64_t v) {
  if (v < 0) {
    s_.put('-');
    u64(uint64_t(0) - uint64_t(v));
  } else {
    u64(uint64_t(v));
  }
}

void JsonWriter::u128(unsigned __int128 v) {
  uint8_t* o = s_.reserve(40);
  s_.commit(format_u128(v, reinterpret_cast<char*>(o)));
}

void JsonWriter::newline() {
  uint8_t* o = s_.reserve(1 + size_t(indent_) * 2);
  o[0] = '\n';
  std::memset(o + 1, ' ', size_t(indent_) * 2);
  s_.commit(1 + size_t(indent_) * 2);
}

}  // namespace vesk_codec
