// The emission controller's state file, emission-controller.json in the node's data
// directory: loaded once at start-up, saved in the background while the node mints.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ormek_emission/controller.hpp"
#include "vesk_core/result.hpp"

namespace ormek_emission::coinbase {

inline constexpr const char* kFileName = "emission-controller.json";
inline constexpr const char* kSaveThreadName = "ormek-emission-save";

// Why a saved controller could not be restored. A damaged or unreadable file stops the
// node instead of silently starting a fresh controller that would pay its rewards
// again from the start of the schedule.
struct EmissionFileError {
  std::string message;
  const std::string& to_string() const { return message; }
};

// `adaptive` off (the node's ORMEK_EMISSION_ADAPTIVE): nothing, no file is touched. On:
// the controller saved in `dir`; a fresh one starting at `genesis_timestamp` when there
// is no file; an error naming the file when it exists but cannot be read or is not a
// valid state. Reads no environment: the node passes its settings in.
vesk_core::Result<std::optional<EmissionController>, EmissionFileError> load_controller(
    const std::filesystem::path& dir, uint64_t genesis_timestamp, bool adaptive);

// The restoring step alone, for a file's bytes (`path` only names it in the error).
vesk_core::Result<EmissionController, EmissionFileError> restore_file_bytes(const std::filesystem::path& path,
                                                                             vesk_core::ByteSpan bytes);

// Copies the controller's state now and writes it on a detached thread through a
// ".tmp" sibling and a rename; returns at once. Failures (thread, write, rename) are
// silent: the previous file stays intact. The caller may change `controller` at once.
// Saves of one directory are written one at a time, in the order they were asked for:
// one that finds a later one already written is passed over.
void save_controller(const std::filesystem::path& dir, const EmissionController& controller);

// The same write, on the calling thread, after any save of `dir` under way; reports
// failure. Used by tests and shutdown.
vesk_core::Result<void, EmissionFileError> save_controller_now(const std::filesystem::path& dir,
                                                                const EmissionController& controller);

// Tests only: called on a background save's thread at "start", before it waits its turn,
// and at "end", after it wrote or passed over its copy.
void set_save_hook(std::function<void(std::string_view)> hook);

}  // namespace ormek_emission::coinbase
