// Verdicts the sync driver logs from a verification report and from a frontier stall.
// Pure functions, thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "ormek_top_sync/chain_verify.hpp"

namespace ormek_top_sync::gap_sync {

struct BreakClass {
  enum class Kind : uint8_t { Clean, AtFrontier, Broken };
  Kind kind = Kind::Clean;
  uint64_t verified_to = 0;  // AtFrontier: the report's verified_to (not the break height)
  std::string reason;        // Broken: the break's display text
  uint64_t height = 0;       // Broken: the break's height
  bool operator==(const BreakClass&) const = default;
};

BreakClass classify_break(const chain_verify::VerifyReport& report);

// The no-progress watchdog: a verdict text and `frontier` once the contiguous frontier has
// been stalled for at least `threshold` and either a higher block is held (an unfillable
// hole) or peers keep serving the frontier range (a wedge); otherwise none.
std::optional<std::pair<std::string, uint64_t>> watchdog_verdict(uint64_t frontier, uint64_t highest_held,
                                                                 bool frontier_served,
                                                                 std::chrono::nanoseconds stalled_for,
                                                                 std::chrono::nanoseconds threshold);

}  // namespace ormek_top_sync::gap_sync
