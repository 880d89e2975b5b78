// Record frames: a block record is either a JSON text (first byte '{') or a framed,
// zstd-compressed body. Frame layout: frame byte 0xB5 (1), version (1), block height
// u64 little-endian (8), payload (rest). The probes here never decode the payload and
// never fail: they answer "none" or RecordKind::Other.
#pragma once

#include <cstdint>
#include <optional>

#include "vesk_core/bytes.hpp"

namespace ormek_record {

using vesk_core::ByteSpan;
using vesk_core::Bytes;

inline constexpr uint8_t kFrameByte = 0xB5;
inline constexpr uint8_t kJsonFirstByte = 0x7B;  // '{'
inline constexpr size_t kFrameHeaderSize = 10;
inline constexpr size_t kVersionOffset = 1;
inline constexpr size_t kHeightOffset = 2;
inline constexpr uint8_t kVersionPlain = 1;       // payload: zstd frame without dictionary
inline constexpr uint8_t kVersionDictionary = 2;  // payload: zstd frame with the built-in dictionary
// probe_height looks at no more than this many leading bytes of a JSON record.
inline constexpr size_t kJsonProbeWindow = 256;

enum class RecordKind : uint8_t { Json = 0, FramedV1 = 1, FramedV2 = 2, Other = 3 };

struct SplitRecord {
  uint64_t height;
  uint8_t version;  // 1 or 2
  ByteSpan payload; // borrows from the record
};

// The record's kind from its first bytes. Thread-safe, pure.
RecordKind kind_of(ByteSpan record) noexcept;

// Height, version and payload of a framed record of version 1 or 2; none otherwise.
// The payload view borrows from `record`.
std::optional<SplitRecord> split(ByteSpan record) noexcept;

// The record's block height without decoding its body: the frame's height field, or
// for a JSON record the first `"height":` key within the first 256 bytes followed
// directly by decimal digits that end inside that window. None otherwise.
std::optional<uint64_t> probe_height(ByteSpan record) noexcept;

// True for a framed record (0xB5, at least 10 bytes) whose version is neither 1 nor 2.
bool unsupported_record_version(ByteSpan record) noexcept;

// Builds a framed record: header then payload.
Bytes frame(uint8_t version, uint64_t height, ByteSpan payload);

}  // namespace ormek_record
