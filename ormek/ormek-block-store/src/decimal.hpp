// Decimal text of an unsigned 64-bit number: digits only, none on anything else or overflow.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ormek_block_store {

inline std::optional<uint64_t> decimal_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace ormek_block_store
