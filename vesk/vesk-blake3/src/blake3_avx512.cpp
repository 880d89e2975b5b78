#include <immintrin.h>

#include "blake3_impl.hpp"

namespace {
constexpr size_t LANES = 16;
typedef uint32_t V __attribute__((vector_size(64)));

inline void load_transposed(const uint8_t* const* in, size_t off, V m[16]) {
  __m512i r[16];
  // The inputs are 16 streams 1 KiB apart; fetching a few blocks ahead keeps the
  // loads from stalling the rounds.
  for (int j = 0; j < 16; ++j) _mm_prefetch(reinterpret_cast<const char*>(in[j] + off + 256), _MM_HINT_T0);
  for (int j = 0; j < 16; ++j) r[j] = _mm512_loadu_si512(in[j] + off);
  // Pairs of rows interleaved by word, then by two words: within each 128-bit lane of
  // quad q, vector k holds words k, k+4, k+8, k+12 of rows 4q..4q+3.
  __m512i q[4][4];
  for (int g = 0; g < 4; ++g) {
    __m512i lo01 = _mm512_unpacklo_epi32(r[4 * g], r[4 * g + 1]), hi01 = _mm512_unpackhi_epi32(r[4 * g], r[4 * g + 1]);
    __m512i lo23 = _mm512_unpacklo_epi32(r[4 * g + 2], r[4 * g + 3]), hi23 = _mm512_unpackhi_epi32(r[4 * g + 2], r[4 * g + 3]);
    q[g][0] = _mm512_unpacklo_epi64(lo01, lo23);
    q[g][1] = _mm512_unpackhi_epi64(lo01, lo23);
    q[g][2] = _mm512_unpacklo_epi64(hi01, hi23);
    q[g][3] = _mm512_unpackhi_epi64(hi01, hi23);
  }
  // Gather the 128-bit lanes: word k comes from lane 0 of the four quads, word k+4 from
  // lane 1, word k+8 from lane 2 and word k+12 from lane 3.
  for (int k = 0; k < 4; ++k) {
    __m512i xy02 = _mm512_shuffle_i32x4(q[0][k], q[1][k], 0x88), xy13 = _mm512_shuffle_i32x4(q[0][k], q[1][k], 0xDD);
    __m512i zw02 = _mm512_shuffle_i32x4(q[2][k], q[3][k], 0x88), zw13 = _mm512_shuffle_i32x4(q[2][k], q[3][k], 0xDD);
    m[k] = V(_mm512_shuffle_i32x4(xy02, zw02, 0x88));
    m[k + 8] = V(_mm512_shuffle_i32x4(xy02, zw02, 0xDD));
    m[k + 4] = V(_mm512_shuffle_i32x4(xy13, zw13, 0x88));
    m[k + 12] = V(_mm512_shuffle_i32x4(xy13, zw13, 0xDD));
  }
}

// Chaining values are 16 rows of 8 words, half a vector each: gathered word by word.
inline void load_cvs_transposed(const uint8_t* const* cvs, V h[8]) {
  alignas(64) uint32_t words[8][LANES];
  for (size_t j = 0; j < LANES; ++j)
    for (int i = 0; i < 8; ++i) __builtin_memcpy(&words[i][j], cvs[j] + 4 * i, 4);
  for (int i = 0; i < 8; ++i) __builtin_memcpy(&h[i], words[i], sizeof(V));
}

inline void store_cvs_transposed(V h[8], uint8_t* const* out) {
  alignas(64) uint32_t words[8][LANES];
  for (int i = 0; i < 8; ++i) __builtin_memcpy(words[i], &h[i], sizeof(V));
  for (size_t j = 0; j < LANES; ++j)
    for (int i = 0; i < 8; ++i) __builtin_memcpy(out[j] + 4 * i, &words[i][j], 4);
}

#include "blake3_simd_kernel.inc"
}  // namespace

namespace vesk_blake3::detail {

void hash_many_avx512(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                      uint8_t flags_end, uint8_t* out) {
  while (num_inputs >= LANES) {
    hash_lanes(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += LANES;
    inputs += LANES;
    num_inputs -= LANES;
    out += LANES * 32;
  }
  // A short tail still fills the vector: idle lanes repeat the last input and their
  // results are dropped. Cheaper than the narrower kernels once 9 or more remain.
  if (num_inputs >= 9) {
    const uint8_t* padded[LANES];
    for (size_t j = 0; j < LANES; ++j) padded[j] = inputs[j < num_inputs ? j : num_inputs - 1];
    uint8_t tmp[LANES * 32];
    hash_lanes(padded, blocks, key, counter, increment_counter, flags, flags_start, flags_end, tmp);
    __builtin_memcpy(out, tmp, num_inputs * 32);
    return;
  }
  hash_many_avx2(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

void compress_each_avx512(size_t n, const uint8_t* const* cvs, const uint8_t* const* blocks,
                          const uint64_t* counters, const uint8_t* block_lens, const uint8_t* flags,
                          uint8_t* const* out) {
  compress_each_lanes(n, cvs, blocks, counters, block_lens, flags, out, 9, compress_each_avx2);
}

}  // namespace vesk_blake3::detail
