// BLAKE3: hash, keyed hash, derive-key, extendable output and an incremental hasher,
// plus the single-block compression function (with a round count, for the proof of
// work's reduced-round variant). Long inputs use AVX-512 (F and VL), AVX2 or SSE4.1 when
// the CPU has them.
// All functions are thread-safe; a Hasher is a value owned by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vesk_core/bytes.hpp"

namespace vesk_blake3 {

using vesk_core::ByteSpan;
using vesk_core::Hash32;
using vesk_core::MutByteSpan;

inline constexpr size_t OUT_LEN = 32;
inline constexpr size_t KEY_LEN = 32;
inline constexpr size_t BLOCK_LEN = 64;
inline constexpr size_t CHUNK_LEN = 1024;
inline constexpr unsigned FULL_ROUNDS = 7;

// Domain flags of the compression function.
enum Flags : uint8_t {
  CHUNK_START = 1 << 0,
  CHUNK_END = 1 << 1,
  PARENT = 1 << 2,
  ROOT = 1 << 3,
  KEYED_HASH = 1 << 4,
  DERIVE_KEY_CONTEXT = 1 << 5,
  DERIVE_KEY_MATERIAL = 1 << 6,
};

inline constexpr std::array<uint32_t, 8> IV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                               0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

Hash32 hash(ByteSpan input) noexcept;
Hash32 keyed_hash(const Hash32& key, ByteSpan input) noexcept;
// Derive-key mode: `context` is a hard-coded, globally unique label.
Hash32 derive_key(std::string_view context, ByteSpan key_material) noexcept;
// Extendable output of plain hashing: fills `out` (any length).
void hash_xof(ByteSpan input, MutByteSpan out) noexcept;

inline Hash32 hash(std::string_view s) noexcept { return hash(vesk_core::as_bytes(s)); }

// Reads the output stream of a finalised hasher from any position.
class OutputReader {
 public:
  // Fills `out` with the next bytes of the stream and advances.
  void fill(MutByteSpan out) noexcept;
  void seek(uint64_t position) noexcept { position_ = position; }
  uint64_t position() const noexcept { return position_; }

 private:
  friend class Hasher;
  std::array<uint32_t, 8> input_cv_{};
  std::array<uint8_t, BLOCK_LEN> block_{};
  uint8_t block_len_ = 0;
  uint8_t flags_ = 0;
  uint64_t position_ = 0;
};

class Hasher {
 public:
  Hasher() noexcept;
  static Hasher keyed(const Hash32& key) noexcept;
  static Hasher derive_key(std::string_view context) noexcept;

  Hasher& update(ByteSpan input) noexcept;
  Hasher& update(std::string_view s) noexcept { return update(vesk_core::as_bytes(s)); }
  // Finalising does not consume the hasher: more input may follow.
  Hash32 finalize() const noexcept;
  void finalize_xof(MutByteSpan out) const noexcept;
  OutputReader finalize_xof_reader() const noexcept;
  void reset() noexcept;

 private:
  explicit Hasher(const std::array<uint32_t, 8>& key, uint8_t flags) noexcept;
  struct ChunkState {
    std::array<uint32_t, 8> cv;
    uint64_t chunk_counter = 0;
    std::array<uint8_t, BLOCK_LEN> buf{};
    uint8_t buf_len = 0;
    uint8_t blocks_compressed = 0;
    uint8_t flags = 0;
  };
  void push_cv(const std::array<uint32_t, 8>& cv, uint64_t chunk_counter) noexcept;
  OutputReader root_output() const noexcept;

  std::array<uint32_t, 8> key_;
  ChunkState chunk_;
  uint8_t cv_stack_len_ = 0;
  // Only the first cv_stack_len_ entries are meaningful; left uninitialised on purpose
  // (clearing 1.7 KiB would dominate the cost of hashing short inputs).
  std::array<std::array<uint32_t, 8>, 54> cv_stack_;
};

// The compression function on one 64-byte block. `rounds` is 7 for BLAKE3; the proof
// of work uses fewer. Writes the 16-word output state (the first 8 words are the next
// chaining value).
void compress(const std::array<uint32_t, 8>& cv, const uint8_t block[BLOCK_LEN], uint8_t block_len,
              uint64_t counter, uint8_t flags, std::array<uint32_t, 16>& out,
              unsigned rounds = FULL_ROUNDS) noexcept;
// Same, keeping only the new chaining value, in place.
void compress_in_place(std::array<uint32_t, 8>& cv, const uint8_t block[BLOCK_LEN], uint8_t block_len,
                       uint64_t counter, uint8_t flags, unsigned rounds = FULL_ROUNDS) noexcept;

// Inputs of at most one chunk (CHUNK_LEN bytes), hashed block by block without the
// hasher's set-up: many short hashes (ledger leaves) spend as much on that as on a block.
// `one_chunk_prefix` is the chaining value after every whole block before the input's
// last block; `one_chunk_finish` hashes the input from it. Two inputs of one length that
// differ only within their last block share the prefix. Inputs longer than a chunk are
// outside this contract (use `hash`).
std::array<uint32_t, 8> one_chunk_prefix(ByteSpan input) noexcept;
Hash32 one_chunk_finish(std::array<uint32_t, 8> prefix, ByteSpan input) noexcept;
inline Hash32 hash_one_chunk(ByteSpan input) noexcept { return one_chunk_finish(one_chunk_prefix(input), input); }

// Many independent 64-byte inputs at once (tree nodes: two 32-byte children side by
// side) on the widest SIMD path: for each i < inputs.size() / 64, out[32 i, 32 i + 32) =
// hash(inputs[64 i, 64 i + 64)). `inputs` holds a multiple of 64 bytes, `out` at least
// half as many, and the two do not overlap.
void hash_many_64(ByteSpan inputs, MutByteSpan out) noexcept;

// Many independent inputs at once: out[i] = hash(inputs[i]) for each i < inputs.size()
// (`out` holds as many). Inputs of a few chunks (header texts) are hashed side by side,
// the chunks of one position and the whole blocks of their last chunks on the widest
// SIMD kernel, then every input's final block and each level of their trees together,
// so a short input no longer leaves most lanes idle.
void hash_each(std::span<const ByteSpan> inputs, Hash32* out) noexcept;

// Which code path long inputs take on this CPU: "avx512", "avx2", "sse41" or "portable".
const char* simd_level() noexcept;

}  // namespace vesk_blake3
