// Table reader: header and bloom at open, sparse index and old-format payload loaded on
// first need, point lookups through the block cache. The file stays open for the
// reader's life, so positioned reads need no open per read.
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "engine.hpp"
#include "io.hpp"
#include "keycmp.hpp"
#include "parse.hpp"
#include "vesk_db/block.hpp"
#include "vesk_db/cache.hpp"
#include "vesk_db/db.hpp"
#include "vesk_db/sst.hpp"

namespace vesk_db {

// Set on the calling thread when opening a table by path finds no file, together with an error
// text that starts with VANISHED. The code here sets it and does not clear it, so it outlives the
// call that raised it.
thread_local bool SST_VANISHED_RACE = false;

namespace {

int compare_bytes(ByteSpan a, ByteSpan b) { return compare_keys(a, b); }

// Sequential reads of a file region through a fixed buffer (positioned reads).
struct SeqReader {
  int fd;
  uint64_t pos;
  Bytes buf;
  // Next unread byte of buf; equal to buf.size() when a refill is due.
  size_t at = 0;
  // The reserved capacity is also the size of each refill, so cap must be above zero.
  explicit SeqReader(int f, uint64_t p, size_t cap) : fd(f), pos(p) { buf.reserve(cap); }
  // 0, an errno value, or -1 at end of file.
  int read(uint8_t* out, size_t n) {
    while (n > 0) {
      if (at == buf.size()) {
        // Asks for a full buffer, then shrinks it to what arrived, so a short read just brings the
        // next refill sooner.
        buf.resize(buf.capacity());
        ssize_t r;
        do { r = ::pread(fd, buf.data(), buf.size(), off_t(pos)); } while (r < 0 && errno == EINTR);
        // Without the clear, a later call would hand out the failed refill's bytes as data.
        if (r < 0) { buf.clear(); at = 0; return errno; }
        buf.resize(size_t(r));
        at = 0;
        if (r == 0) return -1;
        pos += uint64_t(r);
      }
      size_t take = std::min(n, buf.size() - at);
      std::memcpy(out, buf.data() + at, take);
      at += take;
      out += take;
      n -= take;
    }
    return 0;
  }
};

// An entry is a 4-byte key length, a 4-byte value length, the key, then the value. i must be below
// offsets.size(), and the span points into b.data, so it is valid no longer than the block.
ByteSpan block_key_at(const cache::CachedBuf& b, size_t i) {
  const uint8_t* p = b.data.data() + b.offsets[i];
  return {p + 8, vesk_core::load_le32(p)};
}

}  // namespace

SstReader::~SstReader() {
  if (map_) ::munmap(const_cast<uint8_t*>(map_), map_len_);
  if (fd_ >= 0) ::close(fd_);
}

DbResult<std::shared_ptr<SstReader>> SstReader::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) {
      SST_VANISHED_RACE = true;
      return Err("VANISHED read sst " + path.string() + ": " + os_error_text(e));
    }
    return Err("read sst " + path.string() + ": " + os_error_text(e));
  }
  std::shared_ptr<SstReader> r(new SstReader());
  // The reader owns fd from here, so each error return below closes it through the destructor.
  r->fd_ = fd;
  r->path_ = path;
  r->file_id_ = cache::file_id_for(path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err("stat sst " + path.string() + ": " + os_error_text(errno));
  const uint64_t size = uint64_t(st.st_size);
  // A wasted search of a table costs about as much as merging 16 KiB of it into the next
  // level; small tables get at least 100.
  const int64_t sized = int64_t(std::max<uint64_t>(100, std::min<uint64_t>(size, uint64_t(1) << 50) / 16384));
  // By size, a 16 MiB table gets 1024, while a 1 MiB table would get 64 and is raised to 100. A
  // positive test value replaces either.
  const int64_t credit = test_seek_credit();
  r->seek_credit_.store(credit > 0 ? credit : sized, std::memory_order_relaxed);
  // Tables never change once in place (they are only deleted, which keeps a mapping
  // valid): block reads copy from the mapping instead of a system call each.
  if (size > 0 && size <= (uint64_t(1) << 40)) {
    // A failed mapping is not an error: map_ stays null and stored_block reads through fd_
    // instead.
    void* m = ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
    if (m != MAP_FAILED) {
      r->map_ = static_cast<const uint8_t*>(m);
      r->map_len_ = size_t(size);
    }
  }
  uint8_t magic[4];
  if (size >= 4 && io::pread_exact(fd, magic, 4, 0) == 0 && std::memcmp(magic, kSstMagic, 4) == 0) {
    // After the magic, the version is at h[0], the entry count at h + 2, the bloom's k at h + 10
    // and its length at h + 14, so the bloom starts at file offset 4 + 18 = 22.
    uint8_t h[18];
    if (io::pread_exact(fd, h, 18, 4) != 0) return Err(std::string("SST truncated in header"));
    uint8_t version = h[0];
    if (version < 1 || version > 3) {
      return Err("unsupported SST version " + std::to_string(version) + " (supported: 1-3)");
    }
    r->version_ = version;
    r->entries_ = vesk_core::load_le64(h + 2);
    uint64_t k = vesk_core::load_le32(h + 10);
    uint64_t bloom_len = vesk_core::load_le32(h + 14);
    // bloom_len comes from 32 bits, so the 64-bit sum cannot wrap. Checking it before the
    // allocation keeps a damaged length from asking for more memory than the file has bytes.
    if (22 + bloom_len > size) return Err(std::string("SST truncated in bloom"));
    Bytes bloom(bloom_len);
    if (bloom_len && io::pread_exact(fd, bloom.data(), bloom_len, 22) != 0) return Err(std::string("SST truncated in bloom"));
    r->bloom_.resize(bloom_len / 8);
    for (size_t i = 0; i < r->bloom_.size(); ++i) r->bloom_[i] = vesk_core::load_le64(bloom.data() + 8 * i);
    r->bloom_k_ = std::max<uint64_t>(k, 1);
    uint8_t bl[8];
    // Versions 1 and 2 store the body length in 4 bytes (data starts at 22 + 4 = 26 plus the
    // bloom), version 3 in 8 bytes (30 plus the bloom).
    if (version < 3) {
      if (io::pread_exact(fd, bl, 4, 22 + bloom_len) != 0) return Err(std::string("SST truncated in bloom"));
      r->body_len_ = vesk_core::load_le32(bl);
      r->data_start_ = 26 + bloom_len;
    } else {
      if (io::pread_exact(fd, bl, 8, 22 + bloom_len) != 0) return Err(std::string("SST truncated in bloom"));
      r->body_len_ = vesk_core::load_le64(bl);
      r->data_start_ = 30 + bloom_len;
    }
    if (version == 2) {
      uint64_t actual = size > r->data_start_ ? size - r->data_start_ : 0;
      // A 5 GiB body (5368709120 bytes) is recorded in 32 bits as 1073741824. When the bytes
      // really present agree with the field in their low 32 bits but not in full, the field
      // wrapped and the real count is taken.
      if (r->body_len_ == (actual & 0xFFFFFFFFull) && r->body_len_ != actual) {
        db_log("[vesk-db] v2 SST " + path.string() + " : u32-wrapped body length recovered (" +
               std::to_string(r->body_len_) + " -> " + std::to_string(actual) + " bytes)");
        r->body_len_ = actual;
      }
    }
    // The first test must come first: it keeps size - body_len_ from wrapping below zero.
    if (r->body_len_ > size || r->data_start_ > size - r->body_len_) return Err(std::string("SST truncated in payload"));
  } else {
    // No magic means no header: the whole file is the body, and a bloom with all bits set cannot
    // rule out a key, so lookups go on to the data.
    r->bloom_ = {~uint64_t(0)};
    r->bloom_k_ = 1;
    r->data_start_ = 0;
    r->body_len_ = size;
    r->entries_ = 0;
    r->version_ = 0;
    r->headerless_ = true;
  }
  return r;
}

