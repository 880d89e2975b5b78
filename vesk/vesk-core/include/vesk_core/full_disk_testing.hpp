// A disk that fills up in the middle of a write, for tests: under a file size limit
// (RLIMIT_FSIZE, with SIGXFSZ ignored) a write past the limit stops there (a short write)
// and the next one fails with EFBIG, as on a full disk. Header-only; nothing in the
// libraries includes it.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>

namespace vesk_core::testing {

// The limit for as long as it lives, in this process.
class FileSizeCap {
 public:
  explicit FileSizeCap(uint64_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_sig_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit cap = old_;
    cap.rlim_cur = rlim_t(bytes);
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_sig_);
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit old_{};
  void (*old_sig_)(int) = SIG_DFL;
};

// Runs `child` in a forked child under a file size limit of `bytes` (so the limit ends with
// it) and returns the child's exit status: what `child` returned, 2 when the limit could
// not be set, -1 when the fork failed or the child did not exit.
template <class F>
int exit_status_under_file_size_limit(uint64_t bytes, F&& child) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit r{rlim_t(bytes), rlim_t(bytes)};
    if (::setrlimit(RLIMIT_FSIZE, &r) != 0) std::_Exit(2);
    std::_Exit(child());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace vesk_core::testing
