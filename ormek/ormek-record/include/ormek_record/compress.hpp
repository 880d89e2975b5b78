// Version-2 payloads through the zstd library, with the built-in dictionary.
// Each thread keeps its own compression context (level 3) and decompression context,
// created on first use and freed when the thread ends; no call takes a lock.
#pragma once

#include <string>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_record {

// An I/O-style failure of the zstd library; `message` is the library's name for the
// error (ZSTD_getErrorName), or the context-creation text.
struct IoError {
  std::string message;
  const std::string& to_string() const noexcept { return message; }
};

inline constexpr const char* kContextCreationFailed =
    "zstd returned null pointer when creating new context";
// Largest body c::v2_decompress produces.
inline constexpr size_t kMaxDecompressedSize = size_t{64} << 20;
inline constexpr size_t kMinDecompressCapacity = 1024;

namespace c {

// One zstd frame of `body` made with the built-in dictionary at level 3 (dictionary id
// and content size recorded, no checksum).
vesk_core::Result<vesk_core::Bytes, IoError> v2_compress(vesk_core::ByteSpan body);
// The same frame after `front` zero bytes (room for a caller's own header), in a result
// sized exactly, so the frame needs no copy into a larger record afterwards.
vesk_core::Result<vesk_core::Bytes, IoError> v2_compress_after(vesk_core::ByteSpan body, size_t front);

// The body of a version-2 payload. The output may reach the frame's content size (16x
// the payload when unstated), clamped to [1 KiB, 64 MiB]; a larger body fails with zstd's
// "Destination buffer is too small". Up to 64x the payload (at least 1 MiB) the output is
// sized once; a frame that states more grows it only as far as it really decodes, with
// the same results and error texts as zstd's one-shot call. `max_out` lowers the 64 MiB
// cap: a body past it fails the same way, after at most max_out + 1 bytes were written.
vesk_core::Result<vesk_core::Bytes, IoError> v2_decompress(vesk_core::ByteSpan payload,
                                                           size_t max_out = kMaxDecompressedSize);

// The front of a payload's body: its zstd frames (with the built-in dictionary when
// `dictionary`, version 2; without, version 1) inflated only until `want` bytes came out
// or the input ended, whichever is first: `body` holds them and `whole` says the last
// frame ended (the body is all there). What inflating it costs is bounded by `want`,
// not by the frame's size; a frame that fails inside that front is an error.
struct Prefix {
  vesk_core::Bytes body;
  bool whole = false;
};
vesk_core::Result<Prefix, IoError> decompress_prefix(vesk_core::ByteSpan payload, size_t want, bool dictionary);

// The output capacity v2_decompress reserves for `payload` (exposed for tests).
size_t v2_decompress_capacity(vesk_core::ByteSpan payload) noexcept;

}  // namespace c
}  // namespace ormek_record
