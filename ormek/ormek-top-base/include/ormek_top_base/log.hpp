// The dashboard log: one line per call, to standard error while no terminal dashboard owns
// the screen, else appended to the log file in the home directory, kept under 4 MiB.
// Any thread may call these; nothing here reports a failure to its caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace ormek_top_base {

// True while the terminal dashboard owns the console screen (it sets and clears it).
extern std::atomic<bool> IN_TUI;

// Calls of log_line that took the file path; the size check runs on every 512th.
extern std::atomic<uint64_t> LOG_WRITES;

// The log file: $HOME/.ormek-top.log (an empty HOME is unset), else ormek-top.log in the
// per-user private temporary directory, else ormek-top.log in the
// working directory; worked out afresh on every call.
std::string log_path();

// Appends `line` and a line feed. Once the file passes 4 MiB it is cut back to its last
// 1 MiB (a byte position, so the first kept line is usually partial). Never fails.
void log_line(std::string line) noexcept;

}  // namespace ormek_top_base
