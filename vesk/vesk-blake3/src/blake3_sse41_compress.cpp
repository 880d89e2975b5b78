// One compression on one block with the state held as four rows of a 128-bit vector:
// the four column mixes of a round run side by side, then the rows are turned so the
// diagonals line up as columns, mixed the same way and turned back. Leaves, headers and
// other short inputs hash one block at a time, which the many-input kernels cannot help.
#include <immintrin.h>

#include "blake3_impl.hpp"

namespace vesk_blake3::detail {
namespace {

__attribute__((always_inline)) inline __m128i rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
__attribute__((always_inline)) inline __m128i rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
__attribute__((always_inline)) inline __m128i rot12(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}
__attribute__((always_inline)) inline __m128i rot7(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}

// The mixing function on all four lanes: lane i of a, b, c, d is one column (or diagonal).
__attribute__((always_inline)) inline void mix(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i x, __m128i y) {
  a = _mm_add_epi32(_mm_add_epi32(a, b), x);
  d = rot16(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = rot12(_mm_xor_si128(b, c));
  a = _mm_add_epi32(_mm_add_epi32(a, b), y);
  d = rot8(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = rot7(_mm_xor_si128(b, c));
}

// The message as the four vectors a round reads: the column mix takes words 0, 2, 4, 6
// and 1, 3, 5, 7, the diagonal mix words 8, 10, 12, 14 and 9, 11, 13, 15.
struct Msg {
  __m128 x0, y0, x1, y1;
};

__attribute__((always_inline)) inline Msg load_msg(const uint8_t block[64]) {
  const __m128 v0 = _mm_loadu_ps(reinterpret_cast<const float*>(block));
  const __m128 v1 = _mm_loadu_ps(reinterpret_cast<const float*>(block + 16));
  const __m128 v2 = _mm_loadu_ps(reinterpret_cast<const float*>(block + 32));
  const __m128 v3 = _mm_loadu_ps(reinterpret_cast<const float*>(block + 48));
  return {_mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0)), _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1)),
          _mm_shuffle_ps(v2, v3, _MM_SHUFFLE(2, 0, 2, 0)), _mm_shuffle_ps(v2, v3, _MM_SHUFFLE(3, 1, 3, 1))};
}

// The next round's message: word i becomes word P[i] of this one, with the permutation
// P = 2 6 3 10 7 0 4 13 1 11 12 5 9 14 15 8. In lanes that is
//   x0' = x0[1] y0[1] y0[3] x0[2]    y0' = x0[3] x1[1] x0[0] y1[2]
//   x1' = y0[0] x1[2] y1[0] y1[3]    y1' = y1[1] y0[2] x1[3] x1[0]
__attribute__((always_inline)) inline Msg permute(const Msg& m) {
  Msg n;
  const __m128 t0 = _mm_shuffle_ps(m.x0, m.y0, _MM_SHUFFLE(3, 1, 2, 1));  // x0[1] x0[2] y0[1] y0[3]
  n.x0 = _mm_castsi128_ps(_mm_shuffle_epi32(_mm_castps_si128(t0), _MM_SHUFFLE(1, 3, 2, 0)));
  const __m128 a = _mm_blend_ps(m.x1, m.y1, 0b0100);                      // x1[0] x1[1] y1[2] x1[3]
  const __m128 t1 = _mm_shuffle_ps(m.x0, a, _MM_SHUFFLE(2, 1, 0, 3));     // x0[3] x0[0] x1[1] y1[2]
  n.y0 = _mm_castsi128_ps(_mm_shuffle_epi32(_mm_castps_si128(t1), _MM_SHUFFLE(3, 1, 2, 0)));
  const __m128 t2 = _mm_blend_ps(m.y0, m.x1, 0b0100);                     // y0[0] y0[1] x1[2] y0[3]
  n.x1 = _mm_shuffle_ps(t2, m.y1, _MM_SHUFFLE(3, 0, 2, 0));
  const __m128 t3 = _mm_blend_ps(m.y1, m.y0, 0b0100);                     // y1[0] y1[1] y0[2] y1[3]
  n.y1 = _mm_shuffle_ps(t3, m.x1, _MM_SHUFFLE(0, 3, 2, 1));
  return n;
}

__attribute__((always_inline)) inline __m128i bits(__m128 v) { return _mm_castps_si128(v); }

// One round. Lane i of row b after the turn holds state word 4 + (i + 1) % 4, of c
// 8 + (i + 2) % 4, of d 12 + (i + 3) % 4: the diagonal that starts at column i.
__attribute__((always_inline)) inline void round(__m128i& a, __m128i& b, __m128i& c, __m128i& d, const Msg& m) {
  mix(a, b, c, d, bits(m.x0), bits(m.y0));
  b = _mm_shuffle_epi32(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm_shuffle_epi32(d, _MM_SHUFFLE(2, 1, 0, 3));
  mix(a, b, c, d, bits(m.x1), bits(m.y1));
  b = _mm_shuffle_epi32(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm_shuffle_epi32(d, _MM_SHUFFLE(0, 3, 2, 1));
}

__attribute__((always_inline)) inline void rows(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
                                                uint64_t counter, uint8_t flags, unsigned rounds, __m128i& a,
                                                __m128i& b, __m128i& c, __m128i& d) {
  // The words are little-endian on every CPU that has these instructions.
  const Msg first = load_msg(block);
  a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  c = _mm_setr_epi32(int(0x6A09E667), int(0xBB67AE85), int(0x3C6EF372), int(0xA54FF53A));
  d = _mm_setr_epi32(int(uint32_t(counter)), int(uint32_t(counter >> 32)), int(block_len), int(flags));
  Msg m = first;
  if (rounds == 7) {
#pragma GCC unroll 7
    for (int r = 0; r < 7; ++r) {
      round(a, b, c, d, m);
      if (r < 6) m = permute(m);
    }
    return;
  }
  // Rounds past the seventh start the schedule again from the block's own order.
  for (unsigned r = 0; r < rounds; ++r) {
    if (r % 7 == 0) m = first;
    round(a, b, c, d, m);
    m = permute(m);
  }
}

}  // namespace

void compress_in_place_sse41(uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                             uint8_t flags, unsigned rounds) noexcept {
  __m128i a, b, c, d;
  rows(cv, block, block_len, counter, flags, rounds, a, b, c, d);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv), _mm_xor_si128(a, c));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv + 4), _mm_xor_si128(b, d));
}

void compress_sse41(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter, uint8_t flags,
                    unsigned rounds, uint32_t out[16]) noexcept {
  __m128i a, b, c, d;
  rows(cv, block, block_len, counter, flags, rounds, a, b, c, d);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(a, c));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_xor_si128(b, d));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8),
                   _mm_xor_si128(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv))));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12),
                   _mm_xor_si128(d, _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4))));
}

}  // namespace vesk_blake3::detail
