// The process's log filter: which level of log record each target (a module path such
// as "vesk_p2p::swarm") lets through, read once from the log-filter variable.
//
// Text form, as the logging library's environment variable takes it: comma-separated
// directives, each either a level ("warn": the default for every target) or
// "target=level". Parsing is lenient: a directive that does not parse is skipped; a
// text with no valid directive yields no filter, and the caller falls back to errors only.
//
// Threads: `install_log_filter` and `installed_log_filter` may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk_core {

// Ordered from most to least verbose; a target at level L lets records of L and above pass.
enum class LogLevel { trace, debug, info, warn, error, off };

// The log-filter variable of the logging library the system uses.
inline constexpr const char* kLogFilterVar = "SPDLOG_LEVEL";

struct LogFilter {
  std::optional<LogLevel> fallback;                         // a bare level directive
  std::vector<std::pair<std::string, LogLevel>> targets;    // in text order
  // The level for a target: the longest directive naming the target or a parent module
  // of it ("a::b" covers "a::b::c", not "a::bc"); else the fallback; else error.
  LogLevel level_for(std::string_view target) const;
  // The most verbose level any directive lets through (what a shared sink must admit).
  LogLevel max_level() const;
};

// "trace", "debug", "info", "warn"/"warning", "error"/"err", "critical" (as error), "off",
// case-insensitive.
std::optional<LogLevel> parse_log_level(std::string_view text);
// Empty when no directive parses.
std::optional<LogFilter> parse_log_filter(std::string_view text);
// The filter from the variable, or errors only when it is unset, not UTF-8, empty or
// yields no valid directive.
LogFilter log_filter_from_env();

// Installs the process-wide filter unless one is installed; returns whether this call did.
bool install_log_filter(LogFilter filter);
std::optional<LogFilter> installed_log_filter();

}  // namespace vesk_core
