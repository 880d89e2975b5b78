// The welfare system's consensus arithmetic: when a citizen may claim again, how the
// last claim height sits in a 32-byte contract slot, and how a block's mining reward is
// split between miner, master wallet, reserve and welfare treasury. Kept apart so the
// transaction rules, the block producer and the API compute them identically.
// Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "vesk_core/result.hpp"

namespace ormek_bank {

using u128 = unsigned __int128;

// The bank's only failure: a product that leaves 128 bits.
enum class BankError : uint8_t { MathOverflow };
// "math overflow in bank split"
std::string display(BankError e);

namespace welfare {

inline constexpr uint64_t CLAIM_INTERVAL = 200'000;  // blocks between two claims
// Rates over 10,000 basis points; the welfare carve (reward / 50) comes out of the dev fee.
inline constexpr u128 GROSS_DEV_FEE_BPS = 750;
inline constexpr u128 RESERVE_BPS = 120;
// Where the reserve and welfare shares go.
inline constexpr std::array<uint8_t, 32> RESERVE_WALLET = [] {
  std::array<uint8_t, 32> a{};
  a.fill(0xC0);
  return a;
}();
inline constexpr std::array<uint8_t, 32> WELFARE_TREASURY = [] {
  std::array<uint8_t, 32> a{};
  a.fill(0x57);
  return a;
}();

struct RewardSplit {
  u128 miner_share = 0;
  u128 master_share = 0;
  u128 reserve_share = 0;
  u128 welfare_share = 0;
  bool operator==(const RewardSplit&) const = default;
};

// 0 for a wallet that never claimed (last = 0); else last + 200,000, saturating.
uint64_t next_claim_height(uint64_t last);
// Bytes 0-7 big-endian; the rest ignored.
uint64_t decode_claim_height(const std::array<uint8_t, 32>& slot);
// 8 big-endian bytes, then 24 zero bytes.
std::array<uint8_t, 32> encode_claim_height(uint64_t height);
// No split without a master wallet or for a zero reward; the four shares always sum to
// the reward.
vesk_core::Result<RewardSplit, BankError> split_mining_reward_at(u128 reward,
                                                                 const std::optional<std::array<uint8_t, 32>>& master_wallet);

}  // namespace welfare
}  // namespace ormek_bank
