#include "xor.hpp"

#include <cstring>

#include <immintrin.h>

namespace vesk_dezuro::detail {
namespace {

void tail_parity(std::span<const uint8_t* const> srcs, uint8_t* dst, size_t len, size_t done) noexcept {
  for (size_t t = done; t < len; ++t) {
    uint8_t v = srcs[0][t];
    for (size_t i = 1; i < srcs.size(); ++i) v = uint8_t(v ^ srcs[i][t]);
    dst[t] = v;
  }
}

// Four vector lanes of the destination stay in registers while every source is folded in,
// so each source byte is loaded once and the destination written once; a pass of one lane
// finishes what is left before the byte tail. (A macro, not a template: the intrinsics must
// be expanded inside each function's own target.)
#define VESK_DEZURO_PARITY(V, LOAD, STORE, XOR)                      \
  constexpr size_t W = sizeof(V);                                   \
  const size_t m = srcs.size();                                     \
  size_t done = 0;                                                  \
  for (; done + 4 * W <= len; done += 4 * W) {                      \
    const uint8_t* p = srcs[0] + done;                              \
    V a = LOAD((const V*)p), b = LOAD((const V*)(p + W));           \
    V c = LOAD((const V*)(p + 2 * W)), d = LOAD((const V*)(p + 3 * W)); \
    for (size_t i = 1; i < m; ++i) {                                \
      p = srcs[i] + done;                                           \
      a = XOR(a, LOAD((const V*)p));                                \
      b = XOR(b, LOAD((const V*)(p + W)));                          \
      c = XOR(c, LOAD((const V*)(p + 2 * W)));                      \
      d = XOR(d, LOAD((const V*)(p + 3 * W)));                      \
    }                                                               \
    STORE((V*)(dst + done), a);                                     \
    STORE((V*)(dst + done + W), b);                                 \
    STORE((V*)(dst + done + 2 * W), c);                             \
    STORE((V*)(dst + done + 3 * W), d);                             \
  }                                                                 \
  for (; done + W <= len; done += W) {                              \
    V a = LOAD((const V*)(srcs[0] + done));                         \
    for (size_t i = 1; i < m; ++i) a = XOR(a, LOAD((const V*)(srcs[i] + done))); \
    STORE((V*)(dst + done), a);                                     \
  }                                                                 \
  tail_parity(srcs, dst, len, done)

__attribute__((target("avx512f"))) void parity_avx512(std::span<const uint8_t* const> srcs, uint8_t* dst,
                                                      size_t len) noexcept {
  VESK_DEZURO_PARITY(__m512i, _mm512_loadu_si512, _mm512_storeu_si512, _mm512_xor_si512);
}

__attribute__((target("avx2"))) void parity_avx2(std::span<const uint8_t* const> srcs, uint8_t* dst,
                                                 size_t len) noexcept {
  VESK_DEZURO_PARITY(__m256i, _mm256_loadu_si256, _mm256_storeu_si256, _mm256_xor_si256);
}

void parity_sse2(std::span<const uint8_t* const> srcs, uint8_t* dst, size_t len) noexcept {
  VESK_DEZURO_PARITY(__m128i, _mm_loadu_si128, _mm_storeu_si128, _mm_xor_si128);
}

#undef VESK_DEZURO_PARITY

using Kernel = void (*)(std::span<const uint8_t* const>, uint8_t*, size_t) noexcept;

Kernel pick() noexcept {
  if (kernel_runs(XorKernel::Avx512)) return parity_avx512;
  if (kernel_runs(XorKernel::Avx2)) return parity_avx2;
  return parity_sse2;
}

}  // namespace

bool kernel_runs(XorKernel k) noexcept {
  switch (k) {
    case XorKernel::Avx512:
      return __builtin_cpu_supports("avx512f");
    case XorKernel::Avx2:
      return __builtin_cpu_supports("avx2");
    case XorKernel::Sse2:
      return true;
  }
  return false;
}

void xor_parity_with(XorKernel k, std::span<const uint8_t* const> srcs, uint8_t* dst, size_t len) noexcept {
  switch (k) {
    case XorKernel::Avx512:
      parity_avx512(srcs, dst, len);
      return;
    case XorKernel::Avx2:
      parity_avx2(srcs, dst, len);
      return;
    case XorKernel::Sse2:
      parity_sse2(srcs, dst, len);
      return;
  }
}

void xor_parity(std::span<const uint8_t* const> srcs, uint8_t* dst, size_t len) noexcept {
  if (srcs.empty()) {
    if (len) std::memset(dst, 0, len);
    return;
  }
  static const Kernel kernel = pick();
  kernel(srcs, dst, len);
}

void xor_into(uint8_t* dst, const uint8_t* src, size_t len) noexcept {
  const uint8_t* two[2] = {dst, src};
  xor_parity(two, dst, len);
}

}  // namespace vesk_dezuro::detail
