#include "vesk_turbo_sync/rate_control.hpp"

#include <algorithm>

namespace vesk_turbo_sync {

uint64_t inflight_limit(uint64_t base, double score, double rate) {
  const double rate_factor = std::clamp(std::max(rate, 5.0) / 50.0, 0.5, 2.0);
  const double v = std::clamp(static_cast<double>(base) * (1.5 * score + 0.5) * rate_factor, 2.0, 64.0);
  return saturating_u64(v);
}

uint64_t pacing_step_ms(double rate) {
  return std::clamp<uint64_t>(saturating_u64(1000.0 / std::max(rate, 1.0)), 1, 100);
}

uint64_t request_count(uint64_t parallelism, double rate, uint64_t cap) {
  const double factor = rate < 40.0 ? 1.5 : rate > 60.0 ? 0.8 : 1.0;
  return saturating_u64(std::min(std::max(factor * static_cast<double>(parallelism), 1.0), static_cast<double>(cap)));
}

}  // namespace vesk_turbo_sync
