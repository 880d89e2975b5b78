// ormek-node: the process entry. Everything that must precede the first allocation by a
// library or the first thread happens here, in this order; the verbs live in cli.cpp.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ormek_node/cli/cli.hpp"
#include "vesk_platform/signals.hpp"
#include "vesk_wipe_alloc/wipe_alloc.hpp"

namespace {

// A node's log outlives its reader: a closed terminal, a `| head` that has exited, a full
// disk. A failed write makes fmt throw from whatever thread printed, which ended the node
// without its stop path (no snapshot, no clean exit). What cannot be written is dropped
// instead, and the node goes on until its signals stop it.
ssize_t write_or_drop(void* cookie, const char* buf, size_t n) {
  const int fd = int(reinterpret_cast<intptr_t>(cookie));
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, buf + done, n - done);
    if (w > 0) {
      done += size_t(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    break;
  }
  return ssize_t(n);
}

// Replaces a standard stream by one over the same descriptor that never reports a failed
// write. glibc's stdout and stderr are plain variables, set once here before any thread.
void keep_writing(std::FILE*& stream, int fd, int buffering) {
  cookie_io_functions_t io{nullptr, write_or_drop, nullptr, nullptr};
  std::FILE* f = ::fopencookie(reinterpret_cast<void*>(intptr_t(fd)), "w", io);
  if (f == nullptr) return;
  if (std::setvbuf(f, nullptr, buffering, buffering == _IONBF ? 0 : BUFSIZ) != 0) {
    std::fclose(f);
    return;
  }
  std::fflush(stream);
  stream = f;
}

}  // namespace

int main(int argc, char** argv) {
  // OpenSSL and GMP must take the zeroing allocator before they allocate anything.
  vesk_wipe_alloc::install_library_hooks();
  // Stop signals are blocked before any thread exists, so every thread inherits the mask
  // and only the signal thread ever sees them.
  vesk_platform::signals::block_stop_signals();
  // Buffering as the C library chooses it: stderr unbuffered, stdout by lines on a terminal.
  keep_writing(stderr, STDERR_FILENO, _IONBF);
  keep_writing(stdout, STDOUT_FILENO, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF);
  vesk_platform::signals::start_signal_thread();
  return ormek_node::node_main(std::vector<std::string>(argv, argv + argc));
}
