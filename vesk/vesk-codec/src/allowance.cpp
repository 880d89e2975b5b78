// The decode allowance (see allowance.hpp).
#include "vesk_codec/allowance.hpp"

namespace vesk_codec {

bool Allowance::mark_passed(uint64_t& seen) {
  return taken_.compare_exchange_strong(seen, seen | kPassed, std::memory_order_acq_rel, std::memory_order_acquire);
}

bool Allowance::take(size_t bytes) {
  const uint64_t b = bytes;
  uint64_t seen = taken_.load(std::memory_order_acquire);
  for (;;) {
    if (seen & kPassed) return false;
    if (b > cap_ - seen) {
      if (mark_passed(seen)) return false;
      continue;
    }
    if (b == 0) return true;
    const uint64_t want = seen + b;
    if (source_ && want > drawn_.load(std::memory_order_acquire)) return draw_and_take(bytes);
    if (taken_.compare_exchange_weak(seen, want, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
  }
}

bool Allowance::draw_and_take(size_t bytes) {
  // One drawer at a time, for a moment (a source's call): the others' takes within what
  // is drawn go on meanwhile.
  while (drawing_.exchange(true, std::memory_order_acquire)) {
    while (drawing_.load(std::memory_order_relaxed)) {
    }
  }
  struct Release {
    std::atomic<bool>& f;
    ~Release() { f.store(false, std::memory_order_release); }
  } release{drawing_};
  const uint64_t b = bytes;
  uint64_t seen = taken_.load(std::memory_order_acquire);
  for (;;) {
    if (seen & kPassed) return false;
    if (b > cap_ - seen) {
      if (mark_passed(seen)) return false;
      continue;
    }
    const uint64_t want = seen + b;
    const uint64_t drawn = drawn_.load(std::memory_order_acquire);
    if (want > drawn) {
      // Whole chunks, never past the cap.
      uint64_t more = want - drawn;
      if (more < chunk_) more = chunk_;
      if (more > cap_ - drawn) more = cap_ - drawn;
      if (!source_(static_cast<size_t>(more))) {
        taken_.fetch_or(kPassed, std::memory_order_acq_rel);
        return false;
      }
      drawn_.store(drawn + more, std::memory_order_release);
    }
    if (taken_.compare_exchange_weak(seen, want, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
  }
}

void Allowance::give(size_t bytes) {
  uint64_t seen = taken_.load(std::memory_order_acquire);
  for (;;) {
    const uint64_t count = seen & ~kPassed;
    const uint64_t left = count - (bytes < count ? bytes : count);
    if (taken_.compare_exchange_weak(seen, (seen & kPassed) | left, std::memory_order_acq_rel,
                                     std::memory_order_acquire))
      return;
  }
}

size_t Allowance::taken() const { return static_cast<size_t>(taken_.load(std::memory_order_acquire) & ~kPassed); }

size_t Allowance::drawn() const { return static_cast<size_t>(drawn_.load(std::memory_order_acquire)); }

bool Allowance::passed() const { return (taken_.load(std::memory_order_acquire) & kPassed) != 0; }

AllowanceScope::AllowanceScope(Allowance* a) noexcept : prev_(detail::t_allowance) { detail::t_allowance = a; }

AllowanceScope::~AllowanceScope() { detail::t_allowance = prev_; }

Allowance* current_allowance() noexcept { return detail::t_allowance; }

}  // namespace vesk_codec
