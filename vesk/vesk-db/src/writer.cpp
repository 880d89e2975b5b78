// Streaming version-3 table writer: blocks are appended as they fill, the header is
// written last into space reserved at creation, and the file is synced once.
#include <sys/stat.h>

#include "io.hpp"
#include "vesk_db/sst.hpp"

namespace vesk_db {

namespace {
constexpr size_t kOutBuf = 1 << 20;  // stored blocks are written in 1 MiB batches
}

// The Bloom filter is sized here because the header's length depends on it and must be known
// before the first block is written. Adding more keys than expected only raises the filter's
// false-positive rate.
DbResult<FileSstWriter> FileSstWriter::create(const std::filesystem::path& final_path, uint64_t expected_keys) {
  FileSstWriter w;
  w.final_path_ = final_path;
  w.tmp_path_ = sst_tmp_path(final_path);
  auto shape = bloom_shape(expected_keys);
  w.bloom_.assign(shape.words, 0);
  w.bloom_k_ = shape.k;
  w.block_buf_.reserve(8192);
  int fd = ::open(w.tmp_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err("create " + w.tmp_path_.string() + ": " + os_error_text(errno));
  w.fd_ = fd;
  off_t header = off_t(kV3HeaderFixed + 8 * shape.words);
  if (::lseek(fd, header, SEEK_SET) != header) {
    int e = errno;
    ::close(fd);
    w.fd_ = -1;
    return Err("seek past header " + w.tmp_path_.string() + ": " + os_error_text(e));
  }
  return w;
}

FileSstWriter::FileSstWriter(FileSstWriter&& o) noexcept
    : tmp_path_(std::move(o.tmp_path_)), final_path_(std::move(o.final_path_)), bloom_(std::move(o.bloom_)),
      bloom_k_(o.bloom_k_), block_buf_(std::move(o.block_buf_)), last_key_(std::move(o.last_key_)),
      index_buf_(std::move(o.index_buf_)), out_buf_(std::move(o.out_buf_)), fd_(o.fd_), data_len_(o.data_len_),
      entries_(o.entries_), block_count_(o.block_count_) {
  // Ownership of the descriptor passes to the new object; otherwise both destructors would close
  // it.
  o.fd_ = -1;
}

// Dropping a writer without finish or abort closes the descriptor but leaves the temporary file on
// disk.
FileSstWriter::~FileSstWriter() {
  if (fd_ >= 0) ::close(fd_);
}

DbResult<void> FileSstWriter::write_out(ByteSpan b, const char* what) {
  int e = io::write_all(fd_, b.data(), b.size());
  if (e != 0) return Err(std::string(what) + os_error_text(e));
  return {};
}

// Keys must arrive in ascending order, which is not checked: the last one becomes the block's
// index key, and readers search blocks by bisection. The size test follows the append, so an entry
// is never split and a block may exceed the target.
DbResult<void> FileSstWriter::add(ByteSpan key, ByteSpan value) {
  bloom_add(bloom_, bloom_k_, BloomProbe::of(key));
  ++entries_;
  append_entry(block_buf_, key, value);
  last_key_.assign(key.begin(), key.end());
  if (block_buf_.size() >= kBlockTarget) return flush_block();
  return {};
}

DbResult<void> FileSstWriter::flush_block() {
  if (block_buf_.empty()) return {};
  auto stored = lz4_compress_prepended(block_buf_);
  if (!stored.ok()) return Err("compact block compress: " + stored.error());
  out_buf_.insert(out_buf_.end(), stored->begin(), stored->end());
  if (out_buf_.size() >= kOutBuf) {
    int e = io::write_all(fd_, out_buf_.data(), out_buf_.size());
    if (e != 0) return Err("compact block write " + tmp_path_.string() + ": " + os_error_text(e));
    out_buf_.clear();
  }
  vesk_core::append_le32(index_buf_, uint32_t(last_key_.size()));
  vesk_core::append(index_buf_, last_key_);
  // data_len_ counts stored bytes including those still in out_buf_, and is read here before this
  // block is added. Blocks of 3000 and 2500 stored bytes get offsets 0 and 3000.
  vesk_core::append_le64(index_buf_, data_len_);
  vesk_core::append_le32(index_buf_, uint32_t(stored->size()));
  vesk_core::append_le32(index_buf_, uint32_t(block_buf_.size()));
  ++block_count_;
  data_len_ += stored->size();
  block_buf_.clear();
  return {};
}

DbResult<void> FileSstWriter::finish_steps() {
  VESK_TRY_VOID(flush_block());
  // The index and footer bypass out_buf_, so the waiting blocks must reach the file first.
  if (!out_buf_.empty()) {
    int e = io::write_all(fd_, out_buf_.data(), out_buf_.size());
    if (e != 0) return Err("compact block write " + tmp_path_.string() + ": " + os_error_text(e));
    out_buf_.clear();
  }
  Bytes tail;
  vesk_core::append_le32(tail, uint32_t(block_count_));
  VESK_TRY_VOID(write_out(tail, "compact index count: "));
  VESK_TRY_VOID(write_out(index_buf_, "compact index write: "));
  // The length includes the 4-byte block count, as SstReader::stream expects.
  const uint32_t index_len = uint32_t(index_buf_.size() + 4);
  Bytes footer;
  vesk_core::append_le64(footer, data_len_);
  vesk_core::append_le32(footer, index_len);
  footer.insert(footer.end(), kFooterMagic, kFooterMagic + 4);
  VESK_TRY_VOID(write_out(footer, "compact footer: "));
  if (::lseek(fd_, 0, SEEK_SET) != 0) return Err("compact header seek: " + os_error_text(errno));
  // The fixed fields, including the body length written after the filter, come to 30 bytes.
  // Together with the filter words they must fill exactly the space that create skipped, or the
  // header would leave a gap or overwrite the first block.
  Bytes head(kSstMagic, kSstMagic + 4);
  head.push_back(uint8_t(kSstVersion));
  head.push_back(0);
  vesk_core::append_le64(head, entries_);
  vesk_core::append_le32(head, uint32_t(bloom_k_));
  vesk_core::append_le32(head, uint32_t(8 * bloom_.size()));
  VESK_TRY_VOID(write_out(head, "compact header: "));
  Bytes words;
  words.reserve(8 * bloom_.size());
  for (uint64_t w : bloom_) vesk_core::append_le64(words, w);
  VESK_TRY_VOID(write_out(words, "compact header bloom: "));
  Bytes body_len;
  // With 5500 bytes of blocks, an index of 84 and the 16-byte footer, the body length is 5600.
  vesk_core::append_le64(body_len, data_len_ + index_len + kFooterLen);
  VESK_TRY_VOID(write_out(body_len, "compact header body_len: "));
  if (::fsync(fd_) != 0) return Err("compact sync " + tmp_path_.string() + ": " + os_error_text(errno));
  return {};
}

// Does not move the file into place; it returns the temporary and the final path. On failure the
// temporary file is removed.
DbResult<std::pair<std::filesystem::path, std::filesystem::path>> FileSstWriter::finish() {
  auto r = finish_steps();
  int fd = fd_;
  // Cleared before the close so that the destructor cannot close the same number again, even when
  // close fails. A close error is reported only if no earlier step failed.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && r.ok()) r = Err("compact sync " + tmp_path_.string() + ": " + os_error_text(errno));
  if (!r.ok()) {
    ::unlink(tmp_path_.c_str());
    return Err(std::move(r).error());
  }
  return std::make_pair(tmp_path_, final_path_);
}

// Also removes the temporary file after a successful finish if it is still under that name, so
// call it only to discard the table.
void FileSstWriter::abort() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_path_.c_str());
}

}  // namespace vesk_db
