#include <immintrin.h>

#include "blake3_impl.hpp"

namespace {
constexpr size_t LANES = 8;
typedef uint32_t V __attribute__((vector_size(32)));

// 8x8 transpose of 32-bit words: row j (input j) becomes column j.
inline void transpose8(__m256i r[8]) {
  __m256i ab_0145 = _mm256_unpacklo_epi32(r[0], r[1]), ab_2367 = _mm256_unpackhi_epi32(r[0], r[1]);
  __m256i cd_0145 = _mm256_unpacklo_epi32(r[2], r[3]), cd_2367 = _mm256_unpackhi_epi32(r[2], r[3]);
  __m256i ef_0145 = _mm256_unpacklo_epi32(r[4], r[5]), ef_2367 = _mm256_unpackhi_epi32(r[4], r[5]);
  __m256i gh_0145 = _mm256_unpacklo_epi32(r[6], r[7]), gh_2367 = _mm256_unpackhi_epi32(r[6], r[7]);
  __m256i abcd_04 = _mm256_unpacklo_epi64(ab_0145, cd_0145), abcd_15 = _mm256_unpackhi_epi64(ab_0145, cd_0145);
  __m256i abcd_26 = _mm256_unpacklo_epi64(ab_2367, cd_2367), abcd_37 = _mm256_unpackhi_epi64(ab_2367, cd_2367);
  __m256i efgh_04 = _mm256_unpacklo_epi64(ef_0145, gh_0145), efgh_15 = _mm256_unpackhi_epi64(ef_0145, gh_0145);
  __m256i efgh_26 = _mm256_unpacklo_epi64(ef_2367, gh_2367), efgh_37 = _mm256_unpackhi_epi64(ef_2367, gh_2367);
  r[0] = _mm256_permute2x128_si256(abcd_04, efgh_04, 0x20);
  r[4] = _mm256_permute2x128_si256(abcd_04, efgh_04, 0x31);
  r[1] = _mm256_permute2x128_si256(abcd_15, efgh_15, 0x20);
  r[5] = _mm256_permute2x128_si256(abcd_15, efgh_15, 0x31);
  r[2] = _mm256_permute2x128_si256(abcd_26, efgh_26, 0x20);
  r[6] = _mm256_permute2x128_si256(abcd_26, efgh_26, 0x31);
  r[3] = _mm256_permute2x128_si256(abcd_37, efgh_37, 0x20);
  r[7] = _mm256_permute2x128_si256(abcd_37, efgh_37, 0x31);
}

inline void load_transposed(const uint8_t* const* in, size_t off, V m[16]) {
  // The inputs are 8 streams 1 KiB apart; fetching a few blocks ahead keeps the
  // loads from stalling the rounds.
  for (int j = 0; j < 8; ++j) _mm_prefetch(reinterpret_cast<const char*>(in[j] + off + 256), _MM_HINT_T0);
  for (int half = 0; half < 2; ++half) {
    __m256i r[8];
    for (int j = 0; j < 8; ++j)
      r[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[j] + off + 32 * half));
    transpose8(r);
    for (int j = 0; j < 8; ++j) m[8 * half + j] = V(r[j]);
  }
}

// Chaining values are 8 rows of 8 words: one transpose each way.
inline void load_cvs_transposed(const uint8_t* const* cvs, V h[8]) {
  __m256i r[8];
  for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cvs[j]));
  transpose8(r);
  for (int i = 0; i < 8; ++i) h[i] = V(r[i]);
}

inline void store_cvs_transposed(V h[8], uint8_t* const* out) {
  __m256i r[8];
  for (int i = 0; i < 8; ++i) r[i] = __m256i(h[i]);
  transpose8(r);
  for (int j = 0; j < 8; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[j]), r[j]);
}

#include "blake3_simd_kernel.inc"
}  // namespace

namespace vesk_blake3::detail {

void hash_many_avx2(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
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
  // results are dropped. Cheaper than the narrower kernels once 5 or more remain.
  if (num_inputs >= 5) {
    const uint8_t* padded[LANES];
    for (size_t j = 0; j < LANES; ++j) padded[j] = inputs[j < num_inputs ? j : num_inputs - 1];
    uint8_t tmp[LANES * 32];
    hash_lanes(padded, blocks, key, counter, increment_counter, flags, flags_start, flags_end, tmp);
    __builtin_memcpy(out, tmp, num_inputs * 32);
    return;
  }
  hash_many_sse41(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

// Below 5 blocks the 4-lane kernel wastes fewer lanes for the same work per vector.
void compress_each_avx2(size_t n, const uint8_t* const* cvs, const uint8_t* const* blocks, const uint64_t* counters,
                        const uint8_t* block_lens, const uint8_t* flags, uint8_t* const* out) {
  compress_each_lanes(n, cvs, blocks, counters, block_lens, flags, out, 5, compress_each_sse41);
}

}  // namespace vesk_blake3::detail
