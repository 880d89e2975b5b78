// The monotonic clock the rate controller and the continuity scorer measure with. Every
// operation that reads the clock has an `_at` twin taking the instant, so that callers
// replaying a trace (and the tests) get the same results every time.
#pragma once

#include <chrono>
#include <cstdint>

namespace vesk_turbo_sync {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Seconds from `earlier` to `later`; 0 when `later` reads earlier.
inline double seconds_between(Instant earlier, Instant later) {
  if (later <= earlier) return 0.0;
  return std::chrono::duration<double>(later - earlier).count();
}

// Truncation toward zero, saturating: negative values and not-a-number give 0, values
// above the 64-bit range give the largest value.
inline uint64_t saturating_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

}  // namespace vesk_turbo_sync
