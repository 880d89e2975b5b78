#include "vesk_platform/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace vesk_platform::console {

bool is_terminal(int fd) noexcept { return ::isatty(fd) == 1; }

bool has_console_window() noexcept {
  const int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<int> redirect_stderr_to(const std::string& path) noexcept {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  std::fflush(stderr);
  const int previous = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (previous < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
    if (previous >= 0) ::close(previous);
    ::close(fd);
    return std::nullopt;
  }
  ::close(fd);
  return previous;
}

void restore_stderr(int previous) noexcept {
  std::fflush(stderr);
  ::dup2(previous, STDERR_FILENO);
  ::close(previous);
}

}  // namespace vesk_platform::console
