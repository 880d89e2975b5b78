// Byte-wise exclusive-or kernels of the shard coding: one parity over many equal-length
// sources, and one source folded into a destination. Chosen once at run time (AVX-512, else
// AVX2, else 16-byte vectors); every choice gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk_dezuro::detail {

// dst[t] = srcs[0][t] ^ srcs[1][t] ^ ... for t < len (all zero when there is no source).
// dst may be one of the sources (the same pointer), never a partial overlap; no alignment needed.
void xor_parity(std::span<const uint8_t* const> srcs, uint8_t* dst, size_t len) noexcept;

// dst[t] ^= src[t] for t < len.
void xor_into(uint8_t* dst, const uint8_t* src, size_t len) noexcept;

// The kernels behind xor_parity (srcs not empty), for the tests to hold each to the same
// bytes; one the CPU lacks must not be called (`kernel_runs`).
enum class XorKernel : uint8_t { Sse2, Avx2, Avx512 };
bool kernel_runs(XorKernel k) noexcept;
void xor_parity_with(XorKernel k, std::span<const uint8_t* const> srcs, uint8_t* dst, size_t len) noexcept;

}  // namespace vesk_dezuro::detail
