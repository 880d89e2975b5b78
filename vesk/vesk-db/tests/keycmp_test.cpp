// The inline key order agrees with bytewise order (memcmp, then length) on the cases a
// word-at-a-time comparison can get wrong: high bytes, differences at every position,
// proper prefixes, and keys longer than the word loop handles.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "keycmp.hpp"

namespace vesk_db {
namespace {

int reference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

int sign(int x) { return (x > 0) - (x < 0); }

TEST(KeyOrder, AgreesWithBytewiseOrder) {
  std::mt19937 rng(5);
  for (size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 32u, 64u, 65u, 200u}) {
    std::vector<uint8_t> base(len);
    for (auto& b : base) b = uint8_t(rng());
    EXPECT_EQ(compare_keys(base, base), 0) << len;
    for (size_t pos = 0; pos < len; ++pos) {
      for (uint8_t delta : {uint8_t(1), uint8_t(0x80), uint8_t(0xFF)}) {
        auto other = base;
        other[pos] = uint8_t(other[pos] + delta);
        EXPECT_EQ(sign(compare_keys(base, other)), reference(base, other)) << len << " at " << pos;
        EXPECT_EQ(sign(compare_keys(other, base)), reference(other, base)) << len << " at " << pos;
      }
    }
    for (size_t cut = 0; cut < len; ++cut) {  // a proper prefix sorts first
      std::vector<uint8_t> prefix(base.begin(), base.begin() + long(cut));
      EXPECT_LT(compare_keys(prefix, base), 0) << len << " cut " << cut;
      EXPECT_GT(compare_keys(base, prefix), 0) << len << " cut " << cut;
    }
  }
}

}  // namespace
}  // namespace vesk_db
