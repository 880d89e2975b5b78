// The main loop's turn logic, intervals and stop paths.
#include "ormek_node/runtime/main_loop.hpp"

#include <system_error>
#include <thread>

#include "fmt/format.h"
#include "ormek_node/runtime/replay_step.hpp"

namespace ormek_node::runtime {

namespace {
// Gives each turn to one ready source, whether a tick interval, a pending signal or a channel, and
// tells the caller when the next interval falls due so it can sleep. An interval is advanced
// before its handler runs. Both stop paths run the arms' stop hook and the finish hook, then meet
// in end(), after which turns do nothing. Snapshot writes share one gate: the periodic path gives
// up if it is taken, the shutdown path waits for it.
constexpr auto kMinProducePeriod = std::chrono::microseconds(50);
// While a producer settles, its settle step rides the produce tick at least this often,
// so a long produce period cannot hold the exit past the shutdown grace.
constexpr auto kSettleStepPeriod = std::chrono::milliseconds(100);

double secs(Instant a, Instant b) { return b < a ? 0.0 : std::chrono::duration<double>(b - a).count(); }
}  // namespace

Duration produce_period(uint64_t tick_us) {
  // Saturate rather than overflow the clock's representation for absurd settings.
  constexpr uint64_t kMaxUs = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(Duration::max()).count());
  // Half the maximum leaves room to add the period to a clock reading. The floor below turns a
  // tick of 0 into 50 µs, which also keeps the division in Interval::fire away from zero.
  const uint64_t us = std::min(tick_us, kMaxUs / 2);
  return std::max<Duration>(std::chrono::microseconds(us), kMinProducePeriod);
}

Interval Interval::immediate(Instant now, Duration period, bool burst) { return Interval{period, now, now, burst}; }

Interval Interval::delayed(Instant now, Duration period, bool burst) {
  return Interval{period, now, now + period, burst};
}

void Interval::fire(Instant now) {
  // Burst mode moves one period at a time, so missed ticks stay due and run back to back until
  // caught up.
  if (burst || now < start) {
    next_due += period;
    return;
  }
  // Skip mode drops missed ticks but stays on the grid laid from start: with a 100 ms period and
  // now 350 ms after start, k is 3 and the next tick is due at 400 ms.
  const auto k = (now - start) / period;
  next_due = start + period * (k + 1);
}

MainLoop::MainLoop(LoopState& state, LoopArms& arms, LoopTiming timing, Instant now, std::function<void()> finish,
                   std::function<void()> stop_swarm)
    : st_(state),
      arms_(arms),
      timing_(timing),
      produce_(Interval::immediate(now, timing.produce, timing.produce_burst)),
      dag_(Interval::immediate(now, timing.dag_summary, false)),
      close_(Interval::immediate(now, timing.console_close, false)),
      snap_(Interval::immediate(now, timing.snapshot, false)),
      heartbeat_(Interval::immediate(now, timing.heartbeat, true)),
      finish_(std::move(finish)),
      stop_swarm_(std::move(stop_swarm)) {}

// Called from the signal thread, so it only touches an atomic. It counts rather than flags: two
// quick signals stay two, and the second makes a settling producer exit at once.
void MainLoop::post_signal(Position p) {
  if (p == kSigInt || p == kSigTerm) pending_signals_[p - kSigInt].fetch_add(1);
}

bool MainLoop::ready(int position, Instant now) const {
  switch (position) {
    case kProduce: return st_.producer && produce_.due(now);
    case kDagSummary: return dag_.due(now);
    case kConsoleClose: return close_.due(now);
    case kSnapshotTick: return snap_.due(now);
    case kSigInt: return pending_signals_[0].load() > 0;
    case kSigTerm: return pending_signals_[1].load() > 0;
    case kHeartbeat: return heartbeat_.due(now);
    default: return false;  // channels: asked by trying them
  }
}

