// The miner name: the saved name (home/.vesk/ormek-mine-rig-name, one clean name and a line
// feed) that the miner client sends as its rig id unless ORMEK_RIG_ID is set, and the
// `miner-name` command (its dialog is a view: ormek_top/rig_name_ui.hpp). Nothing is cached: every read goes to the file. Runs on the
// dashboard's or the command line's main thread; the miner client guards its own copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_core/result.hpp"

namespace ormek_top::rig_name {

// home + "/.vesk/ormek-mine-rig-name".
std::string name_path(std::string_view home);

// The saved name in its clean form (vesk_miner::client::sanitize_rig_id); none for a
// missing or unreadable file or one without usable characters.
std::optional<std::string> load_in(std::string_view home);

// A name with usable characters is saved in its clean form through the ".tmp" sibling and
// returned. None, or a name without usable characters, removes the saved name and gives
// none. Errors are sentences naming the path.
vesk_core::Result<std::optional<std::string>, std::string> save_in(std::string_view home,
                                                                  std::optional<std::string_view> name);

// Hands load_in(top_core::vesk_home()) (or none) to vesk_miner::client::set_rig_name.
void apply_saved();

// The rig id the next mining request carries (vesk_miner::client::rig_id).
std::string current();

// "set by ORMEK_RIG_ID in the environment", "chosen on this computer" or
// "automatic: computer name + process number".
std::string source_text();

// `miner-name [NAME...|reset]`: shows, saves or resets the name. Prints to standard output
// and error; ends the process with 1 on a file error or a name without usable characters.
void run_cli(const std::vector<std::string>& args);

}  // namespace ormek_top::rig_name
