#include "ormek_updater/apply.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ormek_updater/verify.hpp"

namespace ormek_updater::apply {

namespace fs = std::filesystem;
using vesk_core::Err;

namespace {

UpdaterError sys_error(std::string_view op, const fs::path& p, int e) {
  return UpdaterError::io(std::string(op) + " " + p.string() + ": " + std::strerror(e));
}

// Creates `path` afresh with `mode` (exactly: the umask does not narrow it), writes all of
// `bytes` and fsyncs. A failure removes the partial file.
vesk_core::Result<void, UpdaterError> write_new(const fs::path& path, vesk_core::ByteSpan bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Err(sys_error("create", path, errno));
  const char* op = nullptr;  // the step that failed, with its errno in `e`
  int e = 0;
  const auto failed = [&](const char* step, int code) {
    op = step;
    e = code;
  };
  if (::fchmod(fd, mode) != 0) failed("chmod", errno);
  for (size_t done = 0; !op && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed("write", n < 0 ? errno : EIO);
      break;
    }
    done += size_t(n);
  }
  if (!op && ::fsync(fd) != 0) failed("fsync", errno);
  if (::close(fd) != 0 && !op) failed("close", errno);
  if (!op) return {};
  ::unlink(path.c_str());
  return Err(sys_error(op, path, e));
}

vesk_core::Result<void, UpdaterError> fsync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(sys_error("open", dir, errno));
  const int r = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (r != 0) return Err(sys_error("fsync", dir, e));
  return {};
}

void (*g_before_final_rename)() = nullptr;

// Keeps the target as the backup (when it exists) and renames `fresh` over it, then fsyncs
// the directory. The backup is a second link to the target wherever the file system gives
// one, so the target's name holds the old or the new executable at every moment: a crash
// between the steps never leaves a machine without its node. Where no link can be made the
// target is renamed aside instead, and a failed final rename puts that backup back.
vesk_core::Result<ApplyOutcome, UpdaterError> swap_in(const fs::path& fresh, const fs::path& target, bool exists) {
  ApplyOutcome out{target, sibling_with_suffix(target, ".bak"), false};
  bool moved_aside = false;
  if (exists) {
    ::unlink(out.backup.c_str());
    if (::link(target.c_str(), out.backup.c_str()) != 0) {
      if (::rename(target.c_str(), out.backup.c_str()) != 0) {
        const int e = errno;
        ::unlink(fresh.c_str());
        return Err(sys_error("rename", target, e));
      }
      moved_aside = true;
    }
    out.backed_up = true;
  }
  if (g_before_final_rename) g_before_final_rename();
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    const int e = errno;
    if (moved_aside) (void)::rename(out.backup.c_str(), target.c_str());
    else if (out.backed_up) ::unlink(out.backup.c_str());  // the target never moved
    return Err(sys_error("rename", fresh, e));
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  VESK_TRY_VOID(fsync_dir(dir));
  return out;
}

}  // namespace

void set_before_final_rename_for_tests(void (*hook)()) { g_before_final_rename = hook; }

fs::path sibling_with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

vesk_core::Result<ApplyOutcome, UpdaterError> apply_to_target(const announcement::ReleaseAnnouncement& a,
                                                              vesk_core::ByteSpan bytes, const fs::path& target) {
  VESK_TRY_VOID(verify::verify_binary_bytes(a, bytes));
  const fs::path fresh = sibling_with_suffix(target, ".new");

  // The new executable keeps the permissions the old one had.
  struct stat st {};
  const bool exists = ::lstat(target.c_str(), &st) == 0;
  const mode_t mode = exists && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : 0755;

  ::unlink(fresh.c_str());
  VESK_TRY_VOID(write_new(fresh, bytes, mode));
  return swap_in(fresh, target, exists);
}

vesk_core::Result<int, UpdaterError> create_download(const fs::path& target) {
  const fs::path fresh = sibling_with_suffix(target, ".new");
  ::unlink(fresh.c_str());
  const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return Err(sys_error("create", fresh, errno));
  if (::fchmod(fd, 0700) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(fresh.c_str());
    return Err(sys_error("chmod", fresh, e));
  }
  return fd;
}

vesk_core::Result<ApplyOutcome, UpdaterError> apply_file_to_target(const announcement::ReleaseAnnouncement& a, int fd,
                                                                   const fs::path& target) {
  const fs::path fresh = sibling_with_suffix(target, ".new");
  if (auto v = verify::verify_binary_file(a, fd); !v.ok()) {
    ::unlink(fresh.c_str());
    return Err(std::move(v).error());
  }
  struct stat st {};
  const bool exists = ::lstat(target.c_str(), &st) == 0;
  const mode_t mode = exists && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : 0755;
  const auto failed = [&](const char* op, int e) {
    ::unlink(fresh.c_str());
    return Err(sys_error(op, fresh, e));
  };
  if (::fchmod(fd, mode) != 0) return failed("chmod", errno);
  if (::fsync(fd) != 0) return failed("fsync", errno);
  return swap_in(fresh, target, exists);
}

}  // namespace ormek_updater::apply
