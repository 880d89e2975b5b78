// Sequential access to one table: all pairs, or a stream with memory bounded by one
// block. Streams read the file directly (not through the cache or the sparse index).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "io.hpp"
#include "keycmp.hpp"
#include "parse.hpp"
#include "vesk_db/db.hpp"
#include "vesk_db/sst.hpp"

namespace vesk_db {

namespace {
// Each entry is a 4-byte key length, a 4-byte value length, the key and the value. Parsing stops
// at the first entry that would run past the end, so a cut tail is dropped and the whole entries
// before it are kept.
std::vector<std::pair<Bytes, Bytes>> parse_entries(const Bytes& plain) {
  std::vector<std::pair<Bytes, Bytes>> out;
  size_t pos = 0;
  while (pos + 8 <= plain.size()) {
    // The 32-bit lengths are widened to 64 bits so that the sum in the next test cannot wrap. A
    // key of 3 and a value of 5 advance pos by 16.
    uint64_t kl = vesk_core::load_le32(plain.data() + pos), vl = vesk_core::load_le32(plain.data() + pos + 4);
    if (pos + 8 + kl + vl > plain.size()) break;
    const uint8_t* k = plain.data() + pos + 8;
    out.emplace_back(Bytes(k, k + kl), Bytes(k + kl, k + kl + vl));
    pos += 8 + kl + vl;
  }
  return out;
}
}  // namespace

// pos is the file offset after the last byte fetched, not the last byte handed out; the bytes from
// at to the end of buf lie between the two. With a cap of 16384 and 100 bytes buffered, a read of
// 20000 copies those 100 and then fetches 19900 straight into out.
DbResult<void> SstStream::Buffered::read(uint8_t* out, size_t n) {
  while (n > 0) {
    if (at == buf.size()) {
      if (n >= cap) {  // large reads bypass the buffer
        int e = io::pread_exact(fd, out, n, pos);
        if (e != 0) return Err(io::err_text(e));
        pos += n;
        return {};
      }
      buf.resize(cap);
      ssize_t r;
      do { r = ::pread(fd, buf.data(), cap, off_t(pos)); } while (r < 0 && errno == EINTR);
      if (r < 0) { int e = errno; buf.clear(); at = 0; return Err(os_error_text(e)); }
      // A short read is normal here: the buffer shrinks to what arrived and the loop asks again.
      // Only a read of zero bytes counts as the end, and that is an error because the caller still
      // needs n bytes.
      buf.resize(size_t(r));
      at = 0;
      if (r == 0) return Err(io::eof_text());
      pos += uint64_t(r);
    }
    size_t take = std::min(n, buf.size() - at);
    std::memcpy(out, buf.data() + at, take);
    at += take;
    out += take;
    n -= take;
  }
  return {};
}

// Failures are not reported to the caller. An unreadable old table or a failed open gives an empty
// list, and an error midway gives the pairs read up to then, so a short result does not prove a
// short table.
std::vector<std::pair<Bytes, Bytes>> SstReader::pairs() const {
  if (version_ <= 1) {
    auto p = payload();
    if (!p.ok()) return {};
    return parse_entries(decompress(**p));
  }
  auto s = stream();
  if (!s.ok()) {
    db_log("[vesk-db] pairs() stream open error on " + path_.string() + ": " + s.error());
    return {};
  }
  std::vector<std::pair<Bytes, Bytes>> out;
  for (;;) {
    auto n = s->next_pair();
    if (!n.ok()) {
      db_log("[vesk-db] pairs() stream error on " + path_.string() + ": " + n.error());
      return out;
    }
    if (!n->has_value()) return out;
    out.push_back(std::move(**n));
  }
}

DbResult<SstStream> SstReader::open_stream(uint64_t index_pos, uint64_t blocks_left, uint64_t index_limit) const {
  SstStream s;
  // The shared reference keeps the reader, and with it the descriptor copied below, in use for as
  // long as the stream exists. It requires that the reader itself is held by a shared_ptr.
  s.owner_ = shared_from_this();
  s.index_.fd = fd_;
  s.index_.pos = index_pos;
  // A compaction holds one stream per input table at once: small read windows keep its
  // memory low, and the kernel's read-ahead keeps the reads sequential and cheap.
  s.index_.cap = 16 * 1024;
  s.body_.fd = fd_;
  s.body_.pos = data_start_;
  s.body_.cap = 64 * 1024;
  s.index_left_ = index_limit;
  s.body_pos_ = data_start_;
  s.data_start_ = data_start_;
  s.body_end_ = data_start_ + body_len_;
  s.blocks_left_ = blocks_left;
  return s;
}

namespace {
struct Footer {
  uint64_t index_offset = 0, index_len = 0;
};
}  // namespace

DbResult<SstStream> SstReader::stream() const {
  if (version_ <= 1) {
    SstStream s;
    s.memory_ = true;
    s.mem_pairs_ = pairs();
    return s;
  }
  if (body_len_ < kFooterLen) return Err("SST body too short for footer: " + std::to_string(body_len_));
  // The last 16 bytes of the body are the index offset (8), the index length (4) and the magic
  // (4).
  auto f = VESK_TRY(pread_at(data_start_ + body_len_ - 16, 16));
  if (std::memcmp(f.data() + 12, kFooterMagic, 4) != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", vesk_core::load_le32(f.data() + 12));
    return Err(std::string("bad block-SST footer magic 0x") + buf + " in " + path_.string());
  }
  uint64_t index_offset = vesk_core::load_le64(f.data()), index_len = vesk_core::load_le32(f.data() + 8);
  // The offset is tested first so that the subtraction in the second test cannot wrap. With a body
  // of 1000 bytes and an index at 900, a length of 84 just reaches the footer and 85 is refused.
  if (index_offset > body_len_ - 16 || index_len > body_len_ - 16 - index_offset) {
    return Err("index range overruns footer in " + path_.string());
  }
  if (index_len < 4) return Err("index too short in " + path_.string());
  uint8_t c[4];
  int e = io::pread_exact(fd_, c, 4, data_start_ + index_offset);
  if (e != 0) return Err("read index count " + path_.string() + ": " + io::err_text(e));
  // The index begins with its block count, so the entries start 4 bytes later and the limit
  // shrinks by the same 4.
  return open_stream(data_start_ + index_offset + 4, vesk_core::load_le32(c), index_len - 4);
}

DbResult<SstStream> SstReader::stream_from(ByteSpan start, cache::BlockCache* cache) const {
  if (version_ <= 1) {
    auto s = VESK_TRY(stream());
    return s;
  }
  auto idx = VESK_TRY(index());
  // The parsed index is in memory: the stream walks it from the first block that can
  // hold start, reading blocks through the cache.
  const size_t first = idx->find_block(start);
  // The index position and limit are 0 because load_next_block takes handles from mem_index_ and
  // leaves the file's index alone. If first equals the number of blocks, nothing is left to load
  // and the stream ends at once.
  auto s = VESK_TRY(open_stream(0, idx->blocks.size() - first, 0));
  s.mem_index_ = std::move(idx);
  s.next_block_ = first;
  s.cache_ = cache;
  s.skip_below_.assign(start.begin(), start.end());
  s.skip_pending_ = true;
  return s;
}

DbResult<void> SstStream::load_next_block() {
  if (mem_index_) {
    const BlockRef& h = mem_index_->blocks[next_block_++];
    return load_block(h.offset, h.stored_len, h.raw_len);
  }
  // An index entry on disk is key length, key, block offset (8 bytes), stored length and raw
  // length (4 each). index_left_ tracks what remains, so damaged lengths cannot make footer bytes
  // pass for an entry.
  uint8_t b4[4];
  auto r = index_.read(b4, 4);
  if (!r.ok() || index_left_ < 4) {
    return Err("stream index key_len " + owner_->path().string() + ": " + (r.ok() ? io::eof_text() : r.error()));
  }
  index_left_ -= 4;
  const uint64_t kl = vesk_core::load_le32(b4);
  // This test comes before the resize, so a damaged length cannot demand more memory than the
  // index itself takes.
  if (kl > index_left_) return Err("stream index key_len " + std::to_string(kl) + " overruns index of " + owner_->path().string());
  thread_local Bytes skip;
  skip.resize(kl);
  if (kl) {
    r = index_.read(skip.data(), kl);
    if (!r.ok()) return Err("stream index key skip " + owner_->path().string() + ": " + r.error());
  }
  index_left_ -= kl;
  uint8_t h[16];
  r = index_left_ >= 16 ? index_.read(h, 16) : DbResult<void>(Err(io::eof_text()));
  if (!r.ok()) return Err("stream index handle " + owner_->path().string() + ": " + r.error());
  index_left_ -= 16;
  return load_block(vesk_core::load_le64(h), vesk_core::load_le32(h + 8), vesk_core::load_le32(h + 12));
}

DbResult<void> SstStream::load_block(uint64_t offset, uint32_t stored_len, uint32_t raw_len) {
  DbResult<void> r;
  // The count drops before any check, so a block that fails is used up and a further call moves on
  // to the next one.
  --blocks_left_;
  const uint64_t pos = data_start_ + offset;
  if (offset > body_end_ - data_start_ || stored_len > body_end_ - pos) {
    return Err("stream block read " + owner_->path().string() + ": block at " + std::to_string(offset) + " lies beyond the body");
  }
  // Dropping the old block ends the life of the key and value spans that step took from it, unless
  // something else still holds that block.
  block_.reset();
  next_entry_ = 0;
  if (cache_) {
    auto b = owner_->block(offset, stored_len, raw_len, cache_);
    if (!b.ok()) return Err("stream block read " + owner_->path().string() + ": " + b.error());
    block_ = std::move(b).value();
  } else {
    // Blocks that follow each other keep the bytes already buffered; only a jump discards them.
    // body_pos_ is the end of the last block read, whereas body_.pos may already be further on.
    if (pos != body_pos_) body_.reposition(pos);
    Bytes stored(stored_len);
    r = body_.read(stored.data(), stored_len);
    if (!r.ok()) return Err("stream block read " + owner_->path().string() + ": " + r.error());
    body_pos_ = pos + stored_len;
    auto raw = lz4_decompress_block(stored);
    if (!raw.ok()) {
      return Err("stream block decompress at " + std::to_string(offset) + " in " + owner_->path().string() + ": " + raw.error());
    }
    if (raw->size() != raw_len) {
      return Err("stream block size mismatch at " + std::to_string(offset) + " in " + owner_->path().string() + ": expected " +
                 std::to_string(raw_len) + ", got " + std::to_string(raw->size()));
    }
    block_ = parse_block(std::move(raw).value());
  }
  if (block_->malformed) {
    block_.reset();
    return Err("malformed block payload at " + std::to_string(offset) + " in " + owner_->path().string());
  }
  if (skip_pending_) {
    // First block after a seek: start at the first key not below the seek key.
    const auto& d = block_->data;
    const auto& o = block_->offsets;
    // With keys a, c, e and a seek to d, lo ends at 2 and reading starts at e. If every key is
    // lower, lo equals the entry count and step goes on to the next block, which needs no search
    // because its keys are higher still.
    size_t lo = 0, hi = o.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      const uint8_t* e = d.data() + o[mid];
      ByteSpan k(e + 8, vesk_core::load_le32(e));
      if (compare_keys(k, skip_below_) < 0) lo = mid + 1;
      else hi = mid;
    }
    next_entry_ = lo;
    skip_pending_ = false;
  }
  return {};
}

