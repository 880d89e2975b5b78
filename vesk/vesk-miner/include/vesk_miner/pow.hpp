// The lane-A word: one BLAKE3 compression (all seven rounds) of a single block holding
// the first min(len, 56) header bytes and the nonce as u64 LE, counter 0, flags
// CHUNK_START | CHUNK_END | ROOT. For headers of at most 56 bytes (mining headers are 32)
// it equals the first 8 bytes, little-endian, of BLAKE3(header | nonce LE). Pure,
// thread-safe.
#pragma once

#include <cstdint>

#include "vesk_core/bytes.hpp"

namespace vesk_miner::pow {

// Output words 0 and 1 of the compression, as one u64 (word 0 low).
uint64_t lane_a_word(vesk_core::ByteSpan header, uint64_t nonce) noexcept;

// A lane-A word meets a target when it is at most the target.
constexpr bool meets(uint64_t word, uint64_t target) noexcept { return word <= target; }

// The target of b difficulty bits: 2^64 - 1 shifted right by min(b, 63).
constexpr uint64_t target_for_bits(uint32_t bits) noexcept { return UINT64_MAX >> (bits < 63 ? bits : 63); }

}  // namespace vesk_miner::pow
