// The BLAKE3 public coin (Fiat-Shamir transcript) shared by prover and verifier.
//   seed0 = BLAKE3(material); reseed(d): seed = BLAKE3(seed || d), counter = 0;
//   draw: counter += 1, word = first 8 bytes (LE) of BLAKE3(seed || counter as u64 LE).
// Field elements are drawn by rejection (words >= p are skipped); extension elements
// draw their coefficients in order. Grinding: the nonce n is valid for `bits` when the
// first 8 bytes (LE) of BLAKE3(seed || n as u64 LE) have their `bits` low bits zero.
// A coin is a value owned by one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "vesk_core/bytes.hpp"
#include "vesk_stark/field.hpp"
#include "vesk_stark/merkle.hpp"

namespace vesk_stark {

class PublicCoin {
 public:
  explicit PublicCoin(vesk_core::ByteSpan material);
  void reseed(vesk_core::ByteSpan data);
  void reseed(const Digest& d) { reseed(vesk_core::ByteSpan(d.data(), d.size())); }
  uint64_t next_word();
  Felt draw_felt();
  template <class E>
  E draw() {
    Felt c[3];
    for (unsigned i = 0; i < E::kDegree; ++i) c[i] = draw_felt();
    return E::from_coeffs(c);
  }
  // `count` draws of positions in [0, domain_size) (a power of two), sorted, duplicates removed.
  std::vector<size_t> draw_positions(size_t count, size_t domain_size);
  bool grinding_ok(uint64_t nonce, unsigned bits) const;
  // The smallest valid nonce (tries nonces in parallel batches).
  uint64_t grind(unsigned bits) const;
  const Digest& seed() const { return seed_; }

 private:
  Digest seed_;
  uint64_t counter_ = 0;
};

}  // namespace vesk_stark
