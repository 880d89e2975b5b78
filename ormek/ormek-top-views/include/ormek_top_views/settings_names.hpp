// The environment settings the dashboard reads, registered with the settings registry so
// that the hosted node's start-up check knows them (none is "unknown" to it).
#pragma once

#include <string_view>
#include <vector>

namespace ormek_top::settings_names {

// Every name, sorted.
const std::vector<std::string_view>& names();
// Registers each name as text with vesk_core::settings::global_registry(); idempotent.
void register_top_settings();

}  // namespace ormek_top::settings_names
