// XXH64, the content checksum of zstd frames (the frame stores its low 32 bits).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ormek_record::pure::detail {

uint64_t xxh64(const uint8_t* p, size_t n, uint64_t seed) noexcept;

}  // namespace ormek_record::pure::detail
