// The executable path recorded at start-up, which the entry owns: declared here so the
// node host can start its child from it; the stand-in definition is in seams_tophost.cpp.
#pragma once

#include <filesystem>
#include <optional>

namespace ormek_top::top_core {
// The install path recorded at start-up, when known.
std::optional<std::filesystem::path> install_exe();
}  // namespace ormek_top::top_core
