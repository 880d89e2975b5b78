// The `update` verb with its manifest fetch passed in (the verb uses release::fetch_latest;
// tests hand in a fixed answer).
#pragma once

#include <string>
#include <string_view>

#include "ormek_top_host/release.hpp"
#include "vesk_core/result.hpp"

namespace ormek_top::cli {

using FetchLatest = vesk_core::Result<Release, std::string> (*)();
using Install = vesk_core::Result<std::string, std::string> (*)(const Release&);
// Replaces this process with the installed build; returns false (why in the text) when it
// could not.
using Relaunch = bool (*)(const std::string& expected_version, std::string* why);
// Prints the check, then installs and relaunches a newer release (exit 0), or prints the
// up-to-date or stale-channel line and returns; a failed check or install exits 1.
void verb_update(FetchLatest fetch, Install install, Relaunch relaunch);

}  // namespace ormek_top::cli
