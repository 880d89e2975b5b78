// Entry offsets of decoded blocks (internal).
#pragma once

#include <cstring>

#include "keycmp.hpp"
#include "vesk_db/cache.hpp"
#include "vesk_db/sst.hpp"

namespace vesk_db {

using vesk_core::Bytes;
// True when key a sorts strictly before key b (unsigned bytes, a proper prefix first).
inline bool key_before(const uint8_t* a, size_t al, const uint8_t* b, size_t bl) {
  return compare_keys(a, al, b, bl) < 0;
}

// lz4_decompress_prepended into a buffer that is not cleared before decoding.
DbResult<cache::BlockBytes> lz4_decompress_block(ByteSpan stored);
// The same into `out`, its buffer reused.
DbResult<void> lz4_decompress_block_into(ByteSpan stored, cache::BlockBytes& out);

// Entry offsets of a decoded block (`b.data`), into `b`. Marks the block malformed at an entry that runs past
// the end or whose key is not above the previous one (searches rely on the order); the
// offsets cover the sound part before it.
inline void parse_offsets(cache::CachedBuf& b) {
  const auto& d = b.data;
  b.offsets.clear();
  b.malformed = false;
  // Count the entries first so the offsets take one exact allocation.
  size_t count = 0;
  for (size_t q = 0; q + 8 <= d.size(); ++count) {
    const uint64_t len = 8 + uint64_t(vesk_core::load_le32(d.data() + q)) + vesk_core::load_le32(d.data() + q + 4);
    if (len > d.size() - q) break;
    q += size_t(len);
  }
  b.offsets.reserve(count);
  size_t p = 0;
  const uint8_t* prev = nullptr;
  size_t prev_len = 0;
  while (p + 8 <= d.size()) {
    uint64_t kl = vesk_core::load_le32(d.data() + p), vl = vesk_core::load_le32(d.data() + p + 4);
    if (p + 8 + kl + vl > d.size()) { b.malformed = true; break; }
    const uint8_t* k = d.data() + p + 8;
    if (prev && !key_before(prev, prev_len, k, kl)) { b.malformed = true; break; }
    prev = k;
    prev_len = kl;
    b.offsets.push_back(uint32_t(p));
    p += 8 + kl + vl;
  }
}

inline cache::SharedBuf parse_block(cache::BlockBytes data) {
  auto b = std::make_shared<cache::CachedBuf>();
  b->data = std::move(data);
  parse_offsets(*b);
  return b;
}

}  // namespace vesk_db