// file_offset counts from the start of the file, unlike block offsets, which count from
// data_start_.
DbResult<Bytes> SstReader::pread_at(uint64_t file_offset, uint64_t length) const {
  Bytes out(length);
  int e = io::pread_exact(fd_, out.data(), length, file_offset);
  if (e != 0) {
    return Err("pread " + std::to_string(length) + " B at " + std::to_string(file_offset) + " from " + path_.string() +
               ": " + io::err_text(e));
  }
  return out;
}

// Opens the file by path for this one read, so it works without an SstReader. A missing file is
// reported as in SstReader::open.
DbResult<Bytes> pread(const std::filesystem::path& path, uint64_t offset, uint64_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) {
      SST_VANISHED_RACE = true;
      return Err("VANISHED pread open " + path.string() + ": " + os_error_text(e));
    }
    return Err("pread open " + path.string() + ": " + os_error_text(e));
  }
  io::Fd guard(fd);
  Bytes out(length);
  int e = io::pread_exact(fd, out.data(), length, offset);
  if (e != 0) {
    return Err("pread " + std::to_string(length) + " B at " + std::to_string(offset) + " from " + path.string() + ": " +
               io::err_text(e));
  }
  return out;
}

// Reads the footer at the end of the body to find the index, then streams the index once from
// front to back. Each index entry is a 4-byte key length, the last key of its block, and a 16-byte
// handle: offset, stored length, raw length. Any damage fails the whole build, so callers do not
// see a partial index.
DbResult<SstIndex> build_sst_index(int fd, const std::filesystem::path& path, uint64_t data_start, uint64_t body_len) {
  if (body_len < kFooterLen) return Err("body too short for footer: " + std::to_string(body_len));
  uint8_t f[16];
  int e = io::pread_exact(fd, f, 16, data_start + body_len - 16);
  if (e != 0) {
    return Err("pread 16 B at " + std::to_string(data_start + body_len - 16) + " from " + path.string() + ": " +
               io::err_text(e));
  }
  uint32_t marker = vesk_core::load_le32(f + 12);
  if (std::memcmp(f + 12, kFooterMagic, 4) != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", marker);
    return Err(std::string("bad block-SST footer magic 0x") + buf);
  }
  SstIndex idx;
  idx.index_offset = vesk_core::load_le64(f);
  const uint64_t index_len = vesk_core::load_le32(f + 8);
  // Written as subtractions because index_offset is an arbitrary 64-bit value from the file, and
  // adding to it could wrap past the check. The first test keeps the second one's subtraction from
  // wrapping.
  if (idx.index_offset > body_len - 16 || index_len > body_len - 16 - idx.index_offset) {
    return Err(std::string("index range overruns into footer"));
  }
  if (index_len < 4) return Err(std::string("index too short"));
  SeqReader in(fd, data_start + idx.index_offset, 256 * 1024);
  uint8_t b4[4];
  if ((e = in.read(b4, 4)) != 0) return Err("read index count: " + io::err_text(e));
  const uint64_t count = vesk_core::load_le32(b4);
  idx.index_len = index_len;
  idx.block_count = count;
  // Both count bytes from the start of the index; 4 skips the entry count.
  uint64_t cursor = 4, group_start = 4;
  Bytes key, prev;
  uint8_t handle[16];
  for (uint64_t i = 1; i <= count; ++i) {
    // Moves the last key into prev and reuses the other buffer, so the loop does not allocate for
    // each key.
    key.swap(prev);
    if (in.read(b4, 4) != 0) return Err(std::string("index truncated at key_len"));
    uint64_t kl = vesk_core::load_le32(b4);
    // Bytes left for the key after its length field: with index_len 100 and cursor 90, 6. This
    // bounds the resize below before any key byte is read.
    uint64_t room = cursor + 4 <= index_len ? index_len - cursor - 4 : 0;
    if (kl > room) return Err(std::string("index entry key_len overruns index"));
    key.resize(kl);
    if (kl && in.read(key.data(), kl) != 0) return Err(std::string("index truncated at key"));
    if (in.read(handle, 16) != 0) return Err(std::string("index truncated at handle"));
    // 20 is the 4-byte key length plus the 16-byte handle.
    uint64_t next = cursor + kl + 20;
    // Groups store these positions in 32 bits, so a larger cursor would be cut short.
    if (next > 0xFFFFFFFFull) return Err(std::string("index cursor overflow"));
    if (next > index_len) return Err(std::string("index entries overrun declared index_len"));
    // Searches rely on ascending block keys: out of order is damage, like a cut entry.
    if (i > 1 && compare_bytes(prev, key) >= 0) return Err("index keys out of order at entry " + std::to_string(i));
    // Keys lie back to back in one buffer and key_end marks where each stops, so a key starts
    // where the one before it ended.
    idx.block_keys.insert(idx.block_keys.end(), key.begin(), key.end());
    idx.key_end.push_back(uint32_t(idx.block_keys.size()));
    idx.blocks.push_back({vesk_core::load_le64(handle), vesk_core::load_le32(handle + 8), vesk_core::load_le32(handle + 12)});
    // A group closes at its size limit or at the last entry, so the final one may be short: with
    // groups of 4, 10 entries close at 4, 8 and 10. It records its last key and the index bytes
    // from group_start up to next.
    if (i % kIndexGroupSize == 0 || i == count) {
      IndexGroup g{uint32_t(idx.keys.size()), uint32_t(kl), uint32_t(group_start), uint32_t(next)};
      idx.keys.insert(idx.keys.end(), key.begin(), key.end());
      idx.groups.push_back(g);
      group_start = next;
    }
    cursor = next;
  }
  idx.block_keys.shrink_to_fit();
  // Needs blocks and block_keys complete, since it compares the first key with the last.
  idx.build_prefixes();
  return idx;
}

