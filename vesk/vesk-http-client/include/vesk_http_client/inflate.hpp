// Decoding of a Zstandard-coded answer body ("Content-Encoding: zstd") under a cap on the
// decoded size, on libzstd. Pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_core/result.hpp"

namespace vesk_http_client {

// Answer bodies decode to at most this many bytes (256 MiB).
inline constexpr std::size_t kMaxInflated = std::size_t{256} << 20;

inline constexpr std::string_view kInflatedTooLong = "decoded body longer than the cap";
inline constexpr std::string_view kLegacyFrame = "zstd: a pre-1.0 frame, which the format does not define";

// Decodes a Zstandard stream: one or more frames back to back (skippable frames allowed;
// empty input decodes to nothing). Exactly `max_out` bytes of output pass; one more is
// refused with kInflatedTooLong ("decoded body longer than the cap (N bytes)"), before any
// decoding when the first frame declares a larger size. The output buffer never grows past
// `max_out`, and the decoder's own window is held to 128 MiB (libzstd's default limit).
// A pre-1.0 ("legacy") frame anywhere is refused with kLegacyFrame.
// Other failures: "zstd: " and libzstd's words (corrupt data, a frame giving other than
// the size it declares, a bad checksum, a window too large), or "zstd stream ends inside a
// frame".
vesk_core::Result<std::vector<std::uint8_t>, std::string> inflate_zstd(std::span<const std::uint8_t> coded,
                                                                       std::size_t max_out = kMaxInflated);

}  // namespace vesk_http_client
