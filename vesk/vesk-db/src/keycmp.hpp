// Bytewise key order (internal): unsigned bytes, a proper prefix first. Keys are short
// (hashes, heights, counters), so comparing eight bytes at a time inline beats a call
// to memcmp on every step of a search.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vesk_core/bytes.hpp"

namespace vesk_db {

inline int compare_keys(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
  const size_t n = an < bn ? an : bn;
  if (n > 64) {
    const int c = std::memcmp(a, b, n);
    if (c != 0) return c;
  } else {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) {
        if constexpr (std::endian::native == std::endian::little) {
          x = __builtin_bswap64(x);
          y = __builtin_bswap64(y);
        }
        return x < y ? -1 : 1;
      }
    }
    for (; i < n; ++i) {
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
  }
  return an < bn ? -1 : (an > bn ? 1 : 0);
}

inline int compare_keys(vesk_core::ByteSpan a, vesk_core::ByteSpan b) {
  return compare_keys(a.data(), a.size(), b.data(), b.size());
}

}  // namespace vesk_db
