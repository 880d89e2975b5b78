/*
 * Keeps fixed-width records in one file, numbered without gaps from a base, so record seq lies at
 * byte (seq - base) * width and needs no index. Opening derives the count from the file size,
 * appending accepts only the next number, and reading is bounded by the count.
 */
#include "vesk_db/skeleton.hpp"

#include <sys/stat.h>

#include "io.hpp"
#include "vesk_core/atomic_file.hpp"

namespace vesk_db::skeleton::detail {

DbResult<RawSkeleton> RawSkeleton::open(const std::filesystem::path& path, uint64_t base, size_t width) {
  if (path.has_parent_path()) {
    (void)vesk_core::create_private_dir(path.parent_path());  // a failure shows at the open below
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Err("skeleton open " + path.string() + ": " + os_error_text(errno));
  RawSkeleton s;
  s.fd_ = fd;
  s.path_ = path;
  s.base_ = base;
  s.width_ = width;
  s.scratch_.assign(width, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(os_error_text(errno));
  const uint64_t size = uint64_t(st.st_size);
  s.count_ = size / width;
  // A partial record at the end is cut off: with width 32, a 100-byte file keeps 3 records and
  // shrinks to 96 bytes.
  if (size % width != 0) {
    if (::ftruncate(fd, off_t(s.count_ * width)) != 0) return Err("skeleton truncate: " + os_error_text(errno));
    (void)::fsync(fd);
  }
  return s;
}

RawSkeleton::RawSkeleton(RawSkeleton&& o) noexcept { *this = std::move(o); }
RawSkeleton& RawSkeleton::operator=(RawSkeleton&& o) noexcept {
  if (this == &o) return *this;
  if (fd_ >= 0) ::close(fd_);
  path_ = std::move(o.path_);
  scratch_ = std::move(o.scratch_);
  base_ = o.base_;
  fd_ = o.fd_;
  count_ = o.count_;
  width_ = o.width_;
  // Leaves the source without a descriptor, so its destructor does not close the one moved here.
  o.fd_ = -1;
  return *this;
}
RawSkeleton::~RawSkeleton() {
  if (fd_ >= 0) ::close(fd_);
}

DbResult<uint64_t> RawSkeleton::append_raw(vesk_core::ByteSpan bytes) {
  if (bytes.empty()) return uint64_t(0);
  if (bytes.size() % width_ != 0) {
    return Err("append_raw: " + std::to_string(bytes.size()) + " bytes is not a whole multiple of WIDTH " +
               std::to_string(width_));
  }
  if (bytes.size() < 8) return Err(std::string("append_raw: record shorter than its sequence number"));
  const uint64_t first = vesk_core::load_le64(bytes.data());
  // With base 100 and 5 records, the next append must start at 105.
  if (first != base_ + count_) {
    return Err("non-contiguous append_raw: got seq=" + std::to_string(first) + " expected " +
               std::to_string(base_ + count_));
  }
  const off_t at = off_t(count_ * width_);
  // Seeks to the end of the counted records, so a retry overwrites what a failed write left
  // behind.
  if (::lseek(fd_, at, SEEK_SET) != at) return Err(os_error_text(errno));
  int e = io::write_all(fd_, bytes.data(), bytes.size());
  if (e != 0) return Err("skeleton write: " + os_error_text(e));
  if (::fsync(fd_) != 0) return Err("skeleton fsync: " + os_error_text(errno));
  // Raised only after the fsync, so read_at does not serve records whose append failed.
  count_ += bytes.size() / width_;
  return uint64_t(bytes.size() / width_);
}

// Leaves the record in scratch_, where the next read replaces it; false means seq is out of range.
DbResult<bool> RawSkeleton::read_at(uint64_t seq) {
  if (seq < base_ || seq - base_ >= count_) return false;
  int e = io::pread_exact(fd_, scratch_.data(), width_, (seq - base_) * width_);
  if (e != 0) return Err("skeleton read: " + io::err_text(e));
  return true;
}

}  // namespace vesk_db::skeleton::detail
