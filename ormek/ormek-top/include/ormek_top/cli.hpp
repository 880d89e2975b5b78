// The dashboard's command-line verbs: the first argument after the program name chooses
// one (exact, case-sensitive match). Runs on the main thread, once per process.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ormek_top::cli {

// Runs the verb `args[0]` names and returns its exit code: 0 when it did its work, 1 when
// it refused or failed, 2 for a sub-command or argument it does not know (with its usage);
// none, at once and with no output, when `args` is empty or `args[0]` is no verb. Some
// verbs end the process with their own exit code (login 2/1, update 1, mine-rig never
// returns, vesk-open --confirm the command's own).
std::optional<int> dispatch(const std::vector<std::string>& args);

// True when `word` is a verb of this build's table.
bool is_verb(const std::string& word);

}  // namespace ormek_top::cli
