// The memory ceiling and the byte budgets of the backfill serve caches derived from it at
// boot: a node in a small container stays inside its limit, a large machine is used well.
// Pure apart from the file reads of detect_memory_ceiling_bytes; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ormek_node::mem_ceiling {

// The process's memory ceiling in bytes (control group limits, physical memory, else
// 2 GiB); never fails. `root` is "/" except in tests.
uint64_t detect_memory_ceiling_bytes(const std::filesystem::path& root = "/");

// The ceiling this node sizes itself from: its own memory setting when one is given (a
// share of a machine several nodes run on), else the detected ceiling.
uint64_t node_memory_ceiling(std::optional<uint64_t> node_budget, const std::filesystem::path& root = "/");

inline constexpr uint64_t kMiB = 1ull << 20;
inline constexpr uint64_t kFinalizedFloor = 64 * kMiB;
inline constexpr uint64_t kFinalizedCap = 2048 * kMiB;
inline constexpr uint64_t kHotFloor = 16 * kMiB;

struct ServeBudgets {
  uint64_t finalized_bytes = 0;
  uint64_t hot_bytes = 0;
};

// Finalised budget: the override when set (taken unchanged, 0 allowed), else 8 % of the
// ceiling, integer division first, within 64 MiB ..= 2 GiB. Hot budget: a eighth of it, at
// least 16 MiB.
ServeBudgets serve_budgets(uint64_t ceiling, std::optional<uint64_t> finalized_override);

// "🧠 serve caches: {} MiB finalized + {} MiB hot (auto-sized from a {} MiB memory
// ceiling; override ORMEK_SERVE_CACHE_BYTES)" (no line break), MiB rounded down.
std::string budget_line(const ServeBudgets& budgets, uint64_t ceiling);

}  // namespace ormek_node::mem_ceiling
