// The lane-A word: one BLAKE3 compression (all seven rounds) of a single block holding
// the first min(len, 56) header bytes and the nonce as u64 LE, counter 0, flags
// CHUNK_START | CHUNK_END | ROOT. For headers of at most 56 bytes (mining headers are 32)
// it equals the first 8 bytes, little-endian, of BLAKE3(header | nonce LE). Pure,
// thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "vesk_core/bytes.hpp"

namespace vesk_miner::pow {

// Output words 0 and 1 of the compression, as one u64 (word 0 low).
uint64_t lane_a_word(vesk_core::ByteSpan header, uint64_t nonce) noexcept;

// Output words 0..7 of the compression of `block` (its first 64 bytes, zero-padded) with
// block length b = min(size, 64).
std::array<uint32_t, 8> compress8(vesk_core::ByteSpan block) noexcept;

// The batch forms: element i is the lane-A word of nonce base + i (wrapping). They give
// the same words as lane_a_word. `blake4_words_x8` picks its form once per process: AVX2
// when the processor has it, else one compression per nonce.
std::array<uint64_t, 8> blake4_words_x8(vesk_core::ByteSpan header, uint64_t base) noexcept;
std::array<uint64_t, 8> blake4_words_x8_scalar(vesk_core::ByteSpan header, uint64_t base) noexcept;
// Preconditions: has_avx2() / has_avx512() (the processor would fault otherwise).
std::array<uint64_t, 8> blake4_words_x8_avx2(vesk_core::ByteSpan header, uint64_t base) noexcept;
std::array<uint64_t, 16> blake4_words_x16_avx512(vesk_core::ByteSpan header, uint64_t base) noexcept;

bool has_avx2() noexcept;    // AVX2 usable (processor and operating system), tested once
bool has_avx512() noexcept;  // AVX-512F usable, tested once

enum class Form { scalar, avx2, avx512 };
Form best_form() noexcept;  // the widest usable form
const char* form_name(Form form) noexcept;

// The lowest-scanned nonce of start, start + 1, ... (count nonces, wrapping) whose word is
// at most `target`, with that word; none when no word meets it. Runs the widest form not
// wider than `form` that the processor has.
struct Find {
  uint64_t nonce = 0;
  uint64_t word = 0;
  bool operator==(const Find&) const = default;
};
std::optional<Find> scan(vesk_core::ByteSpan header, uint64_t start, uint64_t count, uint64_t target,
                         Form form = best_form()) noexcept;

// A lane-A word meets a target when it is at most the target.
constexpr bool meets(uint64_t word, uint64_t target) noexcept { return word <= target; }

// The target of b difficulty bits: 2^64 - 1 shifted right by min(b, 63).
constexpr uint64_t target_for_bits(uint32_t bits) noexcept { return UINT64_MAX >> (bits < 63 ? bits : 63); }

}  // namespace vesk_miner::pow
