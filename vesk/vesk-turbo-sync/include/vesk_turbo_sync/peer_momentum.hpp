// One download peer's smoothed throughput, reliability and momentum, as the continuity
// scorer keeps it. Records are only added, never removed; `first_seen` never changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesk_turbo_sync/clock.hpp"

namespace vesk_turbo_sync::peer_momentum {

struct PeerMomentum {
  static constexpr size_t kSamples = 8;  // newest quality samples kept

  std::string peer;
  std::vector<uint32_t> samples;
  Instant first_seen{};
  double throughput = 0.0;  // bytes per second, smoothed
  double reliability = 1.0;
  double momentum = 0.5;
  uint64_t successes = 0;
  uint64_t bytes = 0;

  // Population standard deviation of `samples`; 0 with fewer than two.
  double sample_deviation() const;
};

}  // namespace vesk_turbo_sync::peer_momentum
