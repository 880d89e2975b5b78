// Sorted-table files: the one definition of the format, its streaming writer, its
// reader and its sequential streams.
//
// Version-3 layout (all integers little-endian; offsets in the body count from the
// data start = 30 + bloom_len):
//   "VKDB" | u16 version=3 | u64 entries | u32 bloom_k | u32 bloom_len | bloom words |
//   u64 body_len | body = stored blocks | index | footer
//   stored block = i32 decoded length + LZ4 block of entries [u32 kl][u32 vl][key][value]
//   index  = u32 count, per block [u32 kl][last key][u64 offset][u32 stored_len][u32 raw_len]
//   footer = u64 index_offset | u32 index_len | "VKLB"
// Readers also accept headerless files and versions 1 and 2 (u32 body_len, data start
// 26 + bloom_len); nothing writes them any more.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk_core/bytes.hpp"
#include "vesk_db/error.hpp"

namespace vesk_db {

using vesk_core::Bytes;
using vesk_core::ByteSpan;
namespace cache {
class BlockCache;
struct CachedBuf;
}

inline constexpr uint8_t kSstMagic[4] = {'V', 'K', 'D', 'B'};
inline constexpr uint8_t kFooterMagic[4] = {'V', 'K', 'L', 'B'};
inline constexpr uint16_t kSstVersion = 3;
inline constexpr size_t kBlockTarget = 4096;  // a block is cut once it holds this much
inline constexpr size_t kFooterLen = 16;
inline constexpr size_t kV3HeaderFixed = 30;  // header bytes besides the bloom words
inline constexpr uint64_t kIndexGroupSize = 64;  // index entries per in-memory group

// ---- bloom filter ----------------------------------------------------------------
struct BloomShape {
  uint64_t words = 1;
  uint64_t k = 1;
};
// Sizing for a 1 % false-positive target from the expected key count (at least 16).
BloomShape bloom_shape(uint64_t expected_keys);
// The probe start of a key: BLAKE3 of the key, h1/h2 = hash bytes 0..7 and 8..15.
struct BloomProbe {
  uint64_t h1 = 0;
  uint64_t h2 = 0;
  static BloomProbe of(ByteSpan key);
};
void bloom_add(std::vector<uint64_t>& words, uint64_t k, const BloomProbe& p);
// False only when the key is certainly absent. A filter without words passes everything.
bool bloom_may_contain(const std::vector<uint64_t>& words, uint64_t k, const BloomProbe& p);

// ---- LZ4 size-prefixed blocks ------------------------------------------------------
// i32 LE decoded length followed by one LZ4 block (acceleration 1).
DbResult<Bytes> lz4_compress_prepended(ByteSpan raw);
DbResult<Bytes> lz4_decompress_prepended(ByteSpan stored);
// Old-format payloads: decodes a size-prefixed LZ4 block, or returns the input unchanged
// when it is not one.
Bytes decompress(ByteSpan bytes);

// Appends one entry [u32 kl][u32 vl][key][value].
void append_entry(Bytes& out, ByteSpan key, ByteSpan value);

// ---- streaming file writer -------------------------------------------------------------
// Writes a version-3 table in one sequential pass under "<final>.sst.tmp"; the caller
// renames it into place after finish(). Owned by one thread; not copyable.
class FileSstWriter {
 public:
  static DbResult<FileSstWriter> create(const std::filesystem::path& final_path, uint64_t expected_keys);
  FileSstWriter(FileSstWriter&& o) noexcept;
  FileSstWriter& operator=(FileSstWriter&&) = delete;
  FileSstWriter(const FileSstWriter&) = delete;
  ~FileSstWriter();

  // Keys must come in strictly ascending byte order (not checked). Empty values are
  // tombstones, stored like any value.
  DbResult<void> add(ByteSpan key, ByteSpan value);
  // Completes and syncs the file; returns (tmp_path, final_path). On failure the
  // temporary file is removed.
  DbResult<std::pair<std::filesystem::path, std::filesystem::path>> finish();
  // Discards the writer and deletes its temporary file.
  void abort();

  uint64_t data_len() const { return data_len_; }
  size_t block_buffered() const { return block_buf_.size(); }
  uint64_t entries() const { return entries_; }

 private:
  FileSstWriter() = default;
  DbResult<void> flush_block();
  DbResult<void> write_out(ByteSpan b, const char* what);
  DbResult<void> finish_steps();

