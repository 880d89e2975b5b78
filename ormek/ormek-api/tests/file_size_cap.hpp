// A disk that fills up in the middle of a write, for tests: while a FileSizeCap lives the
// process's file size limit is `bytes` (SIGXFSZ ignored), so a write past it stops there
// (a short write) and the next fails with EFBIG.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace ormek_api::test {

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

}  // namespace ormek_api::test
