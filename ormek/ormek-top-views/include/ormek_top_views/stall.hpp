// The chain-stall check of the plain-text renderers: the last seen height and the moment it
// was first seen live in a small state file, so separate short runs can tell how long the
// height has stood still. Read and write failures are silent (a new height).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ormek_top::stall {

// More than this many seconds without a height change is a stall.
inline constexpr uint64_t kStallAfterSecs = 44;
// A state file longer than this is not ours: it reads as a new height.
inline constexpr size_t kMaxStateBytes = 1024;

struct Stored {
  std::optional<uint64_t> height;  // absent: no valid stored height
  uint64_t since = 0;              // the stored moment, or `now` when unreadable
};

// The file's text trimmed: "{height}:{moment}" (an optional leading "+", digits, no
// overflow); a bad height leaves it absent, a bad moment reads as `now`.
Stored parse_state(std::string_view text, uint64_t now);

// $XDG_RUNTIME_DIR/ormek-top-stall when XDG_RUNTIME_DIR is an absolute path, else
// $HOME/.ormek-top/stall; nothing when neither is usable.
std::optional<std::filesystem::path> state_path();

// The check on the file at `path` at Unix second `now`: (seconds since the height last
// changed, stalled). Disabled or height 0: (0, false) and the file is left alone. Else the
// file is rewritten as "{height}:{since}" through a ".tmp" sibling and a rename; a link at
// either name is never followed.
std::pair<uint64_t, bool> stall_check_at(const std::filesystem::path& path, uint64_t height, bool enabled,
                                         uint64_t now);

// The same on state_path() and the system clock.
std::pair<uint64_t, bool> stall_check(uint64_t height, bool enabled);

}  // namespace ormek_top::stall