  std::filesystem::path tmp_path_, final_path_;
  std::vector<uint64_t> bloom_;
  uint64_t bloom_k_ = 1;
  Bytes block_buf_, last_key_, index_buf_, out_buf_;
  int fd_ = -1;
  uint64_t data_len_ = 0;
  uint64_t entries_ = 0;
  uint64_t block_count_ = 0;
};

// Renames a table's temporary name to its final name ("<x>.sst" -> "<x>.sst.tmp").
std::filesystem::path sst_tmp_path(const std::filesystem::path& final_path);

// ---- reader ----------------------------------------------------------------------
// Set on this thread when a table file is missing at open (ENOENT only).
extern thread_local bool SST_VANISHED_RACE;

struct IndexGroup {
  uint32_t key_start = 0, key_len = 0;  // the group's largest key inside SstIndex::keys
  uint32_t start = 0, end = 0;          // byte range of the group's entries in the index
};
// Where one data block lies, relative to the table's data start.
struct BlockRef {
  uint64_t offset = 0;
  uint32_t stored_len = 0, raw_len = 0;
};
// The parsed index of a block-format table, kept in memory for the reader's life: point
// reads and seeks binary-search it without touching the file or the block cache.
struct SstIndex {
  Bytes keys;
  std::vector<IndexGroup> groups;
  uint64_t index_offset = 0;
  uint64_t index_len = 0;    // from the footer
  uint64_t block_count = 0;  // the index's own count
  ByteSpan group_key(const IndexGroup& g) const { return ByteSpan(keys).subspan(g.key_start, g.key_len); }

  // Every index entry: block i ends with the key block_keys[key_end[i-1] .. key_end[i]).
  Bytes block_keys;
  std::vector<uint32_t> key_end;
  std::vector<BlockRef> blocks;
  ByteSpan block_key(size_t i) const {
    const uint32_t b = i ? key_end[i - 1] : 0;
    return ByteSpan(block_keys).subspan(b, key_end[i] - b);
  }
  // The first block whose last key is not below key (blocks.size() when none).
  size_t find_block(ByteSpan key) const;

  // Search aid built with the index: every block key shares its first prefix_skip bytes;
  // key_prefix[i] holds block key i's next 8 bytes (big-endian, zero-padded), so a
  // search bisects one small array and compares whole keys only where prefixes tie.
  size_t prefix_skip = 0;
  std::vector<uint64_t> key_prefix;
  void build_prefixes();
};

class SstStream;

// A table's smallest and largest keys.
struct SstKeyRange {
  bool empty = false;  // the table holds no keys at all
  Bytes first, last;
};

// One open table. Immutable after open apart from the lazily loaded payload or index;
// safe to share between threads. Keeps its file open for positioned reads.
class SstReader : public std::enable_shared_from_this<SstReader> {
 public:
  static DbResult<std::shared_ptr<SstReader>> open(const std::filesystem::path& path);
  ~SstReader();
  SstReader(const SstReader&) = delete;
  SstReader& operator=(const SstReader&) = delete;

  const std::filesystem::path& path() const { return path_; }
  uint64_t entries() const { return entries_; }
  uint8_t version() const { return version_; }
  bool headerless() const { return headerless_; }
  uint64_t data_start() const { return data_start_; }
  uint64_t body_len() const { return body_len_; }
  const std::vector<uint64_t>& bloom() const { return bloom_; }
  uint64_t bloom_k() const { return bloom_k_; }
  uint64_t file_id() const { return file_id_; }
  bool may_contain(const BloomProbe& p) const { return bloom_may_contain(bloom_, bloom_k_, p); }
  // Counts one read that searched this table in vain before a deeper table answered.
  // True when such reads have cost about as much as merging the table one level down
  // would: on the first read past that point, and again every 1024 reads after it (in
  // case the first request to merge it was lost).
  bool charge_wasted_read() const {
    const int64_t left = seek_credit_.fetch_sub(1, std::memory_order_relaxed) - 1;
    return left == 0 || (left < 0 && (-left & 1023) == 0);
  }

  // The stored value (empty = tombstone) when the table holds the key, nullopt when it
  // does not, an error when the table cannot be read or is damaged.
  DbResult<std::optional<Bytes>> lookup_cached(ByteSpan key, cache::BlockCache* cache) const;
  // The same into `out` (its buffer reused): true when the table holds the key, `out` then
  // its value (empty for a deletion). With `fill` false a block the cache lacks is decoded
  // into a buffer of the calling thread and not added: a pass that reads each row once
  // then neither evicts what other readers use nor pays for inserts it will not hit.
  DbResult<bool> lookup_into(ByteSpan key, cache::BlockCache* cache, Bytes& out, bool fill = true) const;
  DbResult<Bytes> read_block_at(uint64_t offset, uint32_t stored_len, uint32_t raw_len) const;
  // The sparse index (loaded once on success; a failed load is retried next time).
  DbResult<std::shared_ptr<const SstIndex>> index() const;
  // The key range, worked out once (it reads the first data block) and kept. Null for
  // tables without a block index, or when the range cannot be read cleanly: callers then
  // take the ordinary path, which reports the damage.
  const SstKeyRange* key_range() const;

  // All pairs in key order, tombstones included; damage is logged and ends the list.
  std::vector<std::pair<Bytes, Bytes>> pairs() const;
  DbResult<SstStream> stream() const;
  // A stream of the pairs with keys >= start. With a cache, its blocks are read through
  // it (for short scans after a seek); without, it reads the file sequentially.
  DbResult<SstStream> stream_from(ByteSpan start, cache::BlockCache* cache = nullptr) const;
  // A decoded data block with its entry offsets, through the cache when one is given.
  DbResult<std::shared_ptr<const cache::CachedBuf>> block(uint64_t offset, uint32_t stored_len, uint32_t raw_len,
                                                          cache::BlockCache* cache) const;