namespace {
// Bytes [skip, skip + 8) of key as a big-endian number, zero-padded: a function that never
// decreases as keys ascend.
uint64_t prefix_after(ByteSpan key, size_t skip) {
  // With skip 3, "abcde" gives the bytes of "de" and six zeros. The padding makes "ab" tie with
  // "ab" plus a zero byte, so equal numbers do not prove equal keys.
  uint8_t b[8] = {};
  if (key.size() > skip) std::memcpy(b, key.data() + skip, std::min<size_t>(8, key.size() - skip));
  uint64_t x;
  std::memcpy(&x, b, 8);
  // The first byte must be the most significant one for number order to follow byte order.
  if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
  return x;
}
}  // namespace

// For a first key "user:0001" and a last key "user:0950" the shared part is "user:0", so
// prefix_skip is 6 and the numbers start at the bytes that differ. Skipping the shared part keeps
// long common prefixes from making every number equal.
void SstIndex::build_prefixes() {
  key_prefix.clear();
  prefix_skip = 0;
  if (blocks.empty()) return;
  // Block keys ascend, so the prefix all of them share is the first's and last's.
  const ByteSpan first = block_key(0), last = block_key(blocks.size() - 1);
  const size_t n = std::min(first.size(), last.size());
  while (prefix_skip < n && first[prefix_skip] == last[prefix_skip]) ++prefix_skip;
  key_prefix.reserve(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) key_prefix.push_back(prefix_after(block_key(i), prefix_skip));
}

