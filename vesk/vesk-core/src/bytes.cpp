#include "vesk_core/bytes.hpp"

#include <string.h>

namespace vesk_core {

bool ct_equal(ByteSpan a, ByteSpan b) noexcept {
  if (a.size() != b.size()) return false;
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

void secure_wipe(void* p, size_t n) noexcept {
  if (n == 0 || p == nullptr) return;
  explicit_bzero(p, n);
}

}  // namespace vesk_core
