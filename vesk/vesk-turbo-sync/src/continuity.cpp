/*
 * Turns throughput observations into request plans and ranks candidate peers. An update steps the
 * rate controller, then refreshes the smoothed throughput and the score, the named peer's record,
 * the best peer, the parallelism and the window; the order matters because later values are
 * computed from earlier ones. record_success_at feeds the same path without a peer name. Ranking
 * reads the peer records without changing them and weighs measured quality against how seldom a
 * peer has succeeded.
 */
#include "vesk_turbo_sync/continuity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

namespace vesk_turbo_sync {

namespace peer_momentum {

double PeerMomentum::sample_deviation() const {
  if (samples.size() < 2) return 0.0;
  double sum = 0.0;
  for (uint32_t s : samples) sum += s;
  const double mean = sum / static_cast<double>(samples.size());
  double sq = 0.0;
  for (uint32_t s : samples) sq += (s - mean) * (s - mean);
  return std::sqrt(sq / static_cast<double>(samples.size()));
}

}  // namespace peer_momentum

namespace continuity {

namespace {

size_t process_seed() {
  // The static is initialised once, even when first calls run concurrently. The seed must stay
  // fixed afterwards, or a stored key would no longer be found in its bucket.
  static const size_t seed = [] {
    std::random_device rd;
    return (static_cast<size_t>(rd()) << 32) ^ static_cast<size_t>(rd());
  }();
  return seed;
}

}  // namespace

size_t SeededHash::operator()(std::string_view s) const noexcept {
  return std::_Hash_bytes(s.data(), s.size(), process_seed());
}

BandwidthContinuity::BandwidthContinuity(Instant now)
    : pid(pid_controller::PIDRateController::for_continuity(now)), last_update(now) {}

ContinuityPlan BandwidthContinuity::update_for_continuity_at(double bps, std::optional<std::string_view> peer,
                                                             uint64_t bytes, uint32_t sample, Instant now) {
  const double pid_out = pid.update_at(bps * 0x1p-13, now);
  sustained_bps = 0.15 * bps + 0.85 * sustained_bps;
  // The first term rewards steadiness, the second sustained speed. From a fresh state, bps =
  // 50,000,000 gives sustained_bps 7,500,000 and a score of 0.4 × 0.15 + 0.6 × 0.15 = 0.15, which
  // means parallelism 2 below.
  continuity_score = 0.4 * std::max(1.0 - std::fabs(bps - sustained_bps) / kFullBps, 0.0) +
                     0.6 * std::min(sustained_bps / kFullBps, 1.0);

  if (peer) {
    auto it = peers.find(*peer);
    if (it == peers.end()) {
      peer_momentum::PeerMomentum m;
      m.peer = std::string(*peer);
      m.samples = {sample};
      m.first_seen = now;
      m.throughput = bps;
      // The key is copied from m.peer before m is moved, because a pair initialises its first
      // member ahead of its second.
      it = peers.emplace(m.peer, std::move(m)).first;
    }
    auto& m = it->second;
    m.throughput = 0.3 * bps + 0.7 * m.throughput;
    m.samples.push_back(sample);
    if (m.samples.size() > peer_momentum::PeerMomentum::kSamples) m.samples.erase(m.samples.begin());
    m.reliability = std::min(0.92 * m.reliability + 0.08, 1.0);
    m.successes += 1;
    m.bytes += bytes;
    m.momentum = std::min(0.9 * m.momentum + 0.1, 1.0);
  }

  std::optional<std::string> best;
  double best_value = 0.0;
  for (const auto& [name, m] : peers) {
    const double v = m.throughput * m.reliability;
    if (!best || v >= best_value) {
      best = name;
      best_value = v;
    }
  }

  uint64_t par = saturating_u64(std::floor(16.0 * continuity_score));
  if (par < 3) par = 2;
  par = std::min<uint64_t>(par, 16);

  // The score scales the stored window by 0.6 at score 0, by 1.0 at 0.5 and by 1.4 at 1.
  const uint64_t w =
      std::clamp(saturating_u64(std::floor(((continuity_score - 0.5) * 0.8 + 1.0) * static_cast<double>(window))),
                 kMinWindow, kMaxWindow);
  const uint64_t pid_window = saturating_u64(std::floor(pid_out * 1024.0));
  // The sum is taken in 128 bits so that it cannot wrap. With w = 4096 and a controller rate of
  // 24, pid_window is 24576 and the result 14336.
  const uint64_t next_window =
      pid_window != 0 ? static_cast<uint64_t>((static_cast<unsigned __int128>(w) + pid_window) / 2) : w;

  window = next_window;
  parallelism = par;
  last_update = now;

  ContinuityPlan plan;
  plan.best_peer = std::move(best);
  // Above 4096 the plan gets 65 percent, so 14336 becomes 9318, while the member keeps the full
  // value for the next update to scale.
  plan.window = next_window <= 4096 ? next_window : saturating_u64(std::floor(static_cast<double>(next_window) * 0.65));
  plan.parallelism = par;
  plan.rate = std::max(bps, 0.8 * bps);
  return plan;
}

void BandwidthContinuity::record_success_at(uint64_t bytes, std::chrono::nanoseconds elapsed, Instant now) {
  if (elapsed <= std::chrono::nanoseconds::zero()) return;
  const double secs = std::chrono::duration<double>(elapsed).count();
  (void)update_for_continuity_at(static_cast<double>(bytes) / secs, std::nullopt, bytes, 20, now);
}

std::vector<std::string> BandwidthContinuity::select_best_peers_at(std::span<const std::string> candidates,
                                                                   size_t count, Instant now) const {
  if (candidates.empty() || count == 0) return {};
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::vector<std::pair<double, size_t>> scored;
  scored.reserve(candidates.size());
  const auto quality = [](const peer_momentum::PeerMomentum& m) {
    return std::max(m.throughput * m.reliability * std::max(m.momentum, 0.05), 0.0);
  };
  if (peers.empty()) {
    for (size_t k = 0; k < candidates.size(); ++k) scored.emplace_back(inf, k);
  } else {
    uint64_t total = 0;
    double best = 0.0;
    std::vector<const peer_momentum::PeerMomentum*> found(candidates.size(), nullptr);
    for (size_t k = 0; k < candidates.size(); ++k) {
      auto it = peers.find(std::string_view(candidates[k]));
      if (it == peers.end()) continue;
      found[k] = &it->second;
      // The total covers the known candidates, not the whole peer map; a name listed twice is
      // counted twice.
      total += it->second.successes;
      best = std::max(best, quality(it->second));
    }
    const double r = std::log(static_cast<double>(std::max<uint64_t>(total, 1)));
    const double s = std::max(best, 1e-9);
    for (size_t k = 0; k < candidates.size(); ++k) {
      const auto* m = found[k];
      double score = inf;
      if (m) {
        const double age = seconds_between(m->first_seen, now);
        // Quality relative to the best candidate, halved for every 30 seconds since first_seen and
        // lowered by sample spread, plus a bonus for peers with few successes. With a total of
        // 100, r is about 4.6, so a peer with 1 success gets a bonus of about 1.29 and one with 99
        // about 0.13.
        score = (quality(*m) / s) * std::exp2(-age / 30.0) * (1.0 / (1.0 + m->sample_deviation() / 50.0)) +
                0.6 * std::sqrt(r / static_cast<double>(std::max<uint64_t>(m->successes, 1)));
      }
      // NaN compares false with everything, which would break the strict ordering the sort
      // requires, so such a peer is ranked last.
      if (std::isnan(score)) score = -inf;
      scored.emplace_back(score, k);
    }
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  const size_t n = std::min(count, scored.size());
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) out.push_back(candidates[scored[k].second]);
  return out;
}

std::optional<std::string> BandwidthContinuity::select_best_peer_at(std::span<const std::string> candidates,
                                                                    Instant now) const {
  auto best = select_best_peers_at(candidates, 1, now);
  if (best.empty()) return std::nullopt;
  return std::move(best.front());
}

}  // namespace continuity

}  // namespace vesk_turbo_sync
