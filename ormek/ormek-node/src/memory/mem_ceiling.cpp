#include "ormek_node/memory/mem_ceiling.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vesk_platform/memory.hpp"

namespace ormek_node::mem_ceiling {

uint64_t detect_memory_ceiling_bytes(const std::filesystem::path& root) {
  return vesk_platform::memory_ceiling_bytes(root);
}

uint64_t node_memory_ceiling(std::optional<uint64_t> node_budget, const std::filesystem::path& root) {
  return node_budget && *node_budget > 0 ? *node_budget : detect_memory_ceiling_bytes(root);
}

ServeBudgets serve_budgets(uint64_t ceiling, std::optional<uint64_t> finalized_override) {
  ServeBudgets b;
  b.finalized_bytes = finalized_override ? *finalized_override
                                         : std::clamp<uint64_t>(ceiling / 100 * 8, kFinalizedFloor, kFinalizedCap);
  b.hot_bytes = std::max<uint64_t>(b.finalized_bytes / 8, kHotFloor);
  return b;
}

std::string budget_line(const ServeBudgets& budgets, uint64_t ceiling) {
  return fmt::format(
      "🧠 serve caches: {} MiB finalized + {} MiB hot (auto-sized from a {} MiB memory ceiling; override "
      "ORMEK_SERVE_CACHE_BYTES)",
      budgets.finalized_bytes / kMiB, budgets.hot_bytes / kMiB, ceiling / kMiB);
}

}  // namespace ormek_node::mem_ceiling
