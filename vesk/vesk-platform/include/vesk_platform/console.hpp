// The console as the dashboard sees it: terminal checks, the controlling terminal, and
// moving standard error to a file while a full-screen interface owns the terminal.
// Thread-safe in the sense of the underlying calls; redirecting is meant for the main
// thread before the interface's workers start.
#pragma once

#include <optional>
#include <string>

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

}  // namespace vesk_platform::console