// Returns the first block whose last key is not below key, or blocks.size() when key is above them
// all. With last keys "k10", "k20" and "k30", the key "k15" skips the shared "k", its number falls
// between the first two, and the result is 1 without a whole-key comparison.
size_t SstIndex::find_block(ByteSpan key) const {
  size_t lo = 0, hi = blocks.size();
  // Without matching prefixes the whole-key bisection below covers all blocks.
  if (key_prefix.size() == blocks.size() && hi > 0) {
    // Against the shared prefix first: below it every block key is above key, above it
    // every block key is below key.
    const ByteSpan shared = block_key(0).first(prefix_skip);
    const int c = compare_keys(key.first(std::min(key.size(), prefix_skip)), shared);
    // A key below all last keys may still lie in block 0, so this is a candidate, not a miss.
    if (c < 0 || (c == 0 && key.size() < prefix_skip)) return 0;
    if (c > 0) return blocks.size();
    const uint64_t p = prefix_after(key, prefix_skip);
    lo = size_t(std::lower_bound(key_prefix.begin(), key_prefix.end(), p) - key_prefix.begin());
    // Prefixes rarely tie: look at a few before bisecting the rest.
    hi = lo;
    while (hi < blocks.size() && hi < lo + 4 && key_prefix[hi] == p) ++hi;
    // Four ties in a row mean there may be many more, so the end of the run is found by bisection.
    if (hi == lo + 4) hi = size_t(std::upper_bound(key_prefix.begin() + hi, key_prefix.end(), p) - key_prefix.begin());
    // Blocks before lo end below key, blocks from hi on end above it: whole keys decide
    // only among equal prefixes.
  }
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (compare_bytes(block_key(mid), key) < 0) lo = mid + 1; else hi = mid;
  }
  return lo;
}

