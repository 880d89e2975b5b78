#include "ormek_top/platform.hpp"

#include <unistd.h>

#include "vesk_platform/console.hpp"

namespace ormek_top::platform {

std::pair<bool, StderrHandle> redirect_stderr_to(const std::string& path) {
  if (auto prev = vesk_platform::console::redirect_stderr_to(path)) return {true, StderrHandle{*prev}};
  return {false, StderrHandle{}};
}

void restore_stderr(StderrHandle previous) {
  if (previous.fd >= 0) vesk_platform::console::restore_stderr(previous.fd);
}

bool stdout_is_tty() { return vesk_platform::console::is_terminal(STDOUT_FILENO); }
bool stdin_is_tty() { return vesk_platform::console::is_terminal(STDIN_FILENO); }
bool has_console_window() { return vesk_platform::console::has_console_window(); }

}  // namespace ormek_top::platform
