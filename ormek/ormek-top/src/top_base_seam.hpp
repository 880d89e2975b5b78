// The support base's start-up trace, which lands with the rest of the base: declared here
// so the node host can write to it; the stand-in definition is in seams_tophost.cpp.
#pragma once

#include <string_view>

namespace ormek_top_base {
// Appends one time-stamped line to the start-up trace; never fails the caller.
void boot_trace(std::string_view text);
}  // namespace ormek_top_base
