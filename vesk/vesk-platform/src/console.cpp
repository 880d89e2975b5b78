#include "vesk_platform/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace vesk_platform::console {

namespace {

// Writes all of `buf`, waiting while a non-blocking descriptor is full; what cannot be
// written is dropped, and the whole is reported written.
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

// glibc's stdout and stderr are plain variables: the stream is replaced, once, before any
// thread can use it.
void keep_writing(std::FILE*& stream, int fd, int buffering) noexcept {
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

void drop_unwritable_output() noexcept {
  keep_writing(stderr, STDERR_FILENO, _IONBF);
  keep_writing(stdout, STDOUT_FILENO, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF);
}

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

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "vesk_core/env.hpp"

namespace vesk_platform::console {

static_assert(sizeof(termios) <= 64, "RawMode keeps a termios in 64 bytes");

std::optional<WindowSize> window_size(int fd) noexcept {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return WindowSize{ws.ws_col, ws.ws_row};
}

vesk_core::Result<RawMode, std::string> RawMode::enter(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return vesk_core::Err(std::string("raw mode: ") + std::strerror(errno));
  RawMode m;
  std::memcpy(m.saved_, &t, sizeof t);
  t.c_iflag &= ~tcflag_t(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  t.c_oflag &= ~tcflag_t(OPOST);
  t.c_cflag |= CS8;
  t.c_lflag &= ~tcflag_t(ECHO | ICANON | IEXTEN | ISIG);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSAFLUSH, &t) != 0) return vesk_core::Err(std::string("raw mode: ") + std::strerror(errno));
  m.fd_ = fd;
  return m;
}

RawMode::RawMode(RawMode&& o) noexcept : fd_(o.fd_) {
  std::memcpy(saved_, o.saved_, sizeof saved_);
  o.fd_ = -1;
}

RawMode::~RawMode() { restore(); }

void RawMode::restore() noexcept {
  if (fd_ < 0) return;
  termios t;
  std::memcpy(&t, saved_, sizeof t);
  ::tcsetattr(fd_, TCSAFLUSH, &t);
  fd_ = -1;
}

namespace {

vesk_core::Result<void, std::string> write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return vesk_core::Err(std::string("alternate screen: ") + std::strerror(errno));
    }
    s.remove_prefix(std::size_t(n));
  }
  return {};
}

std::atomic<uint64_t> g_resizes{0};
std::atomic<bool> g_watching{false};

void on_winch(int) { g_resizes.fetch_add(1, std::memory_order_relaxed); }

bool names_utf8(std::string_view v) {
  const auto dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view cs = v.substr(dot + 1);
  cs = cs.substr(0, cs.find('@'));
  std::string low;
  for (char c : cs)
    if (c != '-') low += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return low == "utf8";
}

}  // namespace

vesk_core::Result<void, std::string> enter_alternate_screen(int fd) {
  return write_all(fd, "\x1b[?1049h\x1b[?25l\x1b[?2004h\x1b[?1004h\x1b[2J");
}

vesk_core::Result<void, std::string> leave_alternate_screen(int fd) {
  return write_all(fd, "\x1b[?1004l\x1b[?2004l\x1b[0m\x1b[?25h\x1b[?1049l");
}

void watch_resize() noexcept {
  if (g_watching.exchange(true)) return;
  struct sigaction sa {};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &sa, nullptr);
}

uint64_t resize_count() noexcept { return g_resizes.load(std::memory_order_relaxed); }

bool codeset_is_utf8(std::optional<std::string_view> lc_all, std::optional<std::string_view> lc_ctype,
                     std::optional<std::string_view> lang) noexcept {
  for (const auto& v : {lc_all, lc_ctype, lang})
    if (v && !v->empty()) return names_utf8(*v);
  return false;
}

bool locale_is_utf8() {
  const auto a = vesk_core::env_get("LC_ALL"), c = vesk_core::env_get("LC_CTYPE"), l = vesk_core::env_get("LANG");
  auto view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  return codeset_is_utf8(view(a), view(c), view(l));
}

}  // namespace vesk_platform::console
