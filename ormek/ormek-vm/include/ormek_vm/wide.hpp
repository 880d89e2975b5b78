// floor(a * b / d) with the full 256-bit product: none when d is 0 or the quotient does
// not fit 128 bits. Never saturates, so a caller cannot compare or pay a wrong amount.
#pragma once

#include <cstdint>
#include <optional>

namespace ormek_vm {

using u128 = unsigned __int128;

inline std::optional<u128> mul_div(u128 a, u128 b, u128 d) {
  if (d == 0) return std::nullopt;
  u128 p = 0;
  if (!__builtin_mul_overflow(a, b, &p)) return p / d;
  const u128 m64 = ~uint64_t(0);
  const u128 a0 = a & m64, a1 = a >> 64, b0 = b & m64, b1 = b >> 64;
  const u128 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const u128 mid = (p00 >> 64) + (p01 & m64) + (p10 & m64);
  const u128 lo = (p00 & m64) | (mid << 64);
  const u128 hi = p11 + (p01 >> 64) + (p10 >> 64) + (mid >> 64);
  if (hi >= d) return std::nullopt;
  u128 r = hi, q = 0;
  for (int i = 127; i >= 0; --i) {
    const bool carry = (r >> 127) != 0;
    r = (r << 1) | ((lo >> i) & 1);
    if (carry || r >= d) {
      r -= d;
      q |= u128(1) << i;
    }
  }
  return q;
}

}  // namespace ormek_vm
