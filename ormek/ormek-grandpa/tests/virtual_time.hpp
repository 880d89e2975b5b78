// Virtual time for tests: a Scheduler whose clock moves only when run_until() takes the
// next event. Single-threaded.
#pragma once

#include <functional>
#include <queue>

#include "ormek_grandpa/runner.hpp"

namespace ormek_grandpa::test {

class VirtualScheduler : public Scheduler {
 public:
  Clock::time_point now() const override { return now_; }
  uint64_t wall_ms() const override {
    return 1'700'000'000'000ull + uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count());
  }
  void post(std::function<void()> fn) override { at(now_, std::move(fn)); }
  void at(Clock::time_point when, std::function<void()> fn) override {
    // A time in the past is raised to now_, so the clock never runs backwards.
    q_.push({std::max(when, now_), seq_++, std::move(fn)});
  }
  void run_until(Clock::time_point end) {
    while (!q_.empty() && q_.top().when <= end) {
      // Copied and popped before it runs, because fn may push to q_ and a reference from top()
      // would not survive that. What fn adds at or before end still runs in this call.
      auto ev = q_.top();
      q_.pop();
      now_ = ev.when;
      ev.fn();
    }
    now_ = std::max(now_, end);
  }
  void run_for(Duration d) { run_until(now_ + d); }

 private:
  struct Ev {
    Clock::time_point when;
    uint64_t seq;
    std::function<void()> fn;
    // Reversed, since priority_queue puts the largest on top: the earliest time wins, then the
    // lowest seq, so equal times run in posting order.
    bool operator<(const Ev& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };
  std::priority_queue<Ev> q_;
  uint64_t seq_ = 0;
  Clock::time_point now_{std::chrono::hours(1)};
};

}  // namespace ormek_grandpa::test
