// Installing a newer release build in place of the running executable, the start-up
// update, the relaunch into the installed build and the return to the rollback image.
//
// Nothing unverified installs: the build must match the manifest's BLAKE3 (64 hex digits)
// and stated size, is staged beside the install path (0755) and must report the release's
// version through --selfcheck; the rollback image (a copy of the running executable) is
// written, fsynced and pre-flighted first; then one rename puts the build in place and the
// directory is fsynced. Any failure before that rename leaves the install path untouched.
// Blocking; run off the dashboard's frame.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ormek_top_host/release.hpp"

namespace ormek_top::self_update {

// The path the update replaces: the executable recorded at start, else /proc/self/exe.
std::optional<std::string> install_path();
// Tests: use `path` as the install path (empty: back to the rule above).
void set_install_path_for_tests(std::string path);

// "ormek-top-v{version}" beside the install path.
std::string staged_path(const std::string& install, const std::string& version);

// The provenance suffix of a success message for a release's vesk_rev.
std::string provenance_suffix(const std::string& release_vesk_rev);

// The download candidates for `target`: the file name on the active base, then on each
// release base, then the target's url itself; no empties, no repeats.
std::vector<std::string> candidate_urls(const Target& target);

// Installs `release`'s build for this platform: "swapped v{own} -> v{new} ({mb} MB){prov}
// — restart to run", or an error text.
vesk_core::Result<std::string, std::string> self_update(const Release& release);

// True when this user may write the install path's directory; automatic updates never
// start otherwise.
bool install_dir_writable();

// The start-up update of the interactive dashboard; `args` without the program name.
// Returns the notice for the dashboard, if any. Ends the process by exec on success.
std::optional<std::string> maybe_auto_update(const std::vector<std::string>& args);

// Stops the hosted node, pre-flights the installed build and replaces this process with it
// (environment plus ORMEK_TOP_JUST_UPDATED=1, same arguments). Returns only when it gave
// up: false, `why` (when given) saying why; a build that fails its pre-flight or reports
// neither `version` nor something newer than this one is reverted first.
bool relaunch_new_binary(const std::string& version, std::string* why = nullptr);
// The same with the arguments given (without the program name).
bool relaunch_with_arguments(const std::string& version, const std::vector<std::string>& args,
                             std::string* why = nullptr);
// This process's arguments without the program name (/proc/self/cmdline).
std::vector<std::string> process_arguments();

// Puts the rollback image back over the install path (copy, fsync, one rename) and, when
// that fails, copies it over `target`. Failures are printed and logged.
void revert_to_rollback(const std::string& target);

// Copies `from` to a temporary file beside `to` (mode 0755), fsyncs it, renames it over
// `to` and fsyncs the directory: the one replacement every install and revert uses.
vesk_core::Result<void, std::string> replace_with_copy(const std::string& from, const std::string& to);

}  // namespace ormek_top::self_update
