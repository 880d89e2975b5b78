// A fixed-window write limiter keyed by text: at most `max_per_window` accepted attempts
// per key in a window that begins with the first attempt after the previous one ended.
// At most `max_keys` keys are held: keys may be a client's address, and a client with
// many addresses must not grow the table (or the sweep over it) without bound; a new key
// finding the table full of windows still running is refused until they end.
// Memory only; one mutex, held only inside check(). Thread-safe.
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
  // Above this many keys, a call first forgets every key whose window is over (at most
  // once a second, or when a new key finds the table full).
  static constexpr size_t kSweepAbove = 8192;
  // Keys held at most.
  static constexpr size_t kMaxKeys = 65536;

  explicit RateLimiter(uint64_t max_per_window = kMaxPerWindow, uint64_t window_secs = kWindowSecs,
                       size_t max_keys = kMaxKeys)
      : max_(max_per_window), window_(window_secs), max_keys_(max_keys ? max_keys : 1) {}

  enum class Verdict : uint8_t {
    allowed,     // accepted and counted
    over_limit,  // the key's window is full
    table_full,  // a new key, and max_keys keys have windows still running
  };
  // Accepts (and counts) or refuses one attempt of `key` at `now_secs` (Unix seconds). A
  // clock that went back counts as no time passed; a refused attempt does not move the window.
  Verdict check(std::string_view key, uint64_t now_secs);
  // check() == allowed.
  bool allow(std::string_view key, uint64_t now_secs);
  // allow() at the wall clock (0 before 1970).
  bool allow(std::string_view key);

  size_t keys() const;

 private:
  struct Window {
    uint64_t start = 0, count = 0;
  };
  void sweep(uint64_t now) REQUIRES(mu_);
  const uint64_t max_, window_;
  const size_t max_keys_;
  mutable vesk_core::Mutex mu_;
  std::unordered_map<std::string, Window> map_ GUARDED_BY(mu_);
  uint64_t swept_at_ GUARDED_BY(mu_) = UINT64_MAX;  // the second of the last sweep
};

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
uint64_t unix_secs();

}  // namespace ormek_api::dezuro
