// Runner: drives the GRANDPA voter on one executor. It chooses where the voter resumes (the
// transport's completed round when its base is in the spine tree, else the guard's newest
// round above the last finalised block), re-announces the guard's newest votes, then feeds
// the voter from the held streams and timers and carries out its actions through the
// environment. Everything runs on the scheduler's thread; streams and timers wake it by
// posting. The scheduler (and so the clock) is injectable: AsioScheduler runs on a
// Boost.Asio io_context, tests use virtual time.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ormek_grandpa/env.hpp"
#include "vesk_grandpa/voter.hpp"

namespace ormek_grandpa {

class Scheduler : public TimeSource {
 public:
  // Thread-safe: runs `fn` on the scheduler's thread soon.
  virtual void post(std::function<void()> fn) = 0;
  // Runs `fn` on the scheduler's thread at `when` (or soon after).
  virtual void at(Clock::time_point when, std::function<void()> fn) = 0;
};

// A Scheduler over a Boost.Asio io_context (the caller runs the context on the voter thread).
std::unique_ptr<Scheduler> make_asio_scheduler(void* io_context /* boost::asio::io_context* */);

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  // `log` receives the start-up lines ("🏁 grandpa: voter starting above round ...").
  static std::shared_ptr<Runner> create(std::shared_ptr<OrmekEnv> env, vesk_grandpa::VoterSet voters, Scheduler& sched,
                                        std::function<void(const std::string&)> log = nullptr);
  // Resumes and starts the voter; call on the scheduler's thread.
  void start();
  // Stops feeding the voter; pending wake-ups become no-ops.
  void stop();
  const vesk_grandpa::Voter* voter() const { return voter_.get(); }

 private:
  Runner(std::shared_ptr<OrmekEnv> env, vesk_grandpa::VoterSet voters, Scheduler& sched,
         std::function<void(const std::string&)> log)
      : env_(std::move(env)), voters_(std::move(voters)), sched_(sched), log_(std::move(log)) {}
  void wake();
  void poll_all();
  void drain();
  void arm(Clock::time_point when);

  std::shared_ptr<OrmekEnv> env_;
  vesk_grandpa::VoterSet voters_;
  Scheduler& sched_;
  std::function<void(const std::string&)> log_;
  std::unique_ptr<vesk_grandpa::Voter> voter_;
  std::map<uint64_t, std::unique_ptr<HeldStream<SignedMessage>>> rounds_;
  std::unique_ptr<HeldStream<GlobalMsg>> global_;
  std::atomic<bool> poll_pending_{false};
  std::optional<Clock::time_point> timer_at_;
  bool stopped_ = false;
};

}  // namespace ormek_grandpa
