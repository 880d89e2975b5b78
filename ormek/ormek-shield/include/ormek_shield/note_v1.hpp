// v1 notes (MiMC commitments), the 32-byte v1 wire element and the pool-generation tag.
// Wire element: bytes 0..7 the canonical value (u64 LE), bytes 8..31 zero.
// Everything here is a pure function of its inputs.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "ormek_shield/field.hpp"
#include "vesk_core/result.hpp"

namespace ormek_shield::note_v1 {

using Wire = std::array<uint8_t, 32>;

// "ORMEK_PK": separates the owner-key hash from the other uses of compress2.
inline constexpr Felt PK_DOMAIN = domain_constant("ORMEK_PK");

enum class PoolGeneration : uint8_t { V1 = 1, V7 = 7 };
// The generation of a stored byte, or "unknown pool generation {byte}".
vesk_core::Result<PoolGeneration, std::string> pool_generation_try_from(uint8_t byte);

// Error of v1 decoding and of v1 note and pool construction.
struct NoteError {
  enum class Kind { NonCanonical, NonZeroPadding, ValueOutOfRange, BadLeafCount } kind;
  unsigned __int128 value = 0;  // NonCanonical
  size_t index = 0;             // NonZeroPadding
  uint64_t amount = 0;          // ValueOutOfRange
  uint32_t bits = 0;            // ValueOutOfRange
  size_t count = 0;             // BadLeafCount

  static NoteError non_canonical(unsigned __int128 v) { return {Kind::NonCanonical, v}; }
  static NoteError non_zero_padding(size_t i) { return {Kind::NonZeroPadding, 0, i}; }
  static NoteError value_out_of_range(uint64_t amount, uint32_t bits) {
    return {Kind::ValueOutOfRange, 0, 0, amount, bits};
  }
  static NoteError bad_leaf_count(size_t count) { return {Kind::BadLeafCount, 0, 0, 0, 0, count}; }
  // The message the system shows.
  std::string message() const;
  friend bool operator==(const NoteError&, const NoteError&) = default;
};

// A v1 note; the spend key is secret.
struct Note {
  Felt value;
  Felt blinding;
  Felt spend_key;

  // compress2(spend_key, PK_DOMAIN)
  Felt owner_pk() const;
  // compress2(compress2(value, blinding), owner_pk)
  Felt commitment() const;
  // compress2(spend_key, position mod p)
  Felt nullifier(uint64_t position) const;
};

Wire to_wire(Felt element);
// Padding is checked first (first non-zero byte of 8..31), then canonicity.
vesk_core::Result<Felt, NoteError> from_wire(std::span<const uint8_t, 32> bytes);

}  // namespace ormek_shield::note_v1