 private:
  SstReader() = default;
  DbResult<std::shared_ptr<const Bytes>> payload() const;
  DbResult<Bytes> pread_at(uint64_t file_offset, uint64_t length) const;
  template <class Buf>
  DbResult<Buf> read_block_as(uint64_t offset, uint32_t stored_len, uint32_t raw_len) const;
  // The block's stored bytes: in the mapping, else read into `copy`.
  DbResult<ByteSpan> stored_block(uint64_t offset, uint32_t stored_len, Bytes& copy) const;
  // The block decoded and parsed into `out`, its buffers reused.
  DbResult<void> decode_block_into(uint64_t offset, uint32_t stored_len, uint32_t raw_len,
                                   cache::CachedBuf& out) const;
  DbResult<SstStream> open_stream(uint64_t index_pos, uint64_t blocks_left, uint64_t index_limit) const;

  std::vector<uint64_t> bloom_;
  uint64_t bloom_k_ = 1;
  std::filesystem::path path_;
  uint64_t data_start_ = 0, body_len_ = 0, entries_ = 0;
  bool headerless_ = false;
  uint8_t version_ = 0;
  int fd_ = -1;
  const uint8_t* map_ = nullptr;  // the whole file, read-only, when it could be mapped
  size_t map_len_ = 0;
  uint64_t file_id_ = 0;
  mutable std::mutex load_mu_;
  mutable std::shared_ptr<const SstIndex> index_;   // guarded by load_mu_ until set
  mutable std::shared_ptr<const Bytes> payload_;    // guarded by load_mu_ until set
  mutable std::atomic<bool> loaded_{false};
  mutable std::mutex range_mu_;
  mutable std::optional<SstKeyRange> range_;        // guarded by range_mu_ until range_known_
  mutable std::atomic<bool> range_known_{false};
  mutable std::atomic<int64_t> seek_credit_{0};
};

// Builds the sparse index of a block-format table (one key per 64 index entries).
DbResult<SstIndex> build_sst_index(int fd, const std::filesystem::path& path, uint64_t data_start, uint64_t body_len);

// Reads exactly `length` bytes at `offset` of the file at `path` (opens it for this read).
DbResult<Bytes> pread(const std::filesystem::path& path, uint64_t offset, uint64_t length);

// Sequential pairs of one table with memory bounded by one block. Owned by one thread;
// keeps its table's reader (and so the open file) alive.
class SstStream {
 public:
  SstStream(SstStream&&) noexcept = default;
  SstStream& operator=(SstStream&&) noexcept = default;
  ~SstStream() = default;
  // nullopt at the end; an error for damage (the stream is not used again after one).
  DbResult<std::optional<std::pair<Bytes, Bytes>>> next_pair();
  // Moves to the next pair without copying it: false at the end. key() and value() then
  // show the pair until the next call (the stream keeps its block alive meanwhile).
  DbResult<bool> step();
  ByteSpan key() const { return key_; }
  ByteSpan value() const { return value_; }
  uint64_t yielded() const { return yielded_; }

 private:
  friend class SstReader;
  SstStream() = default;
  struct Buffered {
    int fd = -1;
    uint64_t pos = 0;      // file position of the next refill
    Bytes buf;
    size_t at = 0;         // consumed bytes of buf
    size_t cap = 0;
    DbResult<void> read(uint8_t* out, size_t n);  // exactly n bytes
    void reposition(uint64_t p) { pos = p; buf.clear(); at = 0; }
  };
  DbResult<void> load_next_block();
  DbResult<void> load_block(uint64_t offset, uint32_t stored_len, uint32_t raw_len);

  // memory source (versions 0 and 1)
  bool memory_ = false;
  std::vector<std::pair<Bytes, Bytes>> mem_pairs_;
  size_t mem_at_ = 0;
  // block source
  std::shared_ptr<const SstReader> owner_;
  cache::BlockCache* cache_ = nullptr;  // error texts name owner_'s path
  Buffered index_, body_;
  uint64_t index_left_ = 0;  // index bytes still allowed
  std::shared_ptr<const cache::CachedBuf> block_;
  size_t next_entry_ = 0;
  Bytes skip_below_;  // applied to the first block of a seek while skip_pending_
  bool skip_pending_ = false;
  std::shared_ptr<const SstIndex> mem_index_;  // a seek walks the reader's parsed index
  size_t next_block_ = 0;
  uint64_t body_pos_ = 0, data_start_ = 0, body_end_ = 0, blocks_left_ = 0;
  uint64_t yielded_ = 0;
  ByteSpan key_, value_;  // the pair of the last step()
};

}  // namespace vesk_db
