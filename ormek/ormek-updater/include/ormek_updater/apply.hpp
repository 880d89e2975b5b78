// Puts a checked executable in place of the target with a backup of the previous one:
// `<target>.new` is written (mode of the target, 0755 when there is none) and fsynced,
// the target is linked as `<target>.bak`, the new file renamed over the target, and the
// directory fsynced, so a crash at any step leaves a whole executable at the target's
// name. Where the file system makes no link the target is renamed to `<target>.bak`
// instead, and a failed final rename puts it back. Nothing here restarts anything: a
// swapped executable takes effect at its next start.
//
// Not for concurrent use on one target (the node calls it from its release worker only).
#pragma once

#include <filesystem>
#include <string_view>

#include "ormek_updater/announcement.hpp"
#include "ormek_updater/error.hpp"

namespace ormek_updater::apply {

struct ApplyOutcome {
  std::filesystem::path target;
  std::filesystem::path backup;
  bool backed_up = false;  // the target existed and was moved to `backup`
};

// `path` with `suffix` appended to its last component ("node.exe" -> "node.exe.bak").
std::filesystem::path sibling_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// verify_binary_bytes first (its error unchanged), then the swap above. File failures are
// Io errors ("<operation> <path>: <system error>"); on one, the target is the previous
// executable again whenever it had been moved aside.
vesk_core::Result<ApplyOutcome, UpdaterError> apply_to_target(const announcement::ReleaseAnnouncement& a,
                                                              vesk_core::ByteSpan bytes,
                                                              const std::filesystem::path& target);

// The new executable the download was streamed into: `<target>.new`, created afresh with
// mode 0700 (owner only, whatever the umask) and open for writing; the caller fills it
// and hands it to apply_file_to_target. A failure is an Io error.
vesk_core::Result<int, UpdaterError> create_download(const std::filesystem::path& target);

// The swap above for a downloaded `<target>.new` (open as `fd`, which the caller still
// closes): verify_binary_file first (its error unchanged; the file is removed), then
// fsync, the target's mode (0755 without a target) and the renames of apply_to_target.
vesk_core::Result<ApplyOutcome, UpdaterError> apply_file_to_target(const announcement::ReleaseAnnouncement& a, int fd,
                                                                   const std::filesystem::path& target);

// Tests only: `hook` runs once the backup exists, just before the new file takes the
// target's name (nullptr: none). Not thread-safe; set it before any swap starts.
void set_before_final_rename_for_tests(void (*hook)());

}  // namespace ormek_updater::apply
