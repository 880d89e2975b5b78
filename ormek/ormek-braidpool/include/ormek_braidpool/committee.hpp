// Committee: an ordered list of 64-byte member records whose first 32 bytes are the
// member's key. Nothing else in the system builds or reads one yet.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "vesk_core/bytes.hpp"

namespace ormek_braidpool {

struct Committee {
  std::vector<std::array<uint8_t, 64>> members;
  // Whether some member's first 32 bytes equal `key` (a linear scan).
  bool contains(const vesk_core::Hash32& key) const;
};

}  // namespace ormek_braidpool
