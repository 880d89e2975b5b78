#include "random_source.hpp"

#include <sodium.h>

#include "vesk_core/random.hpp"

namespace vesk_sqisign::detail {

void OsRandom::fill(vesk_core::MutByteSpan out) noexcept { vesk_core::os_random(out); }

ChaChaRng::~ChaChaRng() {
  vesk_core::secure_wipe(key_);
  vesk_core::secure_wipe(block_);
}

void ChaChaRng::refill() noexcept {
  static const uint8_t zeros[64] = {};
  static const uint8_t nonce[crypto_stream_chacha20_NONCEBYTES] = {};
  // The original ChaCha20: 64-bit nonce, 64-bit block counter.
  crypto_stream_chacha20_xor_ic(block_.data(), zeros, sizeof zeros, nonce, counter_, key_.data());
  ++counter_;
  used_ = 0;
}

uint32_t ChaChaRng::next_u32() noexcept {
  if (used_ == block_.size()) refill();
  uint32_t w = vesk_core::load_le32(block_.data() + used_);
  used_ += 4;
  return w;
}

void ChaChaRng::fill(vesk_core::MutByteSpan out) noexcept {
  size_t i = 0;
  while (i < out.size()) {
    uint8_t word[4];
    vesk_core::store_le32(word, next_u32());
    for (size_t k = 0; k < 4 && i < out.size(); ++k) out[i++] = word[k];
  }
}

}  // namespace vesk_sqisign::detail
