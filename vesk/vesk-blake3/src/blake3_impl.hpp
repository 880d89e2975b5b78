// Private: the tree-hashing kernels shared by the portable and SIMD code paths.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk_blake3::detail {

inline constexpr uint8_t MSG_SCHEDULE[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// Hashes `num_inputs` inputs of `blocks` whole blocks each, writing one 32-byte chaining
// value per input to `out`. The counter of input i is counter + i when
// increment_counter is set. flags_start / flags_end are added to the first / last block.
using HashManyFn = void (*)(const uint8_t* const* inputs, size_t num_inputs, size_t blocks,
                            const uint32_t key[8], uint64_t counter, bool increment_counter,
                            uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out);

void hash_many_portable(const uint8_t* const* inputs, size_t num_inputs, size_t blocks,
                        const uint32_t key[8], uint64_t counter, bool increment_counter, uint8_t flags,
                        uint8_t flags_start, uint8_t flags_end, uint8_t* out);
void hash_many_sse41(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                     uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                     uint8_t flags_end, uint8_t* out);
void hash_many_avx2(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                    uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                    uint8_t flags_end, uint8_t* out);
void hash_many_avx512(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                      uint8_t flags_end, uint8_t* out);

// Compresses `n` independent blocks side by side, each with its own chaining value
// (32 bytes, little-endian words), 64-byte block (zero-padded past block_lens[i]),
// counter, length and flags, with the full round count. Chaining value i goes to out[i],
// which may be cvs[i].
using CompressEachFn = void (*)(size_t n, const uint8_t* const* cvs, const uint8_t* const* blocks,
                                const uint64_t* counters, const uint8_t* block_lens, const uint8_t* flags,
                                uint8_t* const* out);

void compress_each_portable(size_t n, const uint8_t* const* cvs, const uint8_t* const* blocks,
                            const uint64_t* counters, const uint8_t* block_lens, const uint8_t* flags,
                            uint8_t* const* out);
void compress_each_sse41(size_t n, const uint8_t* const* cvs, const uint8_t* const* blocks,
                         const uint64_t* counters, const uint8_t* block_lens, const uint8_t* flags,
                         uint8_t* const* out);
void compress_each_avx2(size_t n, const uint8_t* const* cvs, const uint8_t* const* blocks, const uint64_t* counters,
                        const uint8_t* block_lens, const uint8_t* flags, uint8_t* const* out);
void compress_each_avx512(size_t n, const uint8_t* const* cvs, const uint8_t* const* blocks,
                          const uint64_t* counters, const uint8_t* block_lens, const uint8_t* flags,
                          uint8_t* const* out);

inline constexpr size_t MAX_SIMD_DEGREE = 16;

struct Dispatch {
  HashManyFn hash_many;
  CompressEachFn compress_each;
  size_t degree;
  const char* name;
};
const Dispatch& dispatch() noexcept;

// Tests pin the level every multi-lane path takes ("avx512", "avx2", "sse41",
// "portable"); a level this CPU lacks, or an unknown name, is refused (returns false).
// `use_simd_level(nullptr)` goes back to the one chosen from the CPU.
bool use_simd_level(const char* name) noexcept;

// One compression of one block, on the portable code or SSE4.1 (row-wise); both give the
// same words. `compress` / `compress_in_place` take the SSE4.1 form when the CPU has it.
void compress_in_place_portable(uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                                uint8_t flags, unsigned rounds) noexcept;
void compress_portable(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                       uint8_t flags, unsigned rounds, uint32_t out[16]) noexcept;
void compress_in_place_sse41(uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                             uint8_t flags, unsigned rounds) noexcept;
void compress_sse41(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter, uint8_t flags,
                    unsigned rounds, uint32_t out[16]) noexcept;

// Which single-block form runs: chosen from the CPU at first use. Tests switch it to run
// every public function on each form; `use_sse41_compress(true)` on a CPU without
// SSE4.1 is refused (returns false).
bool sse41_compress_active() noexcept;
bool use_sse41_compress(bool on) noexcept;

}  // namespace vesk_blake3::detail
