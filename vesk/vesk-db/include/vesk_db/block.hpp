// In-memory table body builder (byte-identical to FileSstWriter's body for the same
// pairs) and the free search of one decoded data block.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vesk_db/sst.hpp"

namespace vesk_db::block {

struct BlockHandle {
  Bytes last_key;
  uint64_t offset = 0;
  uint32_t stored_len = 0;
  uint32_t raw_len = 0;
};

// Builds data blocks, index and footer in memory. Pairs must come in strictly
// ascending key order. Not thread-safe; consumed by finish().
class SstBuilder {
 public:
  SstBuilder() { block_buf_.reserve(8192); }
  void add(ByteSpan key, ByteSpan value);
  // The complete body; an error only when a block exceeds LZ4's input limit.
  DbResult<Bytes> finish();

 private:
  void flush_cur_block();
  Bytes block_buf_, last_key_, body_;
  std::vector<BlockHandle> handles_;
  std::string error_;
};

struct BlockSstReader {
  // Linear search of a decoded block for an equal key; stops silently at a cut entry.
  static std::optional<Bytes> lookup_in_block(ByteSpan block, ByteSpan key);
};

}  // namespace vesk_db::block
