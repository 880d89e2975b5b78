// The console as the dashboard sees it: terminal checks, the controlling terminal, and
// moving standard error to a file while a full-screen interface owns the terminal.
// Thread-safe in the sense of the underlying calls; redirecting is meant for the main
// thread before the interface's workers start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_core/result.hpp"

namespace vesk_platform::console {

// isatty(fd).
bool is_terminal(int fd) noexcept;
// Whether the process has a controlling terminal (/dev/tty opens): the nearest thing to
// a console window on this platform.
bool has_console_window() noexcept;

// Opens `path` for appending (created 0600 when missing, close-on-exec) and makes it
// standard error. Returns a duplicate of the previous standard error, or none when the
// file cannot be opened (nothing changed then).
std::optional<int> redirect_stderr_to(const std::string& path) noexcept;
// Makes `previous` standard error again and closes it.
void restore_stderr(int previous) noexcept;

// Replaces stdout and stderr by streams over the same descriptors that drop what cannot be
// written (a closed terminal, a reader gone, a full disk) instead of failing the write, so
// a log line never throws out of fmt. Buffering as the C library chose it: stderr none,
// stdout by lines on a terminal, else whole blocks. Call from main before any thread.
void drop_unwritable_output() noexcept;

// The terminal's size in cells (TIOCGWINSZ), or none when `fd` is no terminal or the
// kernel reports 0 columns or rows.
struct WindowSize {
  uint16_t cols = 0, rows = 0;
};
std::optional<WindowSize> window_size(int fd) noexcept;

// The terminal of `fd` in raw mode while the handle lives: no echo, no line editing, no
// signals from keys (Ctrl-C arrives as the byte 0x03), no output post-processing, reads
// return what is there. Destroying (or `restore`) puts the saved settings back.
// Not copyable; movable. One handle per terminal.
class RawMode {
 public:
  // "raw mode: <error>" when `fd` is no terminal or its settings cannot be changed.
  static vesk_core::Result<RawMode, std::string> enter(int fd);
  RawMode(RawMode&& o) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  ~RawMode();
  void restore() noexcept;

 private:
  RawMode() = default;
  int fd_ = -1;
  alignas(8) unsigned char saved_[64];  // struct termios, kept out of this header
};

// The escape sequences that enter and leave the alternate screen (with the cursor
// hidden, bracketed paste and focus reports on), written to `fd` in full.
// "alternate screen: <error>" when the write fails.
vesk_core::Result<void, std::string> enter_alternate_screen(int fd);
vesk_core::Result<void, std::string> leave_alternate_screen(int fd);

// Size changes of the terminal: `watch_resize` installs a SIGWINCH handler once (later
// calls do nothing); `resize_count` counts the signals since, read lock-free by the
// frame loop to notice a change without polling the size.
void watch_resize() noexcept;
uint64_t resize_count() noexcept;

// Whether the locale's character set is UTF-8 as the C library resolves it: the first
// set and non-empty one of LC_ALL, LC_CTYPE, LANG names it ("en_US.UTF-8", "C.utf8");
// none set, or "C"/"POSIX", is not UTF-8. `locale_is_utf8` reads the environment.
bool codeset_is_utf8(std::optional<std::string_view> lc_all, std::optional<std::string_view> lc_ctype,
                     std::optional<std::string_view> lang) noexcept;
bool locale_is_utf8();

}  // namespace vesk_platform::console
