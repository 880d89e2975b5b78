// The dashboard's entry: child, verb, headless, one-shot print, lite loop or terminal
// dashboard, chosen once in a fixed order; its option parser and truth rule.
// Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_top_views/config.hpp"

namespace ormek_top {

// The lenient truth test of ORMEK_HEADLESS and ORMEK_TUI: false when unset or not valid
// UTF-8; else false exactly when the value, trimmed of Unicode white space and with ASCII
// letters lower-cased, is "", "0", "no", "off" or "false".
bool env_flag(const char* name);
// The same rule on a value.
bool flag_text_true(std::string_view value);

// The process entry; `args` are the arguments after the program name. Returns the exit
// code (some modes end the process themselves).
int main(const std::vector<std::string>& args);

namespace top_core {
// The options over `args` (after the program name), left to right. "-h"/"--help" prints
// the help text and ends the process with 0. An unknown word or flag, an option without
// its value, or an interval that is not a number is refused: its line and the usage text
// on standard error, and the process ends with 2 (refusal_of says which, for tests).
Config parse_args(std::span<const std::string> args);
// The refusal parse_args would end the process with, or none when `args` parse.
std::optional<std::string> refusal_of(std::span<const std::string> args);
// parse_args over the process arguments (/proc/self/cmdline).
Config parse_args();
// The lite loop's pause after a refresh that took `spent_ms`: the interval less that, at
// least 200 ms. An interval too long for the clock (any u64 is accepted) waits as long as
// the clock can count, never less.
uint64_t lite_wait_ms(uint64_t interval_secs, uint64_t spent_ms);
}  // namespace top_core

namespace help {
// The help text with `version` in its first line and `api` as the --api default.
std::string help_text(std::string_view version, std::string_view api = kDefaultApi);
// Writes help_text(version) to standard output.
void print_help(std::string_view version);
// The short usage shown under a refused command line (ends with a line end).
std::string usage_text();
}  // namespace help

}  // namespace ormek_top
