#include "vesk_miner/pow.hpp"

#include <algorithm>
#include <array>

#include "vesk_blake3/blake3.hpp"

namespace vesk_miner::pow {

uint64_t lane_a_word(vesk_core::ByteSpan header, uint64_t nonce) noexcept {
  // Header and nonce always fit one block: the header is cut to 56 bytes on this path.
  const size_t n = std::min<size_t>(header.size(), 56);
  uint8_t block[vesk_blake3::BLOCK_LEN] = {};
  std::copy_n(header.data(), n, block);
  vesk_core::store_le64(block + n, nonce);
  std::array<uint32_t, 16> out;
  vesk_blake3::compress(vesk_blake3::IV, block, uint8_t(n + 8), 0,
                        vesk_blake3::CHUNK_START | vesk_blake3::CHUNK_END | vesk_blake3::ROOT, out);
  return uint64_t(out[0]) | uint64_t(out[1]) << 32;
}

}  // namespace vesk_miner::pow
