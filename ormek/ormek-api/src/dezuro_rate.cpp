#include "ormek_api/dezuro_rate.hpp"

#include <chrono>

namespace ormek_api::dezuro {

uint64_t unix_secs() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : uint64_t(s);
}

bool RateLimiter::allow(std::string_view key, uint64_t now) {
  vesk_core::MutexLock lock(mu_);
  if (map_.size() > kSweepAbove)
    std::erase_if(map_, [&](const auto& kv) { return now >= kv.second.start && now - kv.second.start >= window_; });
  auto [it, fresh] = map_.try_emplace(std::string(key), Window{now, 0});
  Window& w = it->second;
  const uint64_t elapsed = now >= w.start ? now - w.start : 0;
  if (elapsed < window_) {
    if (w.count >= max_) return false;
    ++w.count;
    return true;
  }
  w = Window{now, 1};
  return true;
}

bool RateLimiter::allow(std::string_view key) { return allow(key, unix_secs()); }

size_t RateLimiter::keys() const {
  vesk_core::MutexLock lock(mu_);
  return map_.size();
}

}  // namespace ormek_api::dezuro
