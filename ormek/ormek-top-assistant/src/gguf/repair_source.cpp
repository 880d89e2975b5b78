/*
 * Reads a file through one buffer on top of a POSIX descriptor that the object owns. The unread
 * bytes lie between begin_ and end_, and file_pos_ is the descriptor's own offset, which is past
 * them. Small reads are served from the buffer and large ones go straight to the kernel; skip and
 * seek move inside the buffer when they can and otherwise discard it. Failures come back as text,
 * and a read of 0 bytes into a non-empty span means the end of the file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "gguf/source.hpp"

namespace ormek_top::gguf_repair {

using vesk_core::Err;
using vesk_core::Result;

namespace {
std::string source_errno_text(int e) { return std::strerror(e); }
}  // namespace

Result<SourceFile, std::string> SourceFile::open(const std::string& path, size_t buffer_bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(source_errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return Err(source_errno_text(e));
  }
  // A directory opens but does not read; say so before anything else.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Err(source_errno_text(EISDIR));
  }
  // Both users read front to back: a larger read-ahead window.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // A capacity of 0 would make each fill read nothing and look like the end of the file. The
  // buffer itself is allocated on the first fill.
  return SourceFile(fd, std::max<size_t>(buffer_bytes, 1));
}

SourceFile::SourceFile(SourceFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      capacity_(o.capacity_),
      buf_(std::move(o.buf_)),
      begin_(std::exchange(o.begin_, 0)),
      end_(std::exchange(o.end_, 0)),
      file_pos_(std::exchange(o.file_pos_, 0)) {}

SourceFile& SourceFile::operator=(SourceFile&& o) noexcept {
  // Without this test, assigning an object to itself would close its own descriptor.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    capacity_ = o.capacity_;
    buf_ = std::move(o.buf_);
    begin_ = std::exchange(o.begin_, 0);
    end_ = std::exchange(o.end_, 0);
    file_pos_ = std::exchange(o.file_pos_, 0);
  }
  return *this;
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<uint64_t, std::string> SourceFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Err(source_errno_text(errno));
  return static_cast<uint64_t>(st.st_size);
}

// May return fewer bytes than asked for; file_pos_ moves by what was really read. A read
// interrupted by a signal is repeated.
Result<size_t, std::string> SourceFile::raw_read(uint8_t* dst, size_t n) {
  // One system call moves at most 1 GiB; larger requests come back short.
  n = std::min<size_t>(n, size_t{1} << 30);
  for (;;) {
    const ssize_t got = ::read(fd_, dst, n);
    if (got >= 0) {
      file_pos_ += static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    }
    if (errno != EINTR) return Err(source_errno_text(errno));
  }
}

// Discards what is buffered, so it is called only once the buffer is used up. After a failed read
// the buffer is empty, not stale.
Result<void, std::string> SourceFile::fill() {
  if (!buf_) buf_ = std::make_unique<uint8_t[]>(capacity_);
  begin_ = end_ = 0;
  end_ = VESK_TRY(raw_read(buf_.get(), capacity_));
  return {};
}

// On an error the front of out may already be filled and the position moved.
Result<void, std::string> SourceFile::read_exact(std::span<uint8_t> out) {
  while (!out.empty()) {
    const size_t got = VESK_TRY(read_some(out));
    if (got == 0) return Err(std::string(kEndOfFile));
    out = out.subspan(got);
  }
  return {};
}

Result<void, std::string> SourceFile::skip(uint64_t n, uint64_t limit) {
  const uint64_t here = position();
  // The limit is an absolute offset, checked here because lseek goes past the end of a file
  // without complaint. At 100 with limit 120, 20 bytes pass and 21 fail; subtracting avoids an
  // overflow in here + n.
  if (here > limit || limit - here < n) return Err(std::string(kEndOfFile));
  const uint64_t buffered = end_ - begin_;
  if (n <= buffered) {
    begin_ += static_cast<size_t>(n);
    return {};
  }
  return seek(here + n);
}

Result<size_t, std::string> SourceFile::read_some(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  if (begin_ == end_) {
    // Filling the buffer first would only add a copy.
    if (out.size() >= capacity_) return raw_read(out.data(), out.size());
    VESK_TRY_VOID(fill());
    if (begin_ == end_) return size_t{0};
  }
  const size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buf_.get() + begin_, n);
  begin_ += n;
  return n;
}

Result<void, std::string> SourceFile::seek(uint64_t at) {
  const uint64_t here = position();
  // Only forward moves within the unread bytes are served here; going back always takes a system
  // call, even to bytes just read.
  if (at >= here && at - here <= end_ - begin_) {
    begin_ += static_cast<size_t>(at - here);
    return {};
  }
  if (at > static_cast<uint64_t>(INT64_MAX)) return Err(source_errno_text(EINVAL));
  if (::lseek(fd_, static_cast<off_t>(at), SEEK_SET) < 0) return Err(source_errno_text(errno));
  file_pos_ = at;
  begin_ = end_ = 0;
  return {};
}

}  // namespace ormek_top::gguf_repair
