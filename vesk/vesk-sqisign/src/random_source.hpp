// Randomness sources of the signature core (private to vesk-sqisign).
#pragma once

#include <array>

#include "vesk_core/bytes.hpp"

namespace vesk_sqisign::detail {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(vesk_core::MutByteSpan out) noexcept = 0;
};

// The kernel's CSPRNG.
class OsRandom final : public RandomSource {
 public:
  void fill(vesk_core::MutByteSpan out) noexcept override;
};

// ChaCha20 (20 rounds) keyed with 32 bytes, 64-bit block counter from 0, 64-bit nonce
// of zero; hands out the keystream in order as little-endian 32-bit words. A fill
// consumes whole words: a request of n bytes uses ceil(n / 4) words and drops the
// unused bytes of the last one. The key and buffered keystream are wiped on release.
class ChaChaRng final : public RandomSource {
 public:
  explicit ChaChaRng(const std::array<uint8_t, 32>& key) noexcept : key_(key) {}
  ChaChaRng(const ChaChaRng&) = delete;
  ChaChaRng& operator=(const ChaChaRng&) = delete;
  ~ChaChaRng() override;
  void fill(vesk_core::MutByteSpan out) noexcept override;
  uint32_t next_u32() noexcept;

 private:
  void refill() noexcept;
  std::array<uint8_t, 32> key_;
  std::array<uint8_t, 64> block_{};
  uint64_t counter_ = 0;
  size_t used_ = 64;  // bytes of block_ handed out
};

}  // namespace vesk_sqisign::detail
