/*
 * Pins the exact bytes of the range keys and of the watermark value, so that a change of layout,
 * which would make stored entries unreadable, fails here.
 */
#include "ormek_sync/keys.hpp"

#include <string>

#include <gtest/gtest.h>

using namespace ormek_sync;

namespace {

std::string as_text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(Keys, RangeKeyIsThePrefixAndTheStartBigEndian) {
  const auto k = range_key(0x0102030405060708ull);
  EXPECT_EQ(k.size(), 21u);
  EXPECT_EQ(as_text(k), std::string("syncstore/v1/\x01\x02\x03\x04\x05\x06\x07\x08", 21));
  // The length, 13 for the prefix and 8 for the start, is passed because a string built from the
  // literal alone would stop at the first zero byte.
  EXPECT_EQ(as_text(range_key(10000)), std::string("syncstore/v1/\0\0\0\0\0\0\x27\x10", 21));
  // Big-endian heights sort bytewise in height order.
  EXPECT_LT(as_text(range_key(255)), as_text(range_key(256)));
}

TEST(Keys, WatermarksKeyAndValue) {
  EXPECT_EQ(kWatermarksKey.size(), 23u);
  EXPECT_EQ(kWatermarksKey, "syncstore/v1/watermarks");
  const auto v = encode_watermarks(1, 2);
  const std::array<uint8_t, 16> want{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(v, want);
  EXPECT_EQ(decode_watermarks(v), std::make_pair(uint64_t{1}, uint64_t{2}));
  // Values with the top bit set would expose a sign extension or a byte lost in shifting.
  const auto m = encode_watermarks(UINT64_MAX, 0x8000000000000001ull);
  EXPECT_EQ(decode_watermarks(m), std::make_pair(UINT64_MAX, uint64_t{0x8000000000000001ull}));
  EXPECT_FALSE(decode_watermarks(std::span<const uint8_t>(v.data(), 15)));
  const std::array<uint8_t, 17> long_value{};
  EXPECT_FALSE(decode_watermarks(long_value));
}

}  // namespace
