// Early stop during the boot replay, and the process's one snapshot writer.
#include "ormek_node/runtime/early_stop.hpp"

#include <unistd.h>

#include <system_error>
#include <thread>

#include "fmt/format.h"

namespace ormek_node::early_stop {

namespace {
constexpr uint64_t kRepeatWindowMs = 3000;
constexpr auto kCloseWait = std::chrono::milliseconds(4500);
constexpr auto kCloseStep = std::chrono::milliseconds(50);

double seconds_between(Instant a, Instant b) {
  return b < a ? 0.0 : std::chrono::duration<double>(b - a).count();
}
}  // namespace

Flags& flags() {
  static Flags f;
  return f;
}

ConsoleEnv real_console_env() {
  ConsoleEnv e;
  e.wall_ms = [] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? uint64_t{0} : uint64_t(ms);
  };
  e.now = [] { return SteadyClock::now(); };
  e.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return e;
}

bool on_console(int code, Flags& f, const ConsoleEnv& env) {
  switch (code) {
    case kCtrlC:
    case kCtrlBreak: {
      const uint64_t now = env.wall_ms();
      if (!f.stop.exchange(true)) {
        f.first_ms.store(now);
        f.signal.store(code);
        return true;
      }
      if (f.booted.load()) return true;
      const uint64_t first = f.first_ms.load();
      const uint64_t since = now >= first ? now - first : 0;
      return since < kRepeatWindowMs;
    }
    case kClose:
    case kLogoff:
    case kShutdown: {
      f.stop.store(true);
      const Instant start = env.now();
      while (!f.saved.load()) {
        const Instant t = env.now();
        if (t >= start && t - start >= kCloseWait) break;
        env.sleep(kCloseStep);
      }
      return true;
    }
    default:
      return false;
  }
}

bool on_console(int code) {
  // Never destroyed: the signal thread keeps calling the handler while the process exits.
  static const ConsoleEnv& env = *new ConsoleEnv(real_console_env());
  return on_console(code, flags(), env);
}

void SnapshotGate::take_waiting() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return try_take(); });
}

void SnapshotGate::release() {
  // Notified under the lock: the waiter that takes the gate may destroy it as soon as it
  // returns (a test's own gate), so nothing here may touch the gate after the unlock.
  std::lock_guard lk(mu_);
  busy_.store(false);
  cv_.notify_all();
}

// Never destroyed: a rebuild's detached thread releases it, and a start that fails after
// the boot replay returns from main while a rebuild may still be writing.
SnapshotGate& snapshot_gate() {
  static SnapshotGate& g = *new SnapshotGate;
  return g;
}

SaveFn default_save() {
  return [](const ormek_pipeline::snapshot::StateSnapshot& s, const std::filesystem::path& dir)
             -> vesk_core::Result<uint64_t, std::string> {
    auto r = ormek_pipeline::snapshot::save_state(s, dir);
    if (!r.ok()) return vesk_core::Err(r.error().message);
    return *r;
  };
}

StopEnv real_stop_env(std::function<void()> sync_log, std::function<void()> before_exit) {
  StopEnv e;
  e.flags = &flags();
  e.gate = &snapshot_gate();
  e.save = default_save();
  e.err = stderr;
  e.now = [] { return SteadyClock::now(); };
  e.sync_log = std::move(sync_log);
  e.before_exit = std::move(before_exit);
  e.exit = [](int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Other threads (the runtime's workers) are still running: skip static destructors.
    ::_exit(status);
  };
  return e;
}

void save_and_exit(const ormek_pipeline::block::ChainTip& tip, const std::filesystem::path& dir, std::string_view label,
                   const StopEnv& env) {
  const Instant start = env.now();
  if (env.before_exit) env.before_exit();
  // A background rebuild may be writing the same file: let it finish, then write ours.
  env.gate->take_waiting();
  auto snap = ormek_pipeline::snapshot::capture(tip);
  if (!snap) {
    fmt::print(env.err, "\u23f9 ormek-node \u2014 stopped during {} (nothing to capture yet)\n", label);
  } else {
    auto r = env.save(*snap, dir);
    if (!r.ok()) {
      fmt::print(env.err, "\u23f9 ormek-node \u2014 stopped during {}; snapshot failed: {}\n", label, r.error());
    } else {
      fmt::print(env.err,
                 "\u23f9 ormek-node \u2014 stopped during {}: snapshot @ H={} ({} B, {:.2f}s) \u2014 the next start "
                 "resumes there\n",
                 label, snap->snapshot_height, *r, seconds_between(start, env.now()));
    }
  }
  std::fflush(env.err);
  env.flags->saved.store(true);
  env.exit(0);
  std::abort();  // exit must not return
}

void maybe_rebuild_snapshot(const ormek_pipeline::block::ChainTip& tip, const std::filesystem::path& dir, Instant now,
                            Instant& last_rebuild, std::chrono::seconds interval, std::string_view label,
                            const StopEnv& env) {
  if (now < last_rebuild || now - last_rebuild < interval) return;
  if (!env.gate->try_take()) return;
  last_rebuild = now;
  auto snap = ormek_pipeline::snapshot::capture(tip);
  if (!snap) {
    env.gate->release();
    return;
  }
  if (env.sync_log) env.sync_log();
  // The job owns copies of everything it touches; the gate and the save function outlive
  // it (process-wide, or the test's own that joins by waiting on the gate).
  auto job = [snap = std::move(*snap), dir, label = std::string(label), gate = env.gate, save = env.save,
              err = env.err, clock = env.now]() mutable {
    const Instant t0 = clock();
    auto r = save(snap, dir);
    if (!r.ok()) {
      fmt::print(err, "\u26a0 snapshot during {} @ H={} failed: {}\n", label, snap.snapshot_height, r.error());
    } else {
      fmt::print(err, "\U0001f4f8 state snapshot @ H={} ({} B, {:.2f}s write, during {})\n", snap.snapshot_height, *r,
                 seconds_between(t0, clock()), label);
    }
    gate->release();
  };
  try {
    std::thread(std::move(job)).detach();
  } catch (const std::system_error&) {
    // No thread could be made: drop this rebuild; a later block tries again.
    env.gate->release();
  }
}

}  // namespace ormek_node::early_stop
