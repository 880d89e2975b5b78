/*
 * XORs equal-length buffers together in blocks of two vectors. `xor_parity` settles the case of no
 * sources, then picks the 32-byte or the 16-byte kernel; both expand from one macro and leave the
 * bytes after the last full block to `tail_parity`. `xor_into` is the same operation with the
 * destination as first source.
 */
#include "xor.hpp"

#include <cstring>

#include <immintrin.h>

namespace vesk_dezuro::detail {
namespace {

// Two vector lanes of the destination stay in registers while every source is folded in,
// so each source byte is loaded once and the destination written once.
#define VESK_DEZURO_PARITY_LANES(V, LOAD, STORE, XOR)                        \
  constexpr size_t W = sizeof(V);                                           \
  const size_t m = srcs.size();                                             \
  size_t done = 0;                                                          \
  for (; done + 2 * W <= len; done += 2 * W) {                              \
    V a = LOAD(reinterpret_cast<const V*>(srcs[0] + done));                 \
    V b = LOAD(reinterpret_cast<const V*>(srcs[0] + done + W));             \
    for (size_t i = 1; i < m; ++i) {                                        \
      a = XOR(a, LOAD(reinterpret_cast<const V*>(srcs[i] + done)));         \
      b = XOR(b, LOAD(reinterpret_cast<const V*>(srcs[i] + done + W)));     \
    }                                                                       \
    STORE(reinterpret_cast<V*>(dst + done), a);                             \
    STORE(reinterpret_cast<V*>(dst + done + W), b);                         \
  }                                                                         \
  tail_parity(srcs, dst, len, done)

// Needs at least one source. For 100 bytes the AVX2 kernel stops at 64 and leaves 36 here, the
// SSE2 kernel stops at 96 and leaves 4.
void tail_parity(std::span<const uint8_t* const> srcs, uint8_t* dst, size_t len, size_t done) noexcept {
  for (size_t t = done; t < len; ++t) {
    uint8_t v = srcs[0][t];
    for (size_t i = 1; i < srcs.size(); ++i) v = uint8_t(v ^ srcs[i][t]);
    dst[t] = v;
  }
}

// The attribute allows AVX2 instructions in this function alone, so the rest of the file still
// runs on CPUs without them. Call it only after `has_avx2` returned true.
__attribute__((target("avx2"))) void parity_avx2(std::span<const uint8_t* const> srcs, uint8_t* dst,
                                                 size_t len) noexcept {
  VESK_DEZURO_PARITY_LANES(__m256i, _mm256_loadu_si256, _mm256_storeu_si256, _mm256_xor_si256);
}

void parity_sse2(std::span<const uint8_t* const> srcs, uint8_t* dst, size_t len) noexcept {
  VESK_DEZURO_PARITY_LANES(__m128i, _mm_loadu_si128, _mm_storeu_si128, _mm_xor_si128);
}

#undef VESK_DEZURO_PARITY_LANES

// The CPU is asked once; initialisation of a local static is thread-safe.
bool has_avx2() noexcept {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

void xor_parity(std::span<const uint8_t* const> srcs, uint8_t* dst, size_t len) noexcept {
  // The kernels read `srcs[0]` unconditionally, so an empty list must end here. The length test
  // keeps a possibly null `dst` away from memset.
  if (srcs.empty()) {
    if (len) std::memset(dst, 0, len);
    return;
  }
  if (has_avx2())
    parity_avx2(srcs, dst, len);
  else
    parity_sse2(srcs, dst, len);
}

void xor_into(uint8_t* dst, const uint8_t* src, size_t len) noexcept {
  // Listing `dst` as a source works because each block is loaded from every source before it is
  // stored.
  const uint8_t* two[2] = {dst, src};
  xor_parity(two, dst, len);
}

}  // namespace vesk_dezuro::detail
