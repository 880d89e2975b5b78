// The mining bridge's tip, difficulty, challenges, rig table, queue and share pool.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "ormek_api/envelope.hpp"
#include "ormek_api/mining.hpp"
#include "mining/rig_table.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

namespace ormek_api::mining {

namespace {

uint32_t sat_sub(uint32_t a, uint32_t b) noexcept { return a > b ? a - b : 0; }
uint64_t age_ms(uint64_t now, uint64_t then) noexcept { return now > then ? now - then : 0; }

// ORMEK_MINING_BLAKE4_BITS set to any valid UTF-8 text: fixed difficulty, no retarget.
bool fixed_bits() {
  const auto v = vesk_core::env_get("ORMEK_MINING_BLAKE4_BITS");
  return v && vesk_core::is_valid_utf8(*v);
}

// round(x), halves away from zero, clamped to 0..63 (x finite).
int64_t ideal_bits(double x) noexcept { return int64_t(std::clamp(std::round(x), 0.0, 63.0)); }

}  // namespace

MinerKind parse_miner_kind(std::optional<std::string_view> text) noexcept {
  if (!text || text->size() != 3) return MinerKind::Unknown;
  char lower[3];
  for (int i = 0; i < 3; ++i) {
    const char c = (*text)[i];
    lower[i] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  }
  const std::string_view t(lower, 3);
  if (t == "cpu") return MinerKind::Cpu;
  if (t == "gpu") return MinerKind::Gpu;
  return MinerKind::Unknown;
}

std::string_view miner_kind_text(MinerKind kind) noexcept {
  switch (kind) {
    case MinerKind::Cpu: return "cpu";
    case MinerKind::Gpu: return "gpu";
    case MinerKind::Unknown: break;
  }
  return "unknown";
}

std::string_view reject_key(RejectKind kind) noexcept {
  switch (kind) {
    case RejectKind::StaleHeight: return "stale_height";
    case RejectKind::NonCanonicalWallet: return "non_canonical_wallet";
    case RejectKind::Duplicate: return "duplicate";
    case RejectKind::VerifyMismatch: return "verify_mismatch";
    case RejectKind::Busy: return "busy";
    case RejectKind::NoTip: break;
  }
  return "no_tip";
}

uint64_t MiningBridge::system_now_ms() noexcept {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : uint64_t(ms);
}

MiningBridge::MiningBridge(Clock clock) : clock_(std::move(clock)), miners_(std::make_unique<detail::RigTable>()) {}
MiningBridge::~MiningBridge() = default;

void MiningBridge::publish_tip(uint64_t height, const Hash32& frontier) {
  // The difficulty first: the retarget takes its own lock and the rig table's.
  const uint32_t bits = dynamic_bits();
  const uint64_t t = vdf_t();
  bool changed;
  {
    std::unique_lock lock(tip_mu_);
    changed = !tip_ || tip_->height != height || tip_->frontier != frontier;
    tip_ = MiningTip{frontier, height, t, bits};
  }
  if (!changed) return;
  const uint64_t window = credit_window();
  const uint64_t cutoff = height > window ? height - window : 0;
  {
    std::lock_guard lock(credited_mu_);
    const auto end = credited_.lower_bound(cutoff);
    for (auto it = credited_.begin(); it != end; ++it) credited_total_ -= it->second.size();
    credited_.erase(credited_.begin(), end);
  }
  const uint64_t keep = std::max<uint64_t>(window > UINT64_MAX - 16 ? UINT64_MAX : window + 16, 32);
  std::lock_guard lock(history_mu_);
  history_.push_back(MiningTip{frontier, height, t, bits});
  while (history_.size() > keep) history_.pop_front();
}

uint32_t MiningBridge::dynamic_bits() {
  if (fixed_bits()) return blake4_bits();
  const uint64_t now = clock_();
  std::lock_guard lock(retarget_mu_);
  if (!retarget_) {
    retarget_ = RetargetState{blake4_bits(), now};
    return retarget_->bits;
  }
  uint32_t bits = retarget_->bits;
  const double interval = retarget_interval_secs();
  if (interval > double(age_ms(now, retarget_->last_retarget_ms)) / 1000.0) return bits;

  double reported;
  {
    std::lock_guard rigs(miners_mu_);
    miners_->prune(now);
    reported = miners_->sum();
  }
  const double window = target_win_secs();
  // Reports are unauthenticated: they are believed only up to twice the work accepted in
  // the last 600 s (one bit of margin for a network whose rate is still rising). Without
  // accepted work the rate is 0 and the bits stay, so no report alone can move them.
  const double rate = std::min(reported, 2.0 * accepted_rate(now));
  const double product = rate * window;
  const double x = std::isfinite(product) ? std::log2(product) : 0.0;
  if (rate > 0 && window > 0 && std::isfinite(product) && std::isfinite(x)) {
    const int64_t delta = std::clamp<int64_t>(ideal_bits(x) - int64_t(bits), -2, 2);
    const auto [lo, hi] = blake4_bits_bounds();
    bits = uint32_t(std::clamp<int64_t>(int64_t(bits) + delta, lo, hi));
  }
  *retarget_ = RetargetState{bits, now};
  return bits;
}

std::optional<Challenge> MiningBridge::challenge_for(const std::optional<Hash32>& wallet,
                                                     std::optional<std::string_view> rig, uint64_t now_ms) {
  const auto tip = current_tip();
  if (!tip) return std::nullopt;
  double net, mine = 0;
  {
    std::lock_guard lock(miners_mu_);
    miners_->prune(now_ms);
    net = miners_->sum();
    if (wallet) mine = miners_->rate_of(*wallet, rig.value_or("")).value_or(0.0);
  }
  uint64_t share_target = 0;
  if (const uint32_t ease = share_ease_bits(); ease != 0) {
    const uint32_t base = std::max<uint32_t>(sat_sub(tip->bits, ease), 1);
    uint32_t share_bits = base;
    if (mine > 1.0) {
      // A fast rig gets a harder target, so it sends about vardiff_rate() shares a
      // second, never harder than one bit below the block's.
      const uint32_t cap = std::max<uint32_t>(sat_sub(tip->bits, 1), 1);
      double g = std::ceil(std::log2(mine / vardiff_rate()));
      if (std::isnan(g) || g < 1) g = 1;
      const uint32_t gbits = g >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(g);
      share_bits = std::min(cap, std::max(gbits, base));
    }
    share_target = target_for_bits(share_bits);
  }
  return Challenge{tip->height,          mining_seed(tip->frontier, tip->height), target_for_bits(tip->bits),
                   tip->vdf_t,           net,
                   share_target,         share_vdf_t()};
}

std::optional<MiningTip> MiningBridge::current_tip() const {
  std::shared_lock lock(tip_mu_);
  return tip_;
}

std::optional<MiningTip> MiningBridge::tip_at(uint64_t height) const {
  std::lock_guard lock(history_mu_);
  for (auto it = history_.rbegin(); it != history_.rend(); ++it)
    if (it->height == height) return *it;
  return std::nullopt;
}

double MiningBridge::report_hps_kind(const std::optional<Hash32>& wallet, std::optional<std::string_view> rig,
                                     std::optional<double> hps, MinerKind kind, uint64_t now_ms) {
  std::lock_guard lock(miners_mu_);
  // Pruned first, so the caps count live rows only; the rows left are the same either way
  // (a row written now is never stale now).
  miners_->prune(now_ms);
  // Bounded: a wallet is anyone's to name, so rows past the caps are not recorded.
  if (wallet && hps && std::isfinite(*hps) && *hps >= 0)
    miners_->upsert(*wallet, rig.value_or(""), *hps == 0 ? 0.0 : *hps, now_ms, kind);
  return miners_->sum();
}

double MiningBridge::hps_for_wallet_total(const std::optional<Hash32>& wallet) const {
  if (!wallet) return 0;
  std::lock_guard lock(miners_mu_);
  return miners_->wallet_total(*wallet);
}

std::vector<MinerEntry> MiningBridge::miners_snapshot(uint64_t now_ms) const {
  std::vector<MinerEntry> rows;
  {
    std::lock_guard lock(miners_mu_);
    miners_->for_each([&](const detail::RigTable::Row& row) {
      const uint64_t age = age_ms(now_ms, row.last_seen_ms);
      if (age > kLiveRigMs) return;
      rows.push_back(MinerEntry{hex_lower(row.wallet), row.rig, row.hps, age / 1000, row.kind, std::nullopt});
    });
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const MinerEntry& a, const MinerEntry& b) { return a.hash_rate > b.hash_rate; });
  return rows;
}

