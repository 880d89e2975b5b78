// The dashboard's version cell and start-up trace, as the entry calls them.
#pragma once

#include <string_view>

namespace ormek_top_base {

// The dashboard's version text, set once at start; empty until then.
std::string_view VERSION() noexcept;
// Sets VERSION when it is still empty; later calls do nothing.
void set_version(std::string_view v) noexcept;
// Appends `msg` and a line feed to the start-up trace. Never fails.
void boot_trace(std::string_view msg) noexcept;

}  // namespace ormek_top_base
