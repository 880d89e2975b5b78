// The built-in zstd dictionary of version-2 records: 65,536 bytes in the standard zstd
// dictionary format (magic 37 A4 30 EC, id 1886041317), compiled into the library from
// data/v2-dictionary.zdict. Records of version 2 can only be read with exactly these bytes.
#pragma once

#include <cstdint>

#include "vesk_core/bytes.hpp"

namespace ormek_record {

inline constexpr uint32_t kDictionaryMagic = 0xEC30A437;
inline constexpr uint32_t kDictionaryId = 1886041317;
inline constexpr size_t kDictionarySize = 65536;

// The dictionary bytes; static storage, valid for the life of the process.
vesk_core::ByteSpan builtin_dictionary() noexcept;

}  // namespace ormek_record