MiningStats MiningBridge::stats(uint64_t now_ms) const {
  MiningStats s;
  {
    std::lock_guard lock(miners_mu_);
    miners_->for_each([&](const detail::RigTable::Row& row) {
      if (age_ms(now_ms, row.last_seen_ms) > kLiveRigMs) return;
      s.net_hps += row.hps;
      ++s.live_miners;
    });
  }
  std::lock_guard lock(counters_mu_);
  s.blocks_accepted = blocks_accepted_;
  s.shares_accepted = shares_accepted_;
  s.rejects.assign(rejects_.begin(), rejects_.end());  // the map keeps them ascending by key
  return s;
}

std::optional<AcceptedSolve> MiningBridge::take_solve() {
  std::lock_guard lock(queue_mu_);
  if (queue_.empty()) return std::nullopt;
  AcceptedSolve s = std::move(queue_.front());
  queue_.pop_front();
  return s;
}

uint64_t MiningBridge::queued_solves() const {
  std::lock_guard lock(queue_mu_);
  return queue_.size();
}

std::optional<SharePool> MiningBridge::take_share_pool() {
  const uint64_t pct = share_pool_retain_pct();
  std::lock_guard lock(pool_mu_);
  if (pool_.empty()) return std::nullopt;
  if (pct == 0) return std::exchange(pool_, {});
  SharePool paid = pool_;
  for (auto it = pool_.begin(); it != pool_.end();) {
    const unsigned __int128 scaled = (unsigned __int128)it->second * pct;
    it->second = (scaled > UINT64_MAX ? UINT64_MAX : uint64_t(scaled)) / 100;
    it = it->second == 0 ? pool_.erase(it) : std::next(it);
  }
  return paid;
}

void MiningBridge::count_reject(RejectKind kind) {
  const std::string_view key = reject_key(kind);
  std::lock_guard lock(counters_mu_);
  auto it = rejects_.find(key);
  if (it == rejects_.end()) rejects_.emplace(std::string(key), 1);
  else ++it->second;
}

void MiningBridge::note_accepted_weight(uint64_t weight) {
  const uint64_t sec = clock_() / 1000;
  std::lock_guard lock(accepted_mu_);
  auto& slot = accepted_[sec % kAcceptedWindowSecs];
  if (slot.first != sec) slot = {sec, 0.0};
  slot.second += double(weight);
}

double MiningBridge::accepted_rate(uint64_t now_ms) const {
  const uint64_t now = now_ms / 1000;
  double sum = 0;
  std::lock_guard lock(accepted_mu_);
  for (const auto& [sec, weight] : accepted_)
    if (sec <= now && now - sec < kAcceptedWindowSecs) sum += weight;
  return sum / double(kAcceptedWindowSecs);
}

}  // namespace ormek_api::mining
