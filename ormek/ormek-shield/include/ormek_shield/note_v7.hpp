// v7 notes (Rescue-Prime commitments) and four-element digests.
// Digest wire form: 32 bytes, bytes 8i..8i+7 the canonical d_i (u64 LE).
// Everything here is a pure function of its inputs.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "ormek_shield/field.hpp"
#include "vesk_core/result.hpp"

namespace ormek_shield::note_v7 {

using Wire = std::array<uint8_t, 32>;

inline constexpr Felt DOMAIN_VAL = domain_constant("ORM7_VAL");  // inner commitment
inline constexpr Felt DOMAIN_PK = domain_constant("ORM7__PK");   // owner public key
inline constexpr Felt DOMAIN_NF = domain_constant("ORM7__NF");   // nullifier
inline constexpr Felt DOMAIN_PAD = domain_constant("ORM7_PAD");  // padding leaf
inline constexpr uint32_t kValueBits = 58;
inline constexpr uint64_t kValueBound = uint64_t(1) << kValueBits;

struct NoteV7Error {
  enum class Kind { NonCanonicalLimb, ValueOutOfRange, BadLeafCount, LeafIndexOutOfRange } kind;
  size_t limb = 0;              // NonCanonicalLimb
  unsigned __int128 value = 0;  // NonCanonicalLimb
  uint64_t amount = 0;          // ValueOutOfRange
  uint32_t bits = 0;            // ValueOutOfRange
  size_t count = 0;             // BadLeafCount
  size_t index = 0;             // LeafIndexOutOfRange
  size_t leaves = 0;            // LeafIndexOutOfRange

  static NoteV7Error non_canonical_limb(size_t limb, unsigned __int128 v) { return {Kind::NonCanonicalLimb, limb, v}; }
  static NoteV7Error value_out_of_range(uint64_t amount) { return {Kind::ValueOutOfRange, 0, 0, amount, kValueBits}; }
  static NoteV7Error bad_leaf_count(size_t count) { return {Kind::BadLeafCount, 0, 0, 0, 0, count}; }
  static NoteV7Error leaf_index_out_of_range(size_t index, size_t leaves) {
    return {Kind::LeafIndexOutOfRange, 0, 0, 0, 0, 0, index, leaves};
  }
  std::string message() const;
  friend bool operator==(const NoteV7Error&, const NoteV7Error&) = default;
};

struct Digest4 {
  std::array<Felt, 4> d{};

  Wire to_wire() const;
  // Fails at the first limb >= p (later limbs are not examined).
  static vesk_core::Result<Digest4, NoteV7Error> from_wire(std::span<const uint8_t, 32> bytes);
  friend bool operator==(const Digest4&, const Digest4&) = default;
};

// Rescue-Prime one-block hash of 1..8 elements, and the merge of two digests.
Digest4 hash_elements(std::span<const Felt> elements);
Digest4 merge(const Digest4& a, const Digest4& b);

// A v7 note; blinding and spend key are secret and wiped when the note is destroyed.
class NoteV7 {
 public:
  // Refuses value >= 2^58; reduces every other word mod p.
  static vesk_core::Result<NoteV7, NoteV7Error> create(uint64_t value, const std::array<uint64_t, 4>& blinding,
                                                       const std::array<uint64_t, 4>& spend_key);
  NoteV7(const NoteV7&) = default;
  NoteV7& operator=(const NoteV7&) = default;
  ~NoteV7();

  Felt value() const { return value_; }
  const Digest4& blinding() const { return blinding_; }
  const Digest4& spend_key() const { return spend_key_; }

  // H(ORM7_VAL, value, blinding)
  Digest4 inner_commitment() const;
  // H(ORM7__PK, spend_key): depends on the spend key only.
  Digest4 owner_pk() const;
  // merge(inner_commitment, owner_pk)
  Digest4 commitment() const;
  // H(ORM7__NF, spend_key, position mod p)
  Digest4 nullifier(uint64_t position) const;

 private:
  NoteV7() = default;
  Felt value_;
  Digest4 blinding_;
  Digest4 spend_key_;
};

// The wire commitment of the note (value, blinding, owner) without its spend key.
// Checks the value bound first, then decodes blinding, then owner key.
vesk_core::Result<Wire, NoteV7Error> commitment_from_opening_wire(uint64_t value, std::span<const uint8_t, 32> blinding,
                                                                  std::span<const uint8_t, 32> owner_pk);

}  // namespace ormek_shield::note_v7
