/*
 * Builds v7 notes from four-limb digests hashed with Rescue-Prime. A commitment merges an inner
 * hash of value and blinding with the owner key, so it can be rebuilt from an opening without the
 * spend key; commitment_from_opening_wire does this through the same inner_of as NoteV7. Lists
 * that hold secrets are wiped once hashed.
 */
#include "ormek_shield/note_v7.hpp"

#include "ormek_shield/rescue.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_shield::note_v7 {

using vesk_core::Err;

std::string NoteV7Error::message() const {
  switch (kind) {
    case Kind::NonCanonicalLimb:
      return "non-canonical field encoding in limb " + std::to_string(limb) + ": value " + u128_to_string(value) + " >= p";
    case Kind::ValueOutOfRange:
      return "amount " + std::to_string(amount) + " exceeds the range bound 2^" + std::to_string(bits);
    case Kind::BadLeafCount:
      return "a shielded pool needs a power-of-two leaf count >= 2, got " + std::to_string(count);
    case Kind::LeafIndexOutOfRange:
      return "leaf index " + std::to_string(index) + " is outside a tree of " + std::to_string(leaves) + " leaves";
  }
  return {};
}

Wire Digest4::to_wire() const {
  Wire w{};
  // Limb i takes bytes 8i to 8i + 7, so limb 2 starts at byte 16.
  for (size_t i = 0; i < 4; ++i) vesk_core::store_le64(w.data() + 8 * i, d[i].value());
  return w;
}

vesk_core::Result<Digest4, NoteV7Error> Digest4::from_wire(std::span<const uint8_t, 32> bytes) {
  Digest4 out;
  for (size_t i = 0; i < 4; ++i) {
    const uint64_t w = vesk_core::load_le64(bytes.data() + 8 * i);
    // Stops at the first limb not below p, so that a digest has just one accepted encoding.
    if (w >= kModulus) return Err(NoteV7Error::non_canonical_limb(i, w));
    out.d[i] = Felt::from_canonical(w);
  }
  return out;
}

// A list may hold at most eight elements, since the hash runs a single permutation. The lists
// built here hold five or six.
Digest4 hash_elements(std::span<const Felt> elements) { return Digest4{rescue::hash_elements(elements)}; }

// Hashes eight elements; the element count enters the hash state, which sets a merge apart from
// the shorter lists. The order of the two sides matters.
Digest4 merge(const Digest4& a, const Digest4& b) { return Digest4{rescue::merge(a.d, b.d)}; }

namespace {
Digest4 inner_of(Felt value, const Digest4& blinding) {
  std::array<Felt, 6> e{DOMAIN_VAL, value, blinding.d[0], blinding.d[1], blinding.d[2], blinding.d[3]};
  const Digest4 h = hash_elements(e);
  vesk_core::secure_wipe(e.data(), sizeof(e));
  return h;
}
}  // namespace

vesk_core::Result<NoteV7, NoteV7Error> NoteV7::create(uint64_t value, const std::array<uint64_t, 4>& blinding,
                                                      const std::array<uint64_t, 4>& spend_key) {
  // Checked before any field is filled, so a note obtained from create has a value below the
  // bound.
  if (value >= kValueBound) return Err(NoteV7Error::value_out_of_range(value));
  NoteV7 n;
  n.value_ = Felt(value);
  for (size_t i = 0; i < 4; ++i) {
    n.blinding_.d[i] = Felt(blinding[i]);
    n.spend_key_.d[i] = Felt(spend_key[i]);
  }
  return n;
}

NoteV7::~NoteV7() {
  vesk_core::secure_wipe(&blinding_, sizeof(blinding_));
  vesk_core::secure_wipe(&spend_key_, sizeof(spend_key_));
}

Digest4 NoteV7::inner_commitment() const { return inner_of(value_, blinding_); }

Digest4 NoteV7::owner_pk() const {
  std::array<Felt, 5> e{DOMAIN_PK, spend_key_.d[0], spend_key_.d[1], spend_key_.d[2], spend_key_.d[3]};
  const Digest4 h = hash_elements(e);
  vesk_core::secure_wipe(e.data(), sizeof(e));
  return h;
}

Digest4 NoteV7::commitment() const { return merge(inner_commitment(), owner_pk()); }

Digest4 NoteV7::nullifier(uint64_t position) const {
  // Six elements, as in inner_of, so the count cannot separate the two hashes; the leading domain
  // constant does.
  std::array<Felt, 6> e{DOMAIN_NF, spend_key_.d[0], spend_key_.d[1], spend_key_.d[2], spend_key_.d[3], Felt(position)};
  const Digest4 h = hash_elements(e);
  vesk_core::secure_wipe(e.data(), sizeof(e));
  return h;
}

vesk_core::Result<Wire, NoteV7Error> commitment_from_opening_wire(uint64_t value, std::span<const uint8_t, 32> blinding,
                                                                  std::span<const uint8_t, 32> owner_pk) {
  if (value >= kValueBound) return Err(NoteV7Error::value_out_of_range(value));
  auto b = Digest4::from_wire(blinding);
  if (!b) return Err(b.error());
  auto pk = Digest4::from_wire(owner_pk);
  if (!pk) return Err(pk.error());
  // The same value, blinding and owner key give the bytes of NoteV7::commitment().to_wire().
  const Digest4 inner = inner_of(Felt(value), *b);
  vesk_core::secure_wipe(&*b, sizeof(Digest4));
  return merge(inner, *pk).to_wire();
}

}  // namespace ormek_shield::note_v7