// Scans from start_position and wraps round, so a caller that varies the start keeps a busy source
// from starving the others. At most one source runs; -1 means nothing was ready and the caller may
// sleep.
int MainLoop::turn(Instant now, int start_position) {
  if (ended_) return -1;
  int ran = -1;
  for (int i = 0; i < kPositions && ran < 0; ++i) {
    const int p = (start_position + i) % kPositions;
    if (p >= kGrandpaFinalized) {
      if (arms_.try_source(p, *this)) ran = p;
      continue;
    }
    if (ready(p, now)) {
      run(p, now);
      ran = p;
    }
  }
  // ended_ is checked again because the source that just ran may have stopped the loop.
  if (ran >= 0 && !ended_ && !st_.producer && !st_.halted) arms_.top_up(*this);
  return ran;
}

// turn() tops up only after a source has run, so this gives the first top-up before anything is
// ready.
void MainLoop::first_turn() {
  if (!ended_ && !st_.producer && !st_.halted) arms_.top_up(*this);
}

Instant MainLoop::next_deadline() const {
  Instant t = std::min({dag_.next_due, close_.next_due, snap_.next_due, heartbeat_.next_due});
  // A non-producer never fires the produce tick, so its deadline would stay in the past and the
  // caller would spin instead of sleeping. Signals and channels have no deadline and need a
  // wake-up.
  if (st_.producer) t = std::min(t, produce_.next_due);
  return t;
}

void MainLoop::recreate_produce_interval(Instant now, Duration period) {
  produce_ = Interval::delayed(now, std::max<Duration>(period, kMinProducePeriod), timing_.produce_burst);
}

void MainLoop::run(int position, Instant now) {
  switch (position) {
    case kProduce:
      produce_.fire(now);
      arms_.on_produce_tick(*this);
      break;
    case kDagSummary:
      dag_.fire(now);
      arms_.on_dag_summary(*this);
      break;
    case kConsoleClose:
      close_.fire(now);
      on_console_close(now);
      break;
    case kSnapshotTick:
      snap_.fire(now);
      on_snapshot_tick(now);
      break;
    case kSigInt:
    case kSigTerm:
      // Takes one signal off the count, so a further one is handled in a later turn.
      pending_signals_[position - kSigInt].fetch_sub(1);
      on_signal(Position(position), now);
      break;
    case kHeartbeat:
      heartbeat_.fire(now);
      arms_.on_heartbeat(*this);
      break;
    default:
      break;
  }
}

void MainLoop::on_console_close(Instant now) {
  if (st_.producer || !st_.flags->stop.load()) return;
  fmt::print(st_.err, "\u23f9 ormek-node \u2014 the window is closing: writing a state snapshot and shutting down\n");
  snapshot_and_stop(now);
}

void MainLoop::on_snapshot_tick(Instant now) {
  if (st_.producer) return;
  const uint64_t h = st_.tip->next_height();
  // Without new blocks nothing is saved, however much time has passed.
  if (h <= st_.last_snapshot_height) return;
  const auto since = now < st_.last_snapshot_at ? Duration::zero() : now - st_.last_snapshot_at;
  // Settings are u64 seconds: a value past what the clock can count means never, not a
  // negative (always passed) interval.
  if (since < rebuild_interval_secs(st_.snapshot_min_gap_secs)) return;
  // Zero switches a trigger off. With snapshot_every at 1000 and the last snapshot at height 5000,
  // this one is met from height 6000.
  const bool by_blocks = st_.snapshot_every != 0 && h >= st_.last_snapshot_height + st_.snapshot_every;
  const bool by_time = st_.snapshot_every_secs != 0 && since >= rebuild_interval_secs(st_.snapshot_every_secs);
  if (!by_blocks && !by_time) return;
  // A save still in progress skips this tick; the last-snapshot marks are unchanged, so a later
  // tick tries again.
  if (!st_.gate->try_take()) return;
  auto snap = ormek_pipeline::snapshot::capture(*st_.tip);
  if (!snap) {
    st_.gate->release();
    return;
  }
  // Marked at capture, so spacing counts from here and not from the end of the background write.
  st_.last_snapshot_height = h;
  st_.last_snapshot_at = now;
  // The snapshot must never describe blocks the log could still lose.
  if (st_.log) (void)st_.log->sync();
  // The gate passes to the save job, which releases it.
  start_snapshot_save(std::move(*snap), st_.dir, st_.gate, st_.save, st_.err, true);
}