// Loads the index once. The release store to loaded_ comes after index_ is set, so a thread that
// sees the flag may read index_ without the lock. A failure is not remembered: the next call tries
// again.
DbResult<std::shared_ptr<const SstIndex>> SstReader::index() const {
  if (loaded_.load(std::memory_order_acquire)) return index_;
  std::lock_guard lk(load_mu_);
  if (index_) return index_;
  auto r = build_sst_index(fd_, path_, data_start_, body_len_);
  if (!r.ok()) {
    if (r.error().rfind("VANISHED", 0) != 0) db_log("[vesk-db] SST index parse failed " + path_.string() + ": " + r.error());
    return Err(std::move(r).error());
  }
  index_ = std::make_shared<const SstIndex>(std::move(r).value());
  loaded_.store(true, std::memory_order_release);
  return index_;
}

// Returns null when the range cannot be told: old formats, an index that fails to load, or an
// unusable first block. The pointer refers to a member that is set once, so it is valid as long as
// the reader. Takes range_mu_ and then, through index(), load_mu_; taking them in the other order
// could deadlock.
const SstKeyRange* SstReader::key_range() const {
  if (range_known_.load(std::memory_order_acquire)) return &*range_;
  if (version_ <= 1) return nullptr;
  std::lock_guard lk(range_mu_);
  if (range_) return &*range_;
  auto idx = index();
  if (!idx.ok()) return nullptr;
  SstKeyRange kr;
  if ((*idx)->blocks.empty()) {
    kr.empty = true;
  } else {
    ByteSpan last = (*idx)->block_key((*idx)->blocks.size() - 1);
    kr.last.assign(last.begin(), last.end());
    const BlockRef& h = (*idx)->blocks.front();
    // The index holds last keys, so the table's first key has to come from the first block itself.
    // The null cache keeps this one-off read out of the block cache.
    auto b = block(h.offset, h.stored_len, h.raw_len, nullptr);
    if (!b.ok() || (*b)->malformed || (*b)->offsets.empty()) return nullptr;
    ByteSpan first = block_key_at(**b, 0);
    // A first key above the last means block and index disagree, so no range is given.
    if (compare_bytes(first, last) > 0) return nullptr;
    kr.first.assign(first.begin(), first.end());
  }
  range_ = std::move(kr);
  // Set after range_ is filled, because readers that see the flag skip the lock.
  range_known_.store(true, std::memory_order_release);
  return &*range_;
}

