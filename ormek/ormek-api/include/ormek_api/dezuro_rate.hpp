// A fixed-window write limiter keyed by text: at most `max_per_window` accepted attempts
// per key in a window that begins with the first attempt after the previous one ended.
// Memory only; one mutex, held only inside allow(). Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vesk_core/thread_annotations.hpp"

namespace ormek_api::dezuro {

class RateLimiter {
 public:
  static constexpr uint64_t kWindowSecs = 60;
  static constexpr uint64_t kMaxPerWindow = 20;
  // Above this many keys, a call first forgets every key whose window is over.
  static constexpr size_t kSweepAbove = 8192;

  explicit RateLimiter(uint64_t max_per_window = kMaxPerWindow, uint64_t window_secs = kWindowSecs)
      : max_(max_per_window), window_(window_secs) {}

  // Accepts (and counts) or refuses one attempt of `key` at `now_secs` (Unix seconds). A
  // clock that went back counts as no time passed; a refused attempt does not move the window.
  bool allow(std::string_view key, uint64_t now_secs);
  // allow() at the wall clock (0 before 1970).
  bool allow(std::string_view key);

  size_t keys() const;

 private:
  struct Window {
    uint64_t start = 0, count = 0;
  };
  const uint64_t max_, window_;
  mutable vesk_core::Mutex mu_;
  std::unordered_map<std::string, Window> map_ GUARDED_BY(mu_);
};

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
uint64_t unix_secs();

}  // namespace ormek_api::dezuro
