// Shared fixtures of the coding and manifest tests.
#pragma once

#include <string>
#include <string_view>

#include "vesk_blake3/blake3.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/hex.hpp"

namespace vesk_dezuro::test {

// Byte t is (31 t + 7) mod 256: no run of zeros, so padding shows.
inline vesk_core::Bytes artifact(size_t len) {
  vesk_core::Bytes out(len);
  for (size_t t = 0; t < len; ++t) out[t] = uint8_t(31 * t + 7);
  return out;
}

inline vesk_core::ByteSpan text(std::string_view s) { return vesk_core::as_bytes(s); }

inline vesk_core::Hash32 h(std::string_view s) { return vesk_blake3::hash(s); }

inline constexpr std::string_view kKeyMaterial = "dezuro shard key of a test store";

}  // namespace vesk_dezuro::test
