// The crash-loop guard: a marker beside the executable counts the starts of this version
// that did not survive their first 12 seconds; a start that does removes it. The guard
// never rolls back by itself: after 3 short starts (with a rollback image present) it
// says once how to revert and stops automatic updates for this process. The rollback is
// the `revert` verb.
#pragma once

#include <optional>
#include <string>

namespace ormek_top::boot_health {

inline constexpr unsigned kHealSecs = 12;
inline constexpr unsigned kShortStartsWarn = 3;

// ".ormek-top-boot" beside the install path.
std::optional<std::string> boot_marker_path();
// "ormek-top-prev" beside the install path: the rollback image.
std::optional<std::string> prev_binary_path();

// The count a start writes after reading `marker` (its text, nothing when unreadable):
// previous count + 1 for a marker of this version, else 1.
unsigned next_boot_count(const std::optional<std::string>& marker, const std::string& version);

// Records this start, warns after short starts, and starts the healthy-mark thread.
// Returns the count written.
unsigned crashloop_guard();

// True once the guard has seen a crash loop in this process: no automatic update then.
bool auto_updates_stopped();
// Tests: clears that state again.
void reset_for_tests();

// Sends the "healthy" event and removes the marker; failures ignored.
void mark_boot_healthy();

// The `revert` verb: pre-flight the rollback image, put it in place, relaunch into it.
// False when it did not: no image, a refused pre-flight, a failed swap or relaunch (the
// verb's exit status is then 1). A relaunch that succeeds does not return.
bool do_revert();

}  // namespace ormek_top::boot_health
