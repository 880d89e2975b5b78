/*
 * Fixes the byte layout of the ledger's keys and of its watermark value: each number is written as
 * eight big-endian bytes, so range keys sort in height order.
 */
#include "ormek_sync/keys.hpp"

#include <algorithm>

namespace ormek_sync {

namespace {

void put_be(uint8_t* out, uint64_t v) {
  for (int k = 7; k >= 0; --k) {
    out[k] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t get_be(const uint8_t* in) {
  uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v = (v << 8) | in[k];
  return v;
}

}  // namespace

// 10,000 is 0x2710, so its key ends in six zero bytes, 0x27 and 0x10.
RangeKey range_key(uint64_t start) {
  RangeKey k{};
  std::copy(kKeyPrefix.begin(), kKeyPrefix.end(), k.begin());
  put_be(k.data() + kKeyPrefix.size(), start);
  return k;
}

std::array<uint8_t, kWatermarksLen> encode_watermarks(uint64_t fetched_to, uint64_t verified_to) {
  std::array<uint8_t, kWatermarksLen> v{};
  put_be(v.data(), fetched_to);
  put_be(v.data() + 8, verified_to);
  return v;
}

std::optional<std::pair<uint64_t, uint64_t>> decode_watermarks(std::span<const uint8_t> value) {
  // Must come first: get_be reads eight bytes at each offset and checks no bounds.
  if (value.size() != kWatermarksLen) return std::nullopt;
  return std::make_pair(get_be(value.data()), get_be(value.data() + 8));
}

}  // namespace ormek_sync
