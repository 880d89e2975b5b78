// The dashboard's saved sync mode, which the entry owns: declared here for the light-mode
// switch; the stand-in definition is in seams_tophost.cpp.
#pragma once

#include <string_view>

namespace ormek_top::top_core {
void persist_sync_mode(std::string_view mode);
}  // namespace ormek_top::top_core
