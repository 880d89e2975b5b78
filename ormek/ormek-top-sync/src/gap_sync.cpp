// Report classes and the no-progress watchdog's verdicts.
#include "ormek_top_sync/gap_sync.hpp"

#include <fmt/format.h>

namespace ormek_top_sync::gap_sync {

using chain_verify::BreakReason;

BreakClass classify_break(const chain_verify::VerifyReport& report) {
  if (!report.first_break) return {};
  const auto& [height, reason] = *report.first_break;
  if (reason.kind == BreakReason::Kind::Missing) return {BreakClass::Kind::AtFrontier, report.verified_to, {}, 0};
  return {BreakClass::Kind::Broken, 0, reason.to_string(), height};
}

std::optional<std::pair<std::string, uint64_t>> watchdog_verdict(uint64_t frontier, uint64_t highest_held,
                                                                 bool frontier_served,
                                                                 std::chrono::nanoseconds stalled_for,
                                                                 std::chrono::nanoseconds threshold) {
  if (stalled_for < threshold) return std::nullopt;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(stalled_for).count();
  if (frontier < highest_held)
    return std::pair{fmt::format("no-progress watchdog: contiguous frontier stuck at height {0} for {1}s while a higher "
                                 "block ({2}) is already held — an unfillable hole at {0} (no reachable peer serves "
                                 "it). NOT a silent stall.",
                                 frontier, secs, highest_held),
                     frontier};
  if (frontier_served)
    return std::pair{fmt::format("no-progress watchdog: contiguous frontier WEDGED at height {0} for {1}s — peers keep "
                                 "serving the frontier range but the headers don't splice (conflicting/forked chunk, "
                                 "or an out-of-order header that can't link to {0}). NOT a silent stall.",
                                 frontier, secs),
                     frontier};
  return std::nullopt;
}

}  // namespace ormek_top_sync::gap_sync
