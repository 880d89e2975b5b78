/*
 * Computes the claim schedule, the slot encoding of a claim height and the reward split, without
 * touching any state. Encoding and decoding mirror each other over the first 8 bytes of the slot.
 */
#include "ormek_bank/welfare.hpp"

namespace ormek_bank {

std::string display(BankError) { return "math overflow in bank split"; }

namespace welfare {

uint64_t next_claim_height(uint64_t last) {
  if (last == 0) return 0;
  uint64_t next;
  return __builtin_add_overflow(last, CLAIM_INTERVAL, &next) ? UINT64_MAX : next;
}

uint64_t decode_claim_height(const std::array<uint8_t, 32>& slot) {
  uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h = (h << 8) | slot[size_t(i)];
  return h;
}

std::array<uint8_t, 32> encode_claim_height(uint64_t height) {
  std::array<uint8_t, 32> slot{};
  for (int i = 0; i < 8; ++i) slot[size_t(i)] = uint8_t(height >> (56 - 8 * i));
  return slot;
}

// Dev fee and reserve round down and the miner takes what is left, so no unit is lost. For 99:
// gross 7, reserve 1, welfare 1, hence miner 91 and master 7 - 1 = 6.
vesk_core::Result<RewardSplit, BankError> split_mining_reward_at(
    u128 reward, const std::optional<std::array<uint8_t, 32>>& master_wallet) {
  if (reward == 0 || !master_wallet) return RewardSplit{reward, 0, 0, 0};
  u128 gross_scaled, reserve_scaled;
  // The product is checked before dividing, so rewards above the 128-bit maximum / 750 are
  // refused.
  if (__builtin_mul_overflow(reward, GROSS_DEV_FEE_BPS, &gross_scaled) ||
      __builtin_mul_overflow(reward, RESERVE_BPS, &reserve_scaled))
    return vesk_core::Err(BankError::MathOverflow);
  const u128 gross = gross_scaled / 10'000, reserve = reserve_scaled / 10'000, welfare = reward / 50;
  RewardSplit s;
  if (__builtin_sub_overflow(reward, gross, &s.miner_share) ||
      __builtin_sub_overflow(s.miner_share, reserve, &s.miner_share) ||
      __builtin_sub_overflow(gross, welfare, &s.master_share))
    return vesk_core::Err(BankError::MathOverflow);
  s.reserve_share = reserve;
  s.welfare_share = welfare;
  return s;
}

}  // namespace welfare
}  // namespace ormek_bank
