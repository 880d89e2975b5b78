// How much memory this process may use: the control group's limit where one is set,
// else the machine's physical memory, else 2 GiB. Reads files only; never fails.
// Thread-safe (no state).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vesk_platform {

inline constexpr uint64_t kDefaultMemoryCeiling = 2ull << 30;  // when no source answers

// The first source that yields a value, each read under `root` (tests pass a fake tree):
//   1. sys/fs/cgroup/memory.high  trimmed; "max" = no limit; a number other than 0
//   2. sys/fs/cgroup/memory.max   the same
//   3. sys/fs/cgroup/memory/memory.limit_in_bytes  trimmed number in 1 ..= 2^62 - 1
//   4. proc/meminfo               the first "MemTotal:" line whose first word parses, × 1024
//                                 (saturating)
//   5. kDefaultMemoryCeiling
// Numbers are unsigned decimals with one optional leading "+"; a missing or unreadable
// file, or text that does not parse, passes on to the next source.
uint64_t memory_ceiling_bytes(const std::filesystem::path& root = "/");

// The bytes of a /proc/meminfo field ("MemTotal", "MemAvailable"): its first line that
// begins with the field and a colon and whose first word parses, × 1024 (saturating); none
// when no line does. Unknown stays unknown here (no fallback).
std::optional<uint64_t> meminfo_bytes(std::string_view meminfo_text, std::string_view field);
// The machine's physical memory (MemTotal) and the memory available right now
// (MemAvailable), from root/proc/meminfo; none when it is unreadable or lacks the field.
std::optional<uint64_t> physical_memory_bytes(const std::filesystem::path& root = "/");
std::optional<uint64_t> available_memory_bytes(const std::filesystem::path& root = "/");

}  // namespace vesk_platform
