// Self-update and relaunch as the entry and the verbs call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_top/release.hpp"
#include "vesk_core/result.hpp"

namespace ormek_top::self_update {

// Downloads, checks and installs the release's build; the report text, or why not.
vesk_core::Result<std::string, std::string> self_update(const Release& release);
// Restarts into the installed build; returns only when that could not happen.
void relaunch_new_binary(std::string_view expected_version);
// The start-up update of the terminal dashboard: a notice for the screen, or none. May
// restart the process into a new release instead of returning.
std::optional<std::string> maybe_auto_update(const std::vector<std::string>& args);

}  // namespace ormek_top::self_update
