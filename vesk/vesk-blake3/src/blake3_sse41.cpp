#include <immintrin.h>

#include "blake3_impl.hpp"

namespace {
constexpr size_t LANES = 4;
typedef uint32_t V __attribute__((vector_size(16)));

inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
  __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t1);
  b = _mm_unpackhi_epi64(t0, t1);
  c = _mm_unpacklo_epi64(t2, t3);
  d = _mm_unpackhi_epi64(t2, t3);
}

inline void load_transposed(const uint8_t* const* in, size_t off, V m[16]) {
  // The inputs are 4 streams 1 KiB apart; fetching a few blocks ahead keeps the
  // loads from stalling the rounds.
  for (int j = 0; j < 4; ++j) _mm_prefetch(reinterpret_cast<const char*>(in[j] + off + 256), _MM_HINT_T0);
  for (int k = 0; k < 4; ++k) {
    __m128i r[4];
    for (int j = 0; j < 4; ++j) r[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[j] + off + 16 * k));
    transpose4(r[0], r[1], r[2], r[3]);
    for (int j = 0; j < 4; ++j) m[4 * k + j] = V(r[j]);
  }
}

// Chaining values are 4 rows of 8 words: two 4x4 transposes each way.
inline void load_cvs_transposed(const uint8_t* const* cvs, V h[8]) {
  for (int half = 0; half < 2; ++half) {
    __m128i r[4];
    for (int j = 0; j < 4; ++j) r[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cvs[j] + 16 * half));
    transpose4(r[0], r[1], r[2], r[3]);
    for (int j = 0; j < 4; ++j) h[4 * half + j] = V(r[j]);
  }
}

inline void store_cvs_transposed(V h[8], uint8_t* const* out) {
  for (int half = 0; half < 2; ++half) {
    __m128i r[4];
    for (int j = 0; j < 4; ++j) r[j] = __m128i(h[4 * half + j]);
    transpose4(r[0], r[1], r[2], r[3]);
    for (int j = 0; j < 4; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(out[j] + 16 * half), r[j]);
  }
}

#include "blake3_simd_kernel.inc"
}  // namespace

namespace vesk_blake3::detail {

void hash_many_sse41(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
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
  // results are dropped. Cheaper than the narrower kernels once 2 or more remain.
  if (num_inputs >= 2) {
    const uint8_t* padded[LANES];
    for (size_t j = 0; j < LANES; ++j) padded[j] = inputs[j < num_inputs ? j : num_inputs - 1];
    uint8_t tmp[LANES * 32];
    hash_lanes(padded, blocks, key, counter, increment_counter, flags, flags_start, flags_end, tmp);
    __builtin_memcpy(out, tmp, num_inputs * 32);
    return;
  }
  hash_many_portable(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end,
                     out);
}

// A single block takes the one-block compression (row-wise SSE4.1 when active).
void compress_each_sse41(size_t n, const uint8_t* const* cvs, const uint8_t* const* blocks,
                         const uint64_t* counters, const uint8_t* block_lens, const uint8_t* flags,
                         uint8_t* const* out) {
  compress_each_lanes(n, cvs, blocks, counters, block_lens, flags, out, 2, compress_each_portable);
}

}  // namespace vesk_blake3::detail
