// Private: 32-byte ids compared as four words. The commit compares ids with constants
// (reserved tokens, the registry, zero) several times a mutation; the array's operator==
// is a call to the library's memcmp each time.
#pragma once

#include <cstdint>
#include <cstring>

#include "ormek_state/ledger.hpp"

namespace ormek_state::hash_words {

inline bool same(const Hash32& a, const Hash32& b) noexcept {
  uint64_t x[4], y[4];
  std::memcpy(x, a.data(), 32);
  std::memcpy(y, b.data(), 32);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
}

inline bool zero(const Hash32& a) noexcept {
  uint64_t x[4];
  std::memcpy(x, a.data(), 32);
  return (x[0] | x[1] | x[2] | x[3]) == 0;
}

}  // namespace ormek_state::hash_words
