// The support base's start-up trace, which lands with the rest of the base: declared here
// so the node host can write to it; the stand-in definition is in seams_tophost.cpp.
#pragma once

#include <string_view>

namespace ormek_top_base {
// Appends one time-stamped line to the start-up trace; never fails the caller.
void boot_trace(std::string_view text);
}  // namespace ormek_top_base

#include <chrono>
#include <optional>
#include <string>

namespace ormek_top_base {
// Blocking HTTP/1.1 GET over plain TCP ("http://" URLs only): the whole response as text.
std::optional<std::string> http_get(std::string_view url, std::chrono::milliseconds timeout);
}  // namespace ormek_top_base

namespace ormek_top::build {
// The framework revision stamp, "full:" followed by 64 lower-case hex digits.
std::string_view vesk_rev();
}  // namespace ormek_top::build