// Holds the stored body of a version 0 or 1 table in memory after the first call. lookup_into uses
// this for those versions and index() for the later ones, which lets both share loaded_ and
// load_mu_.
DbResult<std::shared_ptr<const Bytes>> SstReader::payload() const {
  if (loaded_.load(std::memory_order_acquire)) return payload_;
  std::lock_guard lk(load_mu_);
  if (payload_) return payload_;
  auto r = pread_at(data_start_, body_len_);
  if (!r.ok()) {
    db_log("[vesk-db] lazy SST payload read failed " + path_.string() + ": " + r.error());
    return Err(std::move(r).error());
  }
  payload_ = std::make_shared<const Bytes>(std::move(r).value());
  loaded_.store(true, std::memory_order_release);
  return payload_;
}

// Buf picks the decompressor: Bytes takes the general one, the cache's buffer type the one that
// does not clear its memory first. offset counts from the start of the body.
template <class Buf>
DbResult<Buf> SstReader::read_block_as(uint64_t offset, uint32_t stored_len, uint32_t raw_len) const {
  if (offset > body_len_ || stored_len > body_len_ - offset) {
    return Err("block at " + std::to_string(offset) + " lies beyond the body of " + path_.string());
  }
  // Declared here because stored may point into it and must stay valid through the decompression.
  Bytes copy;
  const ByteSpan stored = VESK_TRY(stored_block(offset, stored_len, copy));
  DbResult<Buf> raw = [&] {
    if constexpr (std::is_same_v<Buf, Bytes>) return lz4_decompress_prepended(stored);
    else return lz4_decompress_block(stored);
  }();
  if (!raw.ok()) {
    return Err("decompress block at " + std::to_string(offset) + " in " + path_.string() + ": " + raw.error());
  }
  // raw_len comes from the index, so this catches a handle that does not match its block.
  if (raw->size() != raw_len) {
    return Err("block decompress size mismatch at " + std::to_string(offset) + " in " + path_.string() +
               ": expected " + std::to_string(raw_len) + ", got " + std::to_string(raw->size()));
  }
  return std::move(raw).value();
}

// Gives a view into the mapping, or reads into copy and gives a view of that, so the span needs
// both the reader and copy alive. Callers check the range against body_len_ first.
DbResult<ByteSpan> SstReader::stored_block(uint64_t offset, uint32_t stored_len, Bytes& copy) const {
  if (map_ && data_start_ + offset + stored_len <= map_len_) return ByteSpan(map_ + data_start_ + offset, stored_len);
  copy = VESK_TRY(pread_at(data_start_ + offset, stored_len));
  return ByteSpan(copy);
}

// Like read_block_as, but decodes into out and reuses its memory. Offsets are parsed last, so
// after an error out may pair new data with an older block's offsets and must not be searched.
DbResult<void> SstReader::decode_block_into(uint64_t offset, uint32_t stored_len, uint32_t raw_len,
                                            cache::CachedBuf& out) const {
  if (offset > body_len_ || stored_len > body_len_ - offset) {
    return Err("block at " + std::to_string(offset) + " lies beyond the body of " + path_.string());
  }
  Bytes copy;
  const ByteSpan stored = VESK_TRY(stored_block(offset, stored_len, copy));
  auto raw = lz4_decompress_block_into(stored, out.data);
  if (!raw.ok()) {
    return Err("decompress block at " + std::to_string(offset) + " in " + path_.string() + ": " + raw.error());
  }
  if (out.data.size() != raw_len) {
    return Err("block decompress size mismatch at " + std::to_string(offset) + " in " + path_.string() +
               ": expected " + std::to_string(raw_len) + ", got " + std::to_string(out.data.size()));
  }
  parse_offsets(out);
  return {};
}

DbResult<Bytes> SstReader::read_block_at(uint64_t offset, uint32_t stored_len, uint32_t raw_len) const {
  return read_block_as<Bytes>(offset, stored_len, raw_len);
}

