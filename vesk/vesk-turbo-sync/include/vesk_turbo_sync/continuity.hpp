// Throughput continuity: owns one rate controller, a record per named peer, a smoothed
// throughput and a continuity score, and turns each observation into a plan (best peer,
// request window, parallelism) and a ranking of candidate peers.
//
// Not thread-safe: one owner uses an instance at a time (the sync session keeps it inside
// its status record's mutex). It keeps no files and sends nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vesk_turbo_sync/clock.hpp"
#include "vesk_turbo_sync/peer_momentum.hpp"
#include "vesk_turbo_sync/pid_controller.hpp"

namespace vesk_turbo_sync::continuity {

// The peer map's hash: seeded once per process from the system's random source, so a
// peer cannot choose names that collide in every process.
struct SeededHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept;
};

struct ContinuityPlan {
  std::optional<std::string> best_peer;
  uint64_t window = 0;
  uint64_t parallelism = 0;
  double rate = 0.0;
};

class BandwidthContinuity {
 public:
  // Throughput at which the continuity score saturates, bytes per second.
  static constexpr double kFullBps = 50'000'000.0;
  static constexpr uint64_t kMinWindow = 1024;
  static constexpr uint64_t kMaxWindow = 65536;

  BandwidthContinuity() : BandwidthContinuity(Clock::now()) {}
  explicit BandwidthContinuity(Instant now);

  // Records one observation of `bps` bytes per second, on behalf of `peer` when named.
  ContinuityPlan update_for_continuity(double bps, std::optional<std::string_view> peer, uint64_t bytes,
                                       uint32_t sample) {
    return update_for_continuity_at(bps, peer, bytes, sample, Clock::now());
  }
  ContinuityPlan update_for_continuity_at(double bps, std::optional<std::string_view> peer, uint64_t bytes,
                                          uint32_t sample, Instant now);

  // bytes / elapsed as an anonymous observation with sample 20; nothing when elapsed <= 0.
  void record_success(uint64_t bytes, std::chrono::nanoseconds elapsed) {
    record_success_at(bytes, elapsed, Clock::now());
  }
  void record_success_at(uint64_t bytes, std::chrono::nanoseconds elapsed, Instant now);

  // The first `count` candidates by score, highest first; unknown peers score highest and
  // equal scores keep the given order. Copies; empty for no candidates or count 0.
  std::vector<std::string> select_best_peers(std::span<const std::string> candidates, size_t count) const {
    return select_best_peers_at(candidates, count, Clock::now());
  }
  std::vector<std::string> select_best_peers_at(std::span<const std::string> candidates, size_t count,
                                                Instant now) const;
  std::optional<std::string> select_best_peer(std::span<const std::string> candidates) const {
    return select_best_peer_at(candidates, Clock::now());
  }
  std::optional<std::string> select_best_peer_at(std::span<const std::string> candidates, Instant now) const;

  pid_controller::PIDRateController pid;
  Instant last_update{};
  std::unordered_map<std::string, peer_momentum::PeerMomentum, SeededHash, std::equal_to<>> peers;
  double sustained_bps = 0.0;
  double continuity_score = 0.5;
  uint64_t parallelism = 0;
  uint64_t window = 4096;
};

}  // namespace vesk_turbo_sync::continuity
