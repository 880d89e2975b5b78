// EmissionController: the block reward under adaptive emission. Issuance halves every
// four years of wall-clock time from the genesis time; within an era the reward adapts
// to the observed block rate so yearly issuance stays on schedule, and a correction
// factor pulls cumulative issuance back toward the schedule curve.
//
// Consensus-adjacent code: no clock and no I/O; callers pass every time in (UNIX
// seconds). No lock of its own: the node's main loop owns the controller.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "vesk_core/bytes.hpp"

namespace ormek_emission {

using u128 = unsigned __int128;

inline constexpr uint64_t kEraSeconds = 126'230'400;
inline constexpr double kSecondsPerYear = 31'557'600.0;
inline constexpr u128 kEraZeroBudget = 105'000'000'000'000'000ull;
inline constexpr u128 kEraZeroYearly = 26'250'000'000'000'000ull;
inline constexpr u128 kSupplyCap = 210'000'000'000'000'000ull;
inline constexpr uint64_t kEndOfIssuance = 64 * kEraSeconds;  // 8,078,745,600 s
inline constexpr u128 kRewardFloor = 100'000;
inline constexpr u128 kRewardCeiling = 20'000'000'000ull;
inline constexpr uint64_t kMinBlocksPerYear = 1'000'000;
inline constexpr double kMinRate = 0.001;
inline constexpr double kMaxRate = 100'000.0;
inline constexpr uint64_t kOnTimeLateness = 120;
inline constexpr uint64_t kRateWindow = 1'800;
inline constexpr uint64_t kMaxHeightGap = 10'000;

// Budget of era e and its yearly issuance (both 0 from era 57 on, where the shift
// empties them).
u128 era_budget(uint64_t era);
u128 era_yearly(uint64_t era);
// Schedule issuance at `elapsed` seconds after genesis.
u128 expected_issuance(uint64_t elapsed);
// Correction factor for actual issuance `actual` against expected `expected`:
// 1 - 0.8r - 2r|r| beyond |r| > 0.1 (else 1 - 0.8r), clamped to [0.01, 5].
double correction_factor_for(u128 actual, u128 expected);

class EmissionController {
 public:
  // A fresh controller starting its eras at `genesis_timestamp`.
  explicit EmissionController(uint64_t genesis_timestamp = 0) : genesis_timestamp_(genesis_timestamp) {}

  // Observed blocks per second over the on-time samples of the window; 1.0 with fewer
  // than two on-time samples.
  double smoothed_rate() const;
  // The reward for a block `elapsed` seconds after genesis at `rate` blocks per second
  // with `total` base units issued so far. Pure.
  u128 adaptive_reward(uint64_t elapsed, double rate, u128 total) const;
  // The reward of a block minted at `now`; moves to the current era (zeroing the era's
  // total on a change) and updates the smoothed correction factor.
  u128 calculate_block_reward(uint64_t now, u128 total);
  // The reward from chain-wide issuance `chain_total` instead of this node's totals. Pure.
  u128 chainwide_reward(uint64_t now, u128 chain_total, double rate) const;
  // Records one block in the rate window.
  void add_block(uint64_t height, uint64_t expected_ts, uint64_t ts);
  // Records the heights settled since `last_fed` (caller-owned, updated in place).
  void feed_settled_height(std::optional<uint64_t>& last_fed, uint64_t settled_height, uint64_t settled_ts,
                           uint64_t now);

  // The state file's content: one compact JSON object. Never empty.
  vesk_core::Bytes serialize_state() const;
  // A controller from a state file's bytes, or nothing when they are not a valid state.
  static std::optional<EmissionController> restore_from_bytes(vesk_core::ByteSpan bytes);

  // The node adds each paid reward (saturating).
  void add_paid_reward(u128 reward);

  uint64_t genesis_timestamp() const noexcept { return genesis_timestamp_; }
  uint64_t current_era() const noexcept { return current_era_; }
  u128 total_emitted_this_era() const noexcept { return total_emitted_this_era_; }
  u128 total_cumulative_emission() const noexcept { return total_cumulative_emission_; }
  double correction_factor() const noexcept { return correction_factor_; }
  uint64_t last_tracked_height() const noexcept { return last_tracked_height_; }
  const std::deque<std::pair<uint64_t, bool>>& rate_samples() const noexcept { return rate_samples_; }
  uint64_t on_time_count() const noexcept { return on_time_count_; }

  void set_total_emitted_this_era(u128 v) noexcept { total_emitted_this_era_ = v; }
  void set_total_cumulative_emission(u128 v) noexcept { total_cumulative_emission_ = v; }

  bool operator==(const EmissionController&) const = default;

 private:
  u128 reward_core(uint64_t elapsed, double rate, u128 total, u128 issued_this_era, u128 cumulative) const;
  void record_sample(uint64_t ts, bool on_time);

  uint64_t genesis_timestamp_ = 0;
  uint64_t current_era_ = 0;
  u128 total_emitted_this_era_ = 0;
  u128 total_cumulative_emission_ = 0;
  double correction_factor_ = 1.0;
  uint64_t last_tracked_height_ = 0;
  std::deque<std::pair<uint64_t, bool>> rate_samples_;
  uint64_t on_time_count_ = 0;
};

}  // namespace ormek_emission
