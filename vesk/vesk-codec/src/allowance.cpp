// The decode allowance (see allowance.hpp).
#include "vesk_codec/allowance.hpp"

namespace vesk_codec {

bool Allowance::take(size_t bytes) {
  Hold hold(busy_);
  if (passed_) return false;
  if (bytes > cap_ - taken_) {
    passed_ = true;
    return false;
  }
  const size_t want = taken_ + bytes;
  if (source_ && want > drawn_) {
    // Whole chunks, never past the cap.
    size_t more = want - drawn_;
    if (more < chunk_) more = chunk_;
    if (more > cap_ - drawn_) more = cap_ - drawn_;
    if (!source_(more)) {
      passed_ = true;
      return false;
    }
    drawn_ += more;
  }
  taken_ = want;
  return true;
}

void Allowance::give(size_t bytes) {
  Hold hold(busy_);
  taken_ -= bytes < taken_ ? bytes : taken_;
}

size_t Allowance::taken() const {
  Hold hold(busy_);
  return taken_;
}

size_t Allowance::drawn() const {
  Hold hold(busy_);
  return drawn_;
}

bool Allowance::passed() const {
  Hold hold(busy_);
  return passed_;
}

AllowanceScope::AllowanceScope(Allowance* a) noexcept : prev_(detail::t_allowance) { detail::t_allowance = a; }

AllowanceScope::~AllowanceScope() { detail::t_allowance = prev_; }

Allowance* current_allowance() noexcept { return detail::t_allowance; }

}  // namespace vesk_codec
