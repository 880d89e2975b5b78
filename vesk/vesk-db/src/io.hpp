// Small POSIX helpers shared by the engine's files (internal).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include "vesk_core/bytes.hpp"
#include "vesk_db/error.hpp"

namespace vesk_db::io {

// Owns a file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) { reset(); fd_ = o.fd_; o.fd_ = -1; }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { int f = fd_; fd_ = -1; return f; }
  void reset() { if (fd_ >= 0) ::close(fd_); fd_ = -1; }

 private:
  int fd_ = -1;
};

// Writes all bytes, retrying short writes and EINTR. Returns 0 or an errno value.
int write_all(int fd, const uint8_t* p, size_t n);
// Reads exactly n bytes at offset. Returns 0, an errno value, or -1 for end of file.
int pread_exact(int fd, uint8_t* p, size_t n, uint64_t offset);
// Reads up to n bytes (short only at end of file). Returns bytes read or -errno.
ssize_t read_some(int fd, uint8_t* p, size_t n);
// fsync of a directory; failures ignored.
void fsync_dir(const std::filesystem::path& dir);
// "unexpected end of file" as the system reason for a short read.
inline std::string eof_text() { return "failed to fill whole buffer"; }
inline std::string err_text(int e) { return e < 0 ? eof_text() : os_error_text(e); }
// A path in quoted, escaped form.
std::string quoted(const std::filesystem::path& p);

}  // namespace vesk_db::io
