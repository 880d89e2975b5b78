#include "vesk_core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vesk_core {
namespace {

IoError io_error(const char* op, const std::filesystem::path& path, int err) {
  return IoError{std::string(op) + " " + path.string() + ": " + std::strerror(err), err};
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::filesystem::path tmp_sibling(const std::filesystem::path& path) {
  std::filesystem::path t = path;
  t += ".tmp";
  return t;
}

Result<void, IoError> fsync_dir(const std::filesystem::path& dir) {
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return Err(io_error("open", dir, errno));
  if (::fsync(d.fd) != 0) return Err(io_error("fsync", dir, errno));
  return {};
}

Result<void, IoError> write_file_atomic(const std::filesystem::path& path, ByteSpan contents, const AtomicWrite& how) {
  bool given = false;
  return write_file_atomic_pieces(
      path,
      [&](ByteSpan& piece) {
        if (given) return false;
        piece = contents;
        given = true;
        return true;
      },
      how);
}

Result<void, IoError> write_file_atomic_pieces(const std::filesystem::path& path,
                                               const std::function<bool(ByteSpan&)>& next, const AtomicWrite& how) {
  // The rename would put a file in place of a device, a pipe or a socket named by mistake
  // (as root: /dev/full, /dev/null), and leave a temporary beside it.
  struct stat at {};
  if (::lstat(path.c_str(), &at) == 0 &&
      (S_ISCHR(at.st_mode) || S_ISBLK(at.st_mode) || S_ISFIFO(at.st_mode) || S_ISSOCK(at.st_mode)))
    return Err(IoError{"write " + path.string() + ": not a regular file (a device, a pipe or a socket is never replaced)",
                       EINVAL});
  const auto tmp = how.tmp.empty() ? tmp_sibling(path) : how.tmp;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (how.exclusive) {
    ::unlink(tmp.c_str());
    flags |= O_EXCL | O_NOFOLLOW;
  } else {
    flags |= O_TRUNC;
  }
  {
    Fd f{::open(tmp.c_str(), flags, mode_t(how.mode & 07777))};
    if (f.fd < 0) return Err(io_error("create", tmp, errno));
    off_t written = 0;
    for (ByteSpan contents; next(contents);) {
      const off_t at = written;
      written += off_t(contents.size());
      size_t done = 0;
      while (done < contents.size()) {
        ssize_t n = ::write(f.fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          int e = errno;
          ::unlink(tmp.c_str());
          return Err(io_error("write", tmp, e));
        }
        done += size_t(n);
      }
#if defined(__linux__)
      // The disk starts on each piece as soon as it is written, while the next one is
      // made, so the closing fsync finds little left to flush (a hint: a failure only
      // costs that overlap).
      if (how.durable && written > at) (void)::sync_file_range(f.fd, at, written - at, SYNC_FILE_RANGE_WRITE);
#endif
    }
    if (how.durable && ::fsync(f.fd) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return Err(io_error("fsync", tmp, e));
    }
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) {  // NFS and friends report a lost write only here
      int e = errno;
      ::unlink(tmp.c_str());
      return Err(io_error("write", tmp, e));
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Err(io_error("rename", tmp, e));
  }
  if (!how.durable) return {};
  return fsync_dir(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

Result<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                                        const AtomicWrite& how) {
  return write_file_atomic(path, as_bytes(contents), how);
}

Result<void, IoError> write_file_atomic(const std::filesystem::path& path, ByteSpan contents, unsigned mode) {
  AtomicWrite how;
  how.mode = mode;
  return write_file_atomic(path, contents, how);
}

Result<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view contents, unsigned mode) {
  return write_file_atomic(path, as_bytes(contents), mode);
}

Result<void, IoError> create_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Err(IoError{"creating " + dir.string() + ": not a directory", ENOTDIR});
  }
  std::vector<std::filesystem::path> missing;  // innermost first
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: theirs, left alone
      return Err(io_error("creating", *it, errno));
    }
    (void)::chmod(it->c_str(), 0700);  // the umask may have taken bits; none may be added
  }
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Err(IoError{"creating " + dir.string() + ": not a directory", ENOTDIR});
  return {};
}

Result<Bytes, IoError> read_file(const std::filesystem::path& path) { return read_file(path, SIZE_MAX - 1); }

Result<Bytes, IoError> read_file(const std::filesystem::path& path, size_t max_bytes) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Err(io_error("open", path, errno));
  Bytes out;
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0) out.reserve(std::min(size_t(st.st_size), max_bytes) + 1);
  uint8_t buf[65536];
  while (out.size() <= max_bytes) {
    ssize_t n = ::read(f.fd, buf, std::min(sizeof buf, max_bytes - out.size() + 1));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(io_error("read", path, errno));
    }
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
  return Err(IoError{"read " + path.string() + ": more than " + std::to_string(max_bytes) + " bytes", EFBIG});
}

}  // namespace vesk_core
