// boot-progress.json: how far a boot replay has got, for a dashboard watching the node.
// One JSON object on one line, no spaces, no line end, members in this order:
//   {"phase":"replay"|"tail","done":u64,"total":u64,"ts":u64}
// Written through boot-progress.json.tmp and a rename, so readers see whole versions;
// the node never reads it. It exists only while a replay runs.
//
// Every function is a blocking file operation without shared state; errors are silent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ormek_node::runtime {

inline constexpr char kBootProgressName[] = "boot-progress.json";
inline constexpr char kBootProgressTmpName[] = "boot-progress.json.tmp";

// The file's text for these values (`ts` in Unix seconds).
std::string format_boot_progress(std::string_view phase, uint64_t done, uint64_t total, uint64_t ts);

// Writes the file with the current wall-clock seconds. A failed temporary write leaves the
// previous file; a failed rename leaves both. Never reports.
void write_boot_progress(const std::filesystem::path& dir, std::string_view phase, uint64_t done, uint64_t total);

// Removes the file; a missing file or a removal error is ignored.
void clear_boot_progress(const std::filesystem::path& dir);

// `now` minus 5 s, or `now` when that is not representable: the first replayed block
// then writes the file at once.
std::chrono::steady_clock::time_point boot_progress_long_ago(std::chrono::steady_clock::time_point now);

}  // namespace ormek_node::runtime
