// The GGUF (version 3) layout that the header reader and the header rewriter share. Every
// integer is little-endian; offsets count from the file's first byte.
// File: magic "GGUF" (4), version u32, tensor count u64, key-value count u64, the entries,
// the tensor infos, zero fill up to the alignment (the data start), the tensor data.
// Entry: key (string), value type u32, value. String: byte length u64, then the bytes.
// Array: element type u32, element count u64, the elements.
// Tensor info: name (string), dimension count u32, dimensions (u64 each), tensor type u32,
// offset u64 (from the data start, a multiple of the alignment).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ormek_top::gguf_repair::format {

inline constexpr std::string_view kMagic = "GGUF";
inline constexpr uint32_t kVersion = 3;

// Refusal limits: table sizes, one field that is read into memory, the header as a whole.
inline constexpr uint64_t kMaxTableEntries = uint64_t{1} << 20;
inline constexpr uint64_t kMaxFieldBytes = uint64_t{64} << 20;
inline constexpr uint64_t kMaxHeaderBytes = uint64_t{256} << 20;
inline constexpr uint32_t kMaxDims = 8;
// Values nested this deep (arrays in arrays) are not walked.
inline constexpr int kMaxDepth = 5;

inline constexpr uint64_t kDefaultAlignment = 32;
inline constexpr uint64_t kMaxAlignment = 65536;
inline constexpr std::string_view kAlignmentKey = "general.alignment";
inline constexpr std::string_view kArchitectureKey = "general.architecture";

// Value type numbers.
enum ValueType : uint32_t {
  kU8 = 0,
  kI8 = 1,
  kU16 = 2,
  kI16 = 3,
  kU32 = 4,
  kI32 = 5,
  kF32 = 6,
  kBool = 7,
  kString = 8,
  kArray = 9,
  kU64 = 10,
  kI64 = 11,
  kF64 = 12,
};
inline constexpr uint32_t kMaxValueType = kF64;

// The width of one value of a fixed-width scalar type; 0 for strings, arrays and unknown types.
constexpr size_t scalar_width(uint32_t type) {
  switch (type) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return 0;
  }
}

}  // namespace ormek_top::gguf_repair::format