// A malformed block is returned, and cached, with its flag set rather than as an error, so callers
// must check the flag. Threads that miss on the same block together each decode it.
DbResult<std::shared_ptr<const cache::CachedBuf>> SstReader::block(uint64_t offset, uint32_t stored_len,
                                                                   uint32_t raw_len, cache::BlockCache* cache) const {
  if (cache) {
    if (auto hit = cache->get({file_id_, offset})) return *hit;
  }
  auto b = parse_block(VESK_TRY(read_block_as<cache::BlockBytes>(offset, stored_len, raw_len)));
  if (cache) cache->put({file_id_, offset}, b);
  return b;
}

DbResult<std::optional<Bytes>> SstReader::lookup_cached(ByteSpan key, cache::BlockCache* cache) const {
  Bytes value;
  if (!VESK_TRY(lookup_into(key, cache, value))) return std::optional<Bytes>();
  return std::optional<Bytes>(std::move(value));
}

// Writes out only on a hit; false means the key is not in this table. With fill false, a block
// missing from the cache is decoded without being put there.
DbResult<bool> SstReader::lookup_into(ByteSpan key, cache::BlockCache* cache, Bytes& out, bool fill) const {
  if (version_ <= 1) {
    auto p = VESK_TRY(payload());
    // Old formats have no index: each lookup decompresses the whole body and scans it from the
    // start.
    Bytes plain = decompress(*p);
    size_t pos = 0;
    while (pos + 8 <= plain.size()) {
      uint64_t kl = vesk_core::load_le32(plain.data() + pos), vl = vesk_core::load_le32(plain.data() + pos + 4);
      if (pos + 8 + kl + vl > plain.size()) break;
      if (compare_bytes({plain.data() + pos + 8, kl}, key) == 0) {
        const uint8_t* v = plain.data() + pos + 8 + kl;
        out.assign(v, v + vl);
        return true;
      }
      pos += 8 + kl + vl;
    }
    return false;
  }
  // Once loaded the index stays as long as the reader: a point read borrows it rather than
  // counting a reference that every reading thread would bounce between cores.
  const SstIndex* idx;
  // The temporary pointer from index() ends with this statement, but index_ keeps the object
  // alive.
  if (loaded_.load(std::memory_order_acquire)) idx = index_.get();
  else idx = VESK_TRY(index()).get();
  // The only block that can hold the key: the first whose last key is not below it.
  const size_t bi = idx->find_block(key);
  if (bi == idx->blocks.size()) return false;
  const uint64_t offset = idx->blocks[bi].offset;
  const uint32_t stored_len = idx->blocks[bi].stored_len, raw_len = idx->blocks[bi].raw_len;
  // Keeps a shared block alive until the value is copied, even if the cache drops it meanwhile.
  std::shared_ptr<const cache::CachedBuf> held;
  const cache::CachedBuf* block;
  if (fill || !cache) {
    held = VESK_TRY(this->block(offset, stored_len, raw_len, cache));
    block = held.get();
  } else if (auto hit = cache->get({file_id_, offset})) {
    held = std::move(*hit);
    block = held.get();
  } else {
    // One buffer per thread, reused by its next read that misses.
    thread_local cache::CachedBuf scratch;
    VESK_TRY_VOID(decode_block_into(offset, stored_len, raw_len, scratch));
    block = &scratch;
  }
  const auto& bo = block->offsets;
  size_t lo = 0, hi = bo.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (compare_bytes(block_key_at(*block, mid), key) < 0) lo = mid + 1; else hi = mid;
  }
  // lo is the first entry not below key, so an equal key can only be there.
  if (lo < bo.size() && compare_bytes(block_key_at(*block, lo), key) == 0) {
    const uint8_t* p = block->data.data() + bo[lo];
    uint32_t kl = vesk_core::load_le32(p), vl = vesk_core::load_le32(p + 4);
    out.assign(p + 8 + kl, p + 8 + kl + vl);
    return true;
  }
  // The offsets cover the sound part only. If a block holds "a" and "c" before a broken entry, "c"
  // is still found, but "b" or "d" ends here, since its absence cannot be shown.
  if (block->malformed) {
    return Err("malformed block payload at " + std::to_string(offset) + " in " + path_.string());
  }
  return false;
}

}  // namespace vesk_db
