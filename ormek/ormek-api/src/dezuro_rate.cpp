/*
 * Limits how often each key may act, using fixed windows that hold a start second and a count.
 * check does the work under the mutex, and the allow overloads reduce its verdict to a bool.
 */
#include "ormek_api/dezuro_rate.hpp"

#include <chrono>

namespace ormek_api::dezuro {

uint64_t unix_secs() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : uint64_t(s);
}

void RateLimiter::sweep(uint64_t now) {
  swept_at_ = now;
  // The first test keeps the unsigned subtraction from wrapping when an entry starts after now, so
  // such an entry stays.
  std::erase_if(map_, [&](const auto& kv) { return now >= kv.second.start && now - kv.second.start >= window_; });
}

RateLimiter::Verdict RateLimiter::check(std::string_view key, uint64_t now) {
  vesk_core::MutexLock lock(mu_);
  // sweep relies on the lock taken here, and swept_at_ spares a second full scan for the same now.
  if (map_.size() > kSweepAbove && swept_at_ != now) sweep(now);
  std::string name(key);
  auto it = map_.find(name);
  if (it == map_.end()) {
    if (map_.size() >= max_keys_ && swept_at_ != now) sweep(now);
    if (map_.size() >= max_keys_) return Verdict::table_full;
    it = map_.emplace(std::move(name), Window{now, 0}).first;
  }
  Window& w = it->second;
  // A clock that stepped back counts as no time elapsed, so the key keeps its current window and
  // count.
  const uint64_t elapsed = now >= w.start ? now - w.start : 0;
  if (elapsed < window_) {
    if (w.count >= max_) return Verdict::over_limit;
    ++w.count;
    return Verdict::allowed;
  }
  w = Window{now, 1};
  return Verdict::allowed;
}

bool RateLimiter::allow(std::string_view key, uint64_t now) { return check(key, now) == Verdict::allowed; }

bool RateLimiter::allow(std::string_view key) { return allow(key, unix_secs()); }

size_t RateLimiter::keys() const {
  vesk_core::MutexLock lock(mu_);
  return map_.size();
}

}  // namespace ormek_api::dezuro
