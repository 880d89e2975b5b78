// The sync bookkeeping's durable layout inside the block store's database. All integers
// big-endian, so one store's range keys sort by height.
//   "syncstore/v1/watermarks" (23 bytes) -> fetched_to u64 BE, verified_to u64 BE (16 bytes)
//   "syncstore/v1/" + start u64 BE (21 bytes) -> "f" while the range is fetched; no key otherwise
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace ormek_sync {

inline constexpr std::string_view kKeyPrefix = "syncstore/v1/";
inline constexpr std::string_view kWatermarksKey = "syncstore/v1/watermarks";
inline constexpr size_t kRangeKeyLen = 13 + 8;
inline constexpr size_t kWatermarksLen = 16;
inline constexpr uint8_t kFetchedMark = 'f';

using RangeKey = std::array<uint8_t, kRangeKeyLen>;

RangeKey range_key(uint64_t start);
std::array<uint8_t, kWatermarksLen> encode_watermarks(uint64_t fetched_to, uint64_t verified_to);
// (fetched_to, verified_to) from a value of exactly 16 bytes; nullopt for any other length.
std::optional<std::pair<uint64_t, uint64_t>> decode_watermarks(std::span<const uint8_t> value);

}  // namespace ormek_sync
