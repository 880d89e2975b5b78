// Entry offsets of decoded blocks and raw index groups (internal).
#pragma once

#include "vesk_db/cache.hpp"

namespace vesk_db {

using vesk_core::Bytes;
// Entry offsets of a decoded block; marks an entry that runs past the end.
inline cache::SharedBuf parse_block(Bytes data) {
  auto b = std::make_shared<cache::CachedBuf>();
  b->data = std::move(data);
  const auto& d = b->data;
  size_t p = 0;
  while (p + 8 <= d.size()) {
    uint64_t kl = vesk_core::load_le32(d.data() + p), vl = vesk_core::load_le32(d.data() + p + 4);
    if (p + 8 + kl + vl > d.size()) { b->malformed = true; break; }
    b->offsets.push_back(uint32_t(p));
    p += 8 + kl + vl;
  }
  return b;
}

// Entry offsets of raw index-group bytes ([u32 kl][key][16-byte handle] ...).
inline cache::SharedBuf parse_group(Bytes data) {
  auto b = std::make_shared<cache::CachedBuf>();
  b->data = std::move(data);
  const auto& d = b->data;
  size_t p = 0;
  while (p < d.size()) {
    if (p + 4 > d.size()) { b->malformed = true; break; }
    uint64_t kl = vesk_core::load_le32(d.data() + p);
    if (p + 4 + kl + 16 > d.size()) { b->malformed = true; break; }
    b->offsets.push_back(uint32_t(p));
    p += 4 + kl + 16;
  }
  return b;
}

}  // namespace vesk_db
