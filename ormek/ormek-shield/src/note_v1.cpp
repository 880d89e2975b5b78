/*
 * Builds v1 notes from single field elements: owner key, commitment and nullifier are all MiMC
 * compressions, and from_wire reverses to_wire for the 32-byte form.
 */
#include "ormek_shield/note_v1.hpp"

#include "ormek_shield/mimc.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_shield::note_v1 {

using vesk_core::Err;

vesk_core::Result<PoolGeneration, std::string> pool_generation_try_from(uint8_t byte) {
  if (byte == 1) return PoolGeneration::V1;
  if (byte == 7) return PoolGeneration::V7;
  return Err("unknown pool generation " + std::to_string(byte));
}

std::string NoteError::message() const {
  switch (kind) {
    case Kind::NonCanonical:
      return "non-canonical field encoding: value " + u128_to_string(value) + " >= p";
    case Kind::NonZeroPadding:
      return "wire bytes 8..32 must be zero padding, found a nonzero byte at index " + std::to_string(index);
    case Kind::ValueOutOfRange:
      return "amount " + std::to_string(amount) + " exceeds the range bound 2^" + std::to_string(bits);
    case Kind::BadLeafCount:
      return "a shielded pool needs a power-of-two leaf count >= 2, got " + std::to_string(count);
  }
  return {};
}

Felt Note::owner_pk() const { return mimc::compress2(spend_key, PK_DOMAIN); }

// The argument order is part of the format: swapping any pair gives another commitment.
Felt Note::commitment() const { return mimc::compress2(mimc::compress2(value, blinding), owner_pk()); }

// Binding the leaf position gives the same note a different nullifier at another leaf.
Felt Note::nullifier(uint64_t position) const { return mimc::compress2(spend_key, Felt(position)); }

Wire to_wire(Felt element) {
  Wire w{};
  vesk_core::store_le64(w.data(), element.value());
  return w;
}

vesk_core::Result<Felt, NoteError> from_wire(std::span<const uint8_t, 32> bytes) {
  // Padding and range are both enforced so that an element has exactly one wire form; otherwise a
  // value of p could pass as a second spelling of 0. The error names the first nonzero byte.
  for (size_t i = 8; i < 32; ++i)
    if (bytes[i] != 0) return Err(NoteError::non_zero_padding(i));
  const uint64_t v = vesk_core::load_le64(bytes.data());
  if (v >= kModulus) return Err(NoteError::non_canonical(v));
  return Felt::from_canonical(v);
}

}  // namespace ormek_shield::note_v1
