// The node's main loop, as a state machine the asynchronous driver turns: eleven sources
// in fixed positions, polled from a random start; the first one ready wins the turn and
// its handler runs; then a node that does not produce tops up its range requests.
//
// This file holds the turn logic, the intervals and the stop paths, free of the runtime
// (the driver in main_loop_driver.cpp waits for the next deadline or wake-up). Positions
// 0 and 6-10 and the top-up call LoopArms, which the block pipeline fills; the default
// arms do nothing.
//
// Threads: MainLoop and LoopState belong to the loop task; only `post_signal` may be
// called from other threads (the signal thread).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "ormek_chain_log/chain_log.hpp"
#include "ormek_pipeline/chain_tip.hpp"
#include "ormek_node/runtime/early_stop.hpp"
#include "ormek_node/runtime/services.hpp"

namespace ormek_node::runtime {

using early_stop::Instant;
using Duration = std::chrono::steady_clock::duration;

enum Position : int {
  kProduce = 0,
  kDagSummary = 1,
  kConsoleClose = 2,
  kSnapshotTick = 3,
  kSigInt = 4,
  kSigTerm = 5,
  kHeartbeat = 6,
  kGrandpaFinalized = 7,
  kGrandpaNeeded = 8,
  kParentFetch = 9,
  kRangeBackfill = 10,
};
inline constexpr int kPositions = 11;

// A periodic interval. Created "now" its first tick is due at once; re-created later it
// is due one period after. Skip drops missed ticks (next tick on the next multiple of the
// period from the start); burst fires them back to back.
struct Interval {
  Duration period{};
  Instant start{};
  Instant next_due{};
  bool burst = false;

  static Interval immediate(Instant now, Duration period, bool burst);
  static Interval delayed(Instant now, Duration period, bool burst);
  bool due(Instant now) const noexcept { return now >= next_due; }
  void fire(Instant now);
};

// The longest turn of the loop (its look at the pending events and the position that
// ran, up to its next look) since the heartbeat line last took it: at most this long did
// a message that arrived meanwhile wait for the loop. Time the loop sleeps, waiting for
// work, is no turn. Beside it the most CPU time one turn took on the loop's thread: on a
// machine short of cores a turn's length also holds the time the thread waited for one,
// while its CPU time is the loop's own work alone.
struct TurnGap {
  Duration longest{};
  Duration longest_cpu{};
  void note(Duration turn, Duration cpu = Duration{}) noexcept {
    longest = std::max(longest, turn);
    longest_cpu = std::max(longest_cpu, cpu);
  }
  // Both longest figures, reset.
  std::pair<Duration, Duration> take() noexcept {
    return {std::exchange(longest, Duration{}), std::exchange(longest_cpu, Duration{})};
  }
};

// The loop's state: what the boot built and the loop's own bookkeeping.
struct LoopState {
  ormek_pipeline::block::ChainTip* tip = nullptr;
  ormek_chain_log::chain_log::ChainLog* log = nullptr;
  std::filesystem::path dir;
  NodeServices* services = nullptr;
  early_stop::Flags* flags = nullptr;
  early_stop::SnapshotGate* gate = nullptr;
  early_stop::SaveFn save;
  std::FILE* err = stderr;

  bool producer = false;
  bool halted = false;
  bool minting_open = true;
  std::optional<Instant> settle_start;
  uint64_t shutdown_grace_ms = 15'000;

  uint64_t snapshot_every = 100'000;
  uint64_t snapshot_every_secs = 600;
  uint64_t snapshot_min_gap_secs = 60;
  uint64_t last_snapshot_height = 0;
  Instant last_snapshot_at{};
  TurnGap turn_gap;  // the driver notes each turn; the heartbeat line takes it
};

class MainLoop;

// The positions the block pipeline fills. Every method runs on the loop task.
class LoopArms {
 public:
  virtual ~LoopArms() = default;
  // Position 0, producer only (while settling, the settle step).
  virtual void on_produce_tick(MainLoop&) {}
  // Position 1, every 5 s.
  virtual void on_dag_summary(MainLoop&) {}
  // Position 6, every 250 ms.
  virtual void on_heartbeat(MainLoop&) {}
  // Positions 7-10: when the source holds an item, take it, handle it and return true.
  virtual bool try_source(int /*position*/, MainLoop&) { return false; }
  // After every turn of a node that does not produce and is not halted.
  virtual void top_up(MainLoop&) {}
  // Once, on every stop path, before the loop's finish step.
  virtual void on_stop(MainLoop&) {}
};

// Timing of the loop's intervals (defaults: the node's).
struct LoopTiming {
  Duration produce = std::chrono::microseconds(100'000);
  bool produce_burst = true;
  Duration dag_summary = std::chrono::seconds(5);
  Duration console_close = std::chrono::milliseconds(500);
  Duration snapshot = std::chrono::seconds(30);
  Duration heartbeat = std::chrono::milliseconds(250);
};

// The produce period from the tick in microseconds: never below 50 µs.
Duration produce_period(uint64_t tick_us);

class MainLoop {
 public:
  // `finish` runs on every stop path before the swarm stops (chain-log sync, emission
  // controller, stores); `stop_swarm` then stops the swarm.
  MainLoop(LoopState& state, LoopArms& arms, LoopTiming timing, Instant now, std::function<void()> finish,
           std::function<void()> stop_swarm);

  // Any thread: a console signal (SIGINT -> kSigInt, SIGTERM -> kSigTerm) for the loop.
  void post_signal(Position p);

  // Runs the first ready position from `start_position` (0..10), then the top-up.
  // Returns the position that ran, or -1 when none was ready.
  int turn(Instant now, int start_position);
  // The first turn after the boot: the top-up only.
  void first_turn();
  // When the next interval falls due (the driver sleeps until then or a wake-up).
  Instant next_deadline() const;
  bool ended() const noexcept { return ended_; }

  // Stop paths, also for the arms (the settle step ends with snapshot_and_stop).
  void snapshot_and_stop(Instant now);
  void stop_now();

  // The produce interval re-created with a new period (the rate governor).
  void recreate_produce_interval(Instant now, Duration period);

  LoopState& state() noexcept { return st_; }
  bool ready(int position, Instant now) const;

 private:
  void run(int position, Instant now);
  void on_console_close(Instant now);
  void on_snapshot_tick(Instant now);
  void on_signal(Position p, Instant now);
  void end();

  LoopState& st_;
  LoopArms& arms_;
  LoopTiming timing_;
  Interval produce_, dag_, close_, snap_, heartbeat_;
  std::array<std::atomic<uint32_t>, 2> pending_signals_{};
  std::function<void()> finish_;
  std::function<void()> stop_swarm_;
  bool ended_ = false;
};

// Writes the shutdown snapshot on the calling thread: waits for a running save, captures
// and writes. Keeps the gate taken (no later save may overwrite it). Reports on `err`.
void shutdown_snapshot(const ormek_pipeline::block::ChainTip& tip, const std::filesystem::path& dir, early_stop::SnapshotGate& gate,
                       const early_stop::SaveFn& save, std::FILE* err, const std::function<Instant()>& now);

// Starts a detached thread that writes `snap` and releases `gate`; `periodic` chooses the
// lines ("periodic" or "off hot path"). The caller has taken the gate.
void start_snapshot_save(ormek_pipeline::snapshot::StateSnapshot snap, std::filesystem::path dir, early_stop::SnapshotGate* gate,
                         early_stop::SaveFn save, std::FILE* err, bool periodic);

}  // namespace ormek_node::runtime
