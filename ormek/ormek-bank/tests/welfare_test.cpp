/*
 * Pins the welfare arithmetic to exact values, mostly at its edges: saturation of the claim
 * height, the byte layout of the slot, rounding of small rewards and the largest reward that can
 * be split.
 */
#include "ormek_bank/welfare.hpp"

#include <gtest/gtest.h>

namespace ormek_bank::welfare {
namespace {

// Parses decimal digits by hand because C++ has no integer literal for values beyond 64 bits.
u128 dec(const char* s) {
  u128 v = 0;
  for (; *s; ++s) v = v * 10 + u128(*s - '0');
  return v;
}

TEST(Welfare, ClaimSchedule) {
  EXPECT_EQ(next_claim_height(0), 0u);
  EXPECT_EQ(next_claim_height(1), 200'001u);
  // This is UINT64_MAX - 200,000, the last height whose sum still fits; one more saturates.
  EXPECT_EQ(next_claim_height(18'446'744'073'709'351'615ull), UINT64_MAX);
  EXPECT_EQ(next_claim_height(18'446'744'073'709'351'616ull), UINT64_MAX);
  EXPECT_EQ(next_claim_height(UINT64_MAX), UINT64_MAX);

  auto slot = encode_claim_height(1);
  std::array<uint8_t, 32> want{};
  want[7] = 1;
  EXPECT_EQ(slot, want);
  EXPECT_EQ(decode_claim_height(slot), 1u);
  // Noise after byte 7 must not alter the decoded height.
  slot[8] = 0xFF;
  slot[31] = 0x12;
  EXPECT_EQ(decode_claim_height(slot), 1u);
  EXPECT_EQ(decode_claim_height(encode_claim_height(0x0102030405060708ull)), 0x0102030405060708ull);
}

TEST(Welfare, RewardSplitTable) {
  const std::optional<std::array<uint8_t, 32>> master = std::array<uint8_t, 32>{1};
  struct Case {
    u128 reward;
    RewardSplit want;
  };
  const Case cases[] = {
      {10'000, {9'130, 550, 120, 200}},
      {10'000'000'000, {9'130'000'000, 550'000'000, 120'000'000, 200'000'000}},
      {99, {91, 6, 1, 1}},
      {50, {47, 2, 0, 1}},
      {1, {1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto r = split_mining_reward_at(c.reward, master);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(r->miner_share + r->master_share + r->reserve_share + r->welfare_share, c.reward);
  }
  EXPECT_EQ(*split_mining_reward_at(10'000, std::nullopt), (RewardSplit{10'000, 0, 0, 0}));
  EXPECT_EQ(*split_mining_reward_at(0, master), (RewardSplit{0, 0, 0, 0}));

  // The largest reward whose product with 750 still fits in 128 bits; adding 1 overflows that
  // product.
  const u128 top = dec("453709822561251284617832809909024281");
  auto at_top = split_mining_reward_at(top, master);
  ASSERT_TRUE(at_top.ok());
  EXPECT_EQ(at_top->miner_share + at_top->master_share + at_top->reserve_share + at_top->welfare_share, top);
  auto over = split_mining_reward_at(top + 1, master);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(display(over.error()), "math overflow in bank split");
}

}  // namespace
}  // namespace ormek_bank::welfare
