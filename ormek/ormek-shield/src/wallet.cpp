/*
 * Derives field elements from a wallet seed, and compact indices for output notes, by hashing with
 * BLAKE3 under a shared domain string.
 */
#include "ormek_shield/wallet.hpp"

#include "vesk_blake3/blake3.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_shield::wallet {

Felt derive(const std::array<uint8_t, 32>& seed, std::string_view label, uint64_t index) {
  auto h = vesk_blake3::Hasher();
  h.update(vesk_core::as_bytes(kDomain));
  h.update(vesk_core::as_bytes(label));
  h.update(seed);
  std::array<uint8_t, 8> idx;
  vesk_core::store_le64(idx.data(), index);
  h.update(idx);
  auto d = h.finalize();
  const uint64_t x = vesk_core::load_le64(d.data());
  vesk_core::secure_wipe(d);
  vesk_core::secure_wipe(&h, sizeof(h));  // its buffer still holds the seed
  return Felt(x);  // one subtraction of p when x >= p
}

uint64_t output_derivation_index(const std::array<uint8_t, 32>& context, uint64_t position, uint64_t n) {
  auto h = vesk_blake3::Hasher();
  h.update(vesk_core::as_bytes(kDomain));
  h.update(vesk_core::as_bytes(std::string_view("out-index")));
  h.update(context);
  std::array<uint8_t, 16> tail;
  vesk_core::store_le64(tail.data(), position >> 15);
  vesk_core::store_le64(tail.data() + 8, n >> 1);
  h.update(tail);
  const auto d = h.finalize();
  const uint32_t t = vesk_core::load_le16(d.data());
  // Bit 31 is forced on, bits 16..30 come from the hash, bits 1..15 are the low position bits and
  // bit 0 is the low bit of n. Position 32773 with n = 1 gives a low half of 11 (5 * 2 + 1), and
  // the hash covers the remaining 1.
  const uint32_t index = (t << 16) | (uint32_t(1) << 31) | uint32_t((position & 0x7FFF) << 1) | uint32_t(n & 1);
  return index;
}

}  // namespace ormek_shield::wallet
