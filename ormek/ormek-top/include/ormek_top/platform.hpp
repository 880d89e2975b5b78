// The dashboard's console services (over vesk-platform's console layer).
#pragma once

#include <string>
#include <utility>

namespace ormek_top::platform {

// A saved standard-error handle; -1 when there is none.
struct StderrHandle {
  int fd = -1;
};

// Opens `path` for appending (creating it) and makes it standard error: (true, the
// previous handle); (false, none) with nothing changed when it cannot be opened.
std::pair<bool, StderrHandle> redirect_stderr_to(const std::string& path);
// Makes `previous` standard error again.
void restore_stderr(StderrHandle previous);

bool stdout_is_tty();
bool stdin_is_tty();
bool has_console_window();

}  // namespace ormek_top::platform
