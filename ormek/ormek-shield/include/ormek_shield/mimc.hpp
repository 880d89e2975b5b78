// MiMC-Feistel two-to-one compression, the node hash of the v1 pool.
// 63 rounds of (x, y) -> (y + (x + c_r)^7, x); the result is x. Pure and thread-safe.
#pragma once

#include <array>

#include "ormek_shield/field.hpp"

namespace ormek_shield::mimc {

inline constexpr size_t kRounds = 63;

// c_k = SplitMix64's output mix applied to 0x9E3779B97F4A7C15 + k, reduced mod p (k < 64).
constexpr uint64_t round_constant_raw(uint64_t k) {
  uint64_t z = 0x9E3779B97F4A7C15ULL + k;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

constexpr std::array<Felt, 64> make_round_constants() {
  std::array<Felt, 64> c{};
  for (uint64_t k = 0; k < 64; ++k) c[k] = Felt(round_constant_raw(k));
  return c;
}
inline constexpr std::array<Felt, 64> kRoundConstants = make_round_constants();

Felt compress2(Felt left, Felt right);

}  // namespace ormek_shield::mimc
