// Field elements of the shielded pool: the Goldilocks field of the STARK engine.
#pragma once

#include <string>

#include "vesk_stark/field.hpp"

namespace ormek_shield {

using Felt = vesk_stark::Felt;
inline constexpr uint64_t kModulus = vesk_stark::kModulus;

// The field element whose value is eight ASCII bytes read as a big-endian integer.
constexpr Felt domain_constant(const char (&ascii)[9]) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(ascii[i]);
  return Felt(v);
}

// Decimal text of an unsigned 128-bit integer.
std::string u128_to_string(unsigned __int128 v);

}  // namespace ormek_shield
