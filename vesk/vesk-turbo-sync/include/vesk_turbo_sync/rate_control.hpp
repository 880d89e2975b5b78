// The request budget the sync driver derives from its continuity scorer: how many chunk
// requests may be outstanding, how far apart the requests of one chunk are paced, and how
// many peers the frontier chunk goes to. Pure functions.
#pragma once

#include <cstdint>

#include "vesk_turbo_sync/continuity.hpp"

namespace vesk_turbo_sync {

// truncate(clamp(base × (1.5 × score + 0.5) × clamp(max(rate, 5) / 50, 0.5, 2), 2, 64)).
// A fresh scorer gives 10 with base 16 and 2 with base 1.
uint64_t inflight_limit(uint64_t base, double continuity_score, double rate);
inline uint64_t inflight_limit(uint64_t base, const continuity::BandwidthContinuity& c) {
  return inflight_limit(base, c.continuity_score, c.pid.rate);
}

// Milliseconds between the requests of one chunk: clamp(truncate(1000 / max(rate, 1)), 1,
// 100); a rate of 0.5 gives 100, a rate of 2,000 gives 1.
uint64_t pacing_step_ms(double rate);

// Requests for one chunk: truncate(min(max(factor × parallelism, 1), cap)) with factor 1.5
// below a rate of 40, 0.8 above 60, else 1.
uint64_t request_count(uint64_t parallelism, double rate, uint64_t cap);

}  // namespace vesk_turbo_sync
