#include "vesk_core/secret_file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesk_core {
namespace {

IoError io_error(const char* op, const std::filesystem::path& path, int err) {
  return IoError{std::string(op) + " " + path.string() + ": " + std::strerror(err), err};
}

// Moves `from` to `to` unless `to` exists. renameat2 where the filesystem has it, else a
// hard link (which also refuses an existing target) followed by removing `from`.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

Result<void, IoError> create_secret_file_once(const std::filesystem::path& path, ByteSpan secret) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Err(io_error("create", path, EEXIST));
  const auto tmp = tmp_sibling(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == EEXIST) {
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0) return Err(io_error("create", tmp, errno));
  auto fail = [&](const char* op, const std::filesystem::path& p, int e) -> Result<void, IoError> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Err(io_error(op, p, e));
  };
  // The umask may have narrowed the mode further; never let it be wider.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", tmp, errno);
  size_t done = 0;
  while (done < secret.size()) {
    ssize_t n = ::write(fd, secret.data() + done, secret.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", tmp, errno);
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0) return fail("fsync", tmp, errno);
  ::close(fd);
  fd = -1;
  if (rename_no_replace(tmp, path) != 0) return fail("rename", tmp, errno);
  return fsync_dir(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

Result<void, IoError> replace_secret_file(const std::filesystem::path& path, ByteSpan secret) {
  return write_file_atomic(path, secret, AtomicWrite{.mode = 0600, .tmp = {}, .exclusive = true, .durable = true});
}

}  // namespace vesk_core