void MainLoop::on_signal(Position p, Instant now) {
  const char* name = p == kSigInt ? "SIGINT" : "SIGTERM";
  if (!st_.producer) {
    fmt::print(st_.err, "\u23f9 ormek-node \u2014 {} received, writing a state snapshot and shutting down\n", name);
    snapshot_and_stop(now);
    return;
  }
  if (!st_.settle_start) {
    fmt::print(st_.err, "\u23f9 ormek-node \u2014 {}: minting stopped, settling the frontier before exit (\u2264{} ms)\n",
               name, st_.shutdown_grace_ms);
    st_.settle_start = now;
    st_.minting_open = false;
    // Re-arms the tick to fire at once and then at least every 100 ms: a 2 s period drops to 100
    // ms, a 10 ms one stays.
    produce_ = Interval::immediate(now, std::min<Duration>(produce_.period, kSettleStepPeriod), timing_.produce_burst);
    return;
  }
  fmt::print(st_.err, "\u23f9 ormek-node \u2014 second signal, exiting now\n");
  stop_now();
}

void MainLoop::snapshot_and_stop(Instant) {
  if (ended_) return;
  arms_.on_stop(*this);
  // Runs before the snapshot because the node's finish hook syncs the log, which must hold the
  // blocks the snapshot describes.
  if (finish_) finish_();
  shutdown_snapshot(*st_.tip, st_.dir, *st_.gate, st_.save, st_.err, [] { return std::chrono::steady_clock::now(); });
  st_.flags->saved.store(true);
  end();
}

void MainLoop::stop_now() {
  if (ended_) return;
  arms_.on_stop(*this);
  if (finish_) finish_();
  end();
}

void MainLoop::end() {
  std::fflush(st_.err);
  if (stop_swarm_) stop_swarm_();
  ended_ = true;
}

void shutdown_snapshot(const ormek_pipeline::block::ChainTip& tip, const std::filesystem::path& dir, early_stop::SnapshotGate& gate,
                       const early_stop::SaveFn& save, std::FILE* err, const std::function<Instant()>& now) {
  // A background save may be writing the same file: wait for it, then write ours. The
  // gate stays taken so nothing overwrites the final snapshot.
  gate.take_waiting();
  const Instant t0 = now();
  auto snap = ormek_pipeline::snapshot::capture(tip);
  if (!snap) {
    fmt::print(err, "\u26a0 shutdown snapshot: nothing to capture (chain window empty)\n");
    return;
  }
  auto r = save(*snap, dir);
  if (!r.ok()) {
    fmt::print(err, "\u26a0 shutdown snapshot @ H={} failed: {} (boot will replay the log tail)\n", snap->snapshot_height,
               r.error());
    return;
  }
  fmt::print(err, "\U0001f4f8 shutdown snapshot @ H={} ({} B, {:.2f}s)\n", snap->snapshot_height, *r, secs(t0, now()));
}

// The detached job owns the snapshot, path and save function, but gate and err are plain pointers
// that must outlive it.
void start_snapshot_save(ormek_pipeline::snapshot::StateSnapshot snap, std::filesystem::path dir, early_stop::SnapshotGate* gate,
                         early_stop::SaveFn save, std::FILE* err, bool periodic) {
  auto job = [snap = std::move(snap), dir = std::move(dir), gate, save = std::move(save), err, periodic]() {
    const Instant t0 = std::chrono::steady_clock::now();
    auto r = save(snap, dir);
    if (r.ok()) {
      fmt::print(err, "\U0001f4f8 state snapshot @ H={} ({} B, {:.2f}s write, {})\n", snap.snapshot_height, *r,
                 secs(t0, std::chrono::steady_clock::now()), periodic ? "periodic" : "off hot path");
    } else if (periodic) {
      fmt::print(err, "\u26a0 periodic state snapshot @ H={} failed: {}\n", snap.snapshot_height, r.error());
    } else {
      fmt::print(err, "\u26a0 state snapshot @ H={} failed: {} (boot will full-replay)\n", snap.snapshot_height,
                 r.error());
    }
    gate->release();
  };
  try {
    std::thread(std::move(job)).detach();
  } catch (const std::system_error&) {
    // The job never ran, so the gate is released here; otherwise the shutdown snapshot would wait
    // for it forever.
    gate->release();
  }
}

}  // namespace ormek_node::runtime
