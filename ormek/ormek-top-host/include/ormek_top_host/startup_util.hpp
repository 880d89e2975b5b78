// The sync-mode file ("full" or "light", no line end) in the dashboard's top home:
// ORMEK_TOP_HOME itself, else HOME/.ormek-top (an empty HOME counts as unset), else USERPROFILE/.ormek-top, else the
// temporary directory. Nothing here reports an error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ormek_top::startup_util {

std::filesystem::path sync_mode_path();
// The content trimmed of white space; none when the file cannot be read.
std::optional<std::string> read_sync_mode();
// Creates the directory (with parents) and writes `mode` as the whole file.
void persist_sync_mode(std::string_view mode);

}  // namespace ormek_top::startup_util
