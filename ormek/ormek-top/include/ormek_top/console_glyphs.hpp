// Whether the dashboard draws with ASCII only (terminals without box drawing).
#pragma once

#include <atomic>

namespace ormek_top::console_glyphs {

extern std::atomic<bool> UI_ASCII;

// Decides UI_ASCII once: ORMEK_ASCII "1"/"true" sets it, "0"/"false" clears it; any other
// value or none: cleared under Windows Terminal (WT_SESSION, WT_PROFILE_ID) or VS Code
// (TERM_PROGRAM "vscode"), set otherwise.
void init_ui_ascii();

}  // namespace ormek_top::console_glyphs