// key_ and value_ point into the current block or into mem_pairs_ without copying, so they hold
// only until the stream advances. The loop also passes over a block with no entries left to give.
DbResult<bool> SstStream::step() {
  if (memory_) {
    if (mem_at_ >= mem_pairs_.size()) return false;
    ++yielded_;
    const auto& p = mem_pairs_[mem_at_++];
    key_ = p.first;
    value_ = p.second;
    return true;
  }
  for (;;) {
    if (block_ && next_entry_ < block_->offsets.size()) {
      const uint8_t* e = block_->data.data() + block_->offsets[next_entry_++];
      const uint32_t kl = vesk_core::load_le32(e), vl = vesk_core::load_le32(e + 4);
      ++yielded_;
      key_ = ByteSpan(e + 8, kl);
      value_ = ByteSpan(e + 8 + kl, vl);
      return true;
    }
    if (blocks_left_ == 0) return false;
    VESK_TRY_VOID(load_next_block());
  }
}

// Uses the same cursor as step, so calls to the two can be mixed without repeating a pair. The
// result owns its bytes: block entries are copied, while in-memory pairs are moved out and leave
// emptied slots behind the cursor.
DbResult<std::optional<std::pair<Bytes, Bytes>>> SstStream::next_pair() {
  using Out = std::optional<std::pair<Bytes, Bytes>>;
  if (memory_) {
    if (mem_at_ >= mem_pairs_.size()) return Out();
    ++yielded_;
    return Out(std::move(mem_pairs_[mem_at_++]));
  }
  for (;;) {
    if (block_ && next_entry_ < block_->offsets.size()) {
      const uint8_t* e = block_->data.data() + block_->offsets[next_entry_++];
      const uint32_t kl = vesk_core::load_le32(e), vl = vesk_core::load_le32(e + 4);
      ++yielded_;
      return Out(std::make_pair(Bytes(e + 8, e + 8 + kl), Bytes(e + 8 + kl, e + 8 + kl + vl)));
    }
    if (blocks_left_ == 0) return Out();
    VESK_TRY_VOID(load_next_block());
  }
}

}  // namespace vesk_db
