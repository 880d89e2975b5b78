// Wallet key derivation shared by both pool generations: every spend key and blinding is
// recomputed from the 32-byte wallet seed, and the derivation index of each note a spend
// creates follows from the anchor and the spent note's position. Pure; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "ormek_shield/field.hpp"

namespace ormek_shield::wallet {

inline constexpr std::string_view kDomain = "ormek-shielded-wallet-v1";

// BLAKE3("ormek-shielded-wallet-v1" | label | seed | index u64 LE), first 8 bytes as a
// u64 LE, p subtracted once when at or above p.
Felt derive(const std::array<uint8_t, 32>& seed, std::string_view label, uint64_t index);

// The derivation index of output n of a spend: bit 31 set, bits 1..15 the position's low
// 15 bits, bit 0 the output number's low bit, bits 16..30 from BLAKE3("ormek-shielded-
// wallet-v1" | "out-index" | context | position >> 15 | n >> 1). Always in [2^31, 2^32).
uint64_t output_derivation_index(const std::array<uint8_t, 32>& context, uint64_t position, uint64_t n);

}  // namespace ormek_shield::wallet
