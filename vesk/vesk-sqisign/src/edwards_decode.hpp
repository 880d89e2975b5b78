// Compressed edwards25519 point decoding (private to vesk-sqisign).
#pragma once

#include <cstdint>

namespace vesk_sqisign::detail {

// Whether the 32 bytes decode to a curve point the way the plain verification decodes
// public keys: y is read from the low 255 bits modulo p, the top bit only chooses the
// sign of x. Thread-safe, variable time.
bool edwards_y_has_point(const uint8_t encoded[32]) noexcept;

// Whether the 32 bytes decode (as above) to a point P with 8P not the neutral element.
// The decoding is variable time; the final comparison with the neutral element is not.
bool edwards_has_large_order(const uint8_t encoded[32]) noexcept;

}  // namespace vesk_sqisign::detail
