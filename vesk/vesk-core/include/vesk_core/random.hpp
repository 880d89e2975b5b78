// Operating-system randomness (getrandom). Thread-safe.
#pragma once

#include "vesk_core/bytes.hpp"

namespace vesk_core {

// Fills `out` from the kernel's CSPRNG. Blocks only until the pool is first seeded;
// aborts the process if the kernel refuses, since no caller can continue safely
// without randomness.
void os_random(MutByteSpan out) noexcept;

template <size_t N>
ByteArray<N> os_random_array() noexcept {
  ByteArray<N> a;
  os_random(a);
  return a;
}
uint64_t os_random_u64() noexcept;

}  // namespace vesk_core
