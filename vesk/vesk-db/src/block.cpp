// In-memory body builder and the linear block search.
#include "vesk_db/block.hpp"

#include <cstring>

namespace vesk_db::block {

void SstBuilder::add(ByteSpan key, ByteSpan value) {
  append_entry(block_buf_, key, value);
  last_key_.assign(key.begin(), key.end());
  // The cut comes after the append, so an entry is never split and a block may overshoot the
  // target: 4090 buffered bytes plus a 30-byte entry make one block of 4120.
  if (block_buf_.size() >= kBlockTarget) flush_cur_block();
}

void SstBuilder::flush_cur_block() {
  if (block_buf_.empty()) return;
  auto stored = lz4_compress_prepended(block_buf_);
  if (!stored.ok()) {
    // An unstorable block would be unreadable; finish() reports it.
    if (error_.empty()) error_ = "compact block compress: " + stored.error();
    block_buf_.clear();
    return;
  }
  // The offset is the body size before this block is appended, so the handle must be recorded
  // first.
  handles_.push_back({std::move(last_key_), body_.size(), uint32_t(stored->size()), uint32_t(block_buf_.size())});
  last_key_ = Bytes();
  body_.insert(body_.end(), stored->begin(), stored->end());
  block_buf_.clear();
}

DbResult<Bytes> SstBuilder::finish() {
  flush_cur_block();
  if (!error_.empty()) return Err(error_);
  const uint64_t index_offset = body_.size();
  vesk_core::append_le32(body_, uint32_t(handles_.size()));
  for (const auto& h : handles_) {
    vesk_core::append_le32(body_, uint32_t(h.last_key.size()));
    vesk_core::append(body_, h.last_key);
    vesk_core::append_le64(body_, h.offset);
    vesk_core::append_le32(body_, h.stored_len);
    vesk_core::append_le32(body_, h.raw_len);
  }
  // Measured before the footer goes in, so it covers only the count and the entries: one block
  // with a 3-byte last key gives 4 + 23 = 27.
  const uint64_t index_len = body_.size() - index_offset;
  vesk_core::append_le64(body_, index_offset);
  vesk_core::append_le32(body_, uint32_t(index_len));
  body_.insert(body_.end(), kFooterMagic, kFooterMagic + 4);
  return std::move(body_);
}

// An empty result is a stored empty value (a tombstone); nullopt means no match, or an entry that
// overruns the block.
std::optional<Bytes> BlockSstReader::lookup_in_block(ByteSpan block, ByteSpan key) {
  // pos marks the key, just past its 8 length bytes, so the loop test proves that the lengths can
  // be read.
  size_t pos = 8;
  while (pos <= block.size()) {
    uint64_t kl = vesk_core::load_le32(block.data() + pos - 8);
    uint64_t vl = vesk_core::load_le32(block.data() + pos - 4);
    // The lengths are widened to 64 bits, so two huge values cannot wrap the sum past this check.
    if (pos + kl + vl > block.size()) return std::nullopt;
    if (kl == key.size() && (kl == 0 || std::memcmp(block.data() + pos, key.data(), kl) == 0)) {
      const uint8_t* v = block.data() + pos + kl;
      return Bytes(v, v + vl);
    }
    pos += kl + vl + 8;
  }
  return std::nullopt;
}

}  // namespace vesk_db::block
