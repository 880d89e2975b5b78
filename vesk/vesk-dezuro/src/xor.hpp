// Byte-wise exclusive-or kernels of the shard coding: one parity over many equal-length
// sources, and one source folded into a destination. Chosen at run time (AVX2 when the CPU
// has it, else 16-byte vectors); every choice gives the same bytes.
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

}  // namespace vesk_dezuro::detail
