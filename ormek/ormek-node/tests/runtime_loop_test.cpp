// The main loop's turns, intervals, snapshots and stop paths over a fake clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "ormek_node/runtime/main_loop.hpp"
#include "test_support.hpp"

namespace ormek_node::runtime {
namespace {

using ormek_pipeline::block::ChainTip;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;

using testing::Capture;

struct RecordingArms : LoopArms {
  std::vector<int> calls;  // positions handled by the arms; -1 for a top-up
  std::vector<int> ready_channels;
  void on_produce_tick(MainLoop&) override { calls.push_back(kProduce); }
  void on_dag_summary(MainLoop&) override { calls.push_back(kDagSummary); }
  void on_heartbeat(MainLoop&) override { calls.push_back(kHeartbeat); }
  bool try_source(int p, MainLoop&) override {
    for (auto it = ready_channels.begin(); it != ready_channels.end(); ++it)
      if (*it == p) {
        ready_channels.erase(it);
        calls.push_back(p);
        return true;
      }
    return false;
  }
  void top_up(MainLoop&) override { calls.push_back(-1); }
};

void grow(ChainTip& tip, size_t n) {
  const auto start = tip.next_height();
  auto blocks = testing::seeded_chain(0, start + n);
  for (size_t i = start; i < blocks.size(); ++i) {
    auto h = blocks[i].hash();
    tip.push_applied(std::move(blocks[i]), h);
  }
}

struct LoopFixture {
  testing::TempDir d{"loop"};
  ChainTip tip;
  NodeServices services;
  early_stop::Flags flags;
  early_stop::SnapshotGate gate;
  Capture err;
  LoopState st;
  RecordingArms arms;
  int finishes = 0, swarm_stops = 0;
  std::vector<uint64_t> saved_heights;
  std::mutex mu;
  early_stop::Instant t0{seconds(1000)};
  std::unique_ptr<MainLoop> loop;

  explicit LoopFixture(bool producer = false, Duration produce = milliseconds(100)) {
    st.tip = &tip;
    st.dir = d.path;
    st.services = &services;
    st.flags = &flags;
    st.gate = &gate;
    st.err = err.f;
    st.producer = producer;
    st.save = [this](const ormek_pipeline::snapshot::StateSnapshot& s, const fs::path&) -> vesk_core::Result<uint64_t, std::string> {
      std::lock_guard lk(mu);
      saved_heights.push_back(s.snapshot_height);
      return 77;
    };
    st.snapshot_min_gap_secs = 60;
    st.snapshot_every = 100'000;
    st.snapshot_every_secs = 600;
    st.last_snapshot_height = 0;
    st.last_snapshot_at = t0 - seconds(600);
    LoopTiming timing;
    timing.produce = produce;
    loop = std::make_unique<MainLoop>(st, arms, timing, t0, [this] { ++finishes; }, [this] { ++swarm_stops; });
  }
  void idle() {  // waits for a background save to finish
    gate.take_waiting();
    gate.release();
  }
};

TEST(MainLoop, FirstReadyFromTheStartPositionWins) {
  struct Case {
    const char* name;
    bool producer;
    int start;
    std::vector<int> channels;
    int ran;
  };
  // At the first instant every interval is due at once.
  const std::vector<Case> cases = {
      {"start at the DAG summary", false, 1, {}, kDagSummary},
      {"position 0 is never polled on a non-producer", false, 0, {}, kDagSummary},
      {"a producer's produce tick", true, 0, {}, kProduce},
      {"channels are tried in turn", false, 9, {kRangeBackfill}, kRangeBackfill},
      {"an empty channel passes the turn on, wrapping around", false, 7, {}, kDagSummary},
      {"the heartbeat", false, 6, {}, kHeartbeat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f(c.producer);
    f.arms.ready_channels = c.channels;
    EXPECT_EQ(f.loop->turn(f.t0, c.start), c.ran);
  }
}

TEST(MainLoop, TopUpAfterEveryTurnOfAFollower) {
  for (bool producer : {false, true}) {
    for (bool halted : {false, true}) {
      SCOPED_TRACE(std::string(producer ? "producer" : "follower") + (halted ? ", halted" : ""));
      LoopFixture f(producer);
      f.st.halted = halted;
      f.loop->first_turn();
      f.loop->turn(f.t0, kHeartbeat);
      const bool tops = !producer && !halted;
      EXPECT_EQ(f.arms.calls, tops ? std::vector<int>({-1, kHeartbeat, -1}) : std::vector<int>({kHeartbeat}));
    }
  }
}

TEST(MainLoop, IntervalsSkipOrBurst) {
  const auto t = early_stop::Instant{seconds(10)};
  Interval skip = Interval::immediate(t, milliseconds(100), false);
  Interval burst = Interval::immediate(t, milliseconds(100), true);
  EXPECT_TRUE(skip.due(t));
  skip.fire(t + milliseconds(350));  // three missed ticks dropped
  EXPECT_EQ(skip.next_due, t + milliseconds(400));
  burst.fire(t + milliseconds(350));  // fires back to back until caught up
  EXPECT_EQ(burst.next_due, t + milliseconds(100));
  Interval later = Interval::delayed(t, milliseconds(100), true);
  EXPECT_FALSE(later.due(t));
  EXPECT_TRUE(later.due(t + milliseconds(100)));
  EXPECT_EQ(produce_period(10), std::chrono::microseconds(50));
  EXPECT_EQ(produce_period(200), std::chrono::microseconds(200));
  EXPECT_GT(produce_period(UINT64_MAX), Duration::zero());
}

TEST(MainLoop, PeriodicSnapshotRules) {
  LoopFixture f;
  grow(f.tip, 1);
  f.st.last_snapshot_height = f.tip.next_height();
  // The chain has not moved: no snapshot however long it runs.
  f.loop->turn(f.t0, kSnapshotTick);
  f.loop->turn(f.t0 + seconds(3600), kSnapshotTick);
  f.idle();
  EXPECT_TRUE(f.saved_heights.empty());
  // It moved: the next tick takes one (the time rule is met from the start).
  grow(f.tip, 4);
  f.loop->turn(f.t0 + seconds(3630), kSnapshotTick);
  f.idle();
  EXPECT_EQ(f.saved_heights, std::vector<uint64_t>({4}));
  EXPECT_EQ(f.st.last_snapshot_height, 5u);
  // Within the minimum gap: none, even though the chain moved again.
  grow(f.tip, 1);
  f.loop->turn(f.t0 + seconds(3660), kSnapshotTick);
  f.idle();
  EXPECT_EQ(f.saved_heights.size(), 1u);
  // A save still running: the tick does nothing and the height stays.
  ASSERT_TRUE(f.gate.try_take());
  f.loop->turn(f.t0 + seconds(5000), kSnapshotTick);
  EXPECT_EQ(f.st.last_snapshot_height, 5u);
  f.gate.release();
  // By block count alone.
  f.st.snapshot_every = 1;
  f.st.snapshot_every_secs = 0;
  f.loop->turn(f.t0 + seconds(5100), kSnapshotTick);
  f.idle();
  EXPECT_EQ(f.saved_heights, std::vector<uint64_t>({4, 5}));
  EXPECT_NE(f.err.text().find("\U0001f4f8 state snapshot @ H=4 (77 B, "), std::string::npos);
  EXPECT_NE(f.err.text().find("s write, periodic)\n"), std::string::npos);
}

// Settings beyond what the clock counts mean "never": neither a huge minimum gap nor a
// huge time period may turn into a negative interval that every tick passes.
TEST(MainLoop, HugeSnapshotIntervalsNeverFire) {
  struct Case {
    const char* name;
    uint64_t min_gap, every_secs;
  };
  const Case cases[] = {
      {"minimum gap at the u64 maximum", UINT64_MAX, 600},
      {"minimum gap past the nanosecond range", 10'000'000'000ull, 600},
      {"time period at the u64 maximum", 0, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    f.st.snapshot_min_gap_secs = c.min_gap;
    f.st.snapshot_every_secs = c.every_secs;
    f.st.snapshot_every = 0;
    grow(f.tip, 5);
    f.loop->turn(f.t0 + seconds(3600), kSnapshotTick);
    f.idle();
    EXPECT_TRUE(f.saved_heights.empty());
  }
}

TEST(MainLoop, StopPaths) {
  struct Case {
    const char* name;
    bool producer;
    std::vector<Position> signals;
    bool stop_flag;
    int start;
    bool ended;
    bool snapshot;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"SIGINT on a follower", false, {kSigInt}, false, kSigInt, true, true,
       "\u23f9 ormek-node \u2014 SIGINT received, writing a state snapshot and shutting down\n"},
      {"SIGTERM on a follower", false, {kSigTerm}, false, kSigTerm, true, true,
       "\u23f9 ormek-node \u2014 SIGTERM received, writing a state snapshot and shutting down\n"},
      {"first signal on a producer settles", true, {kSigInt}, false, kSigInt, false, false,
       "\u23f9 ormek-node \u2014 SIGINT: minting stopped, settling the frontier before exit (\u226415000 ms)\n"},
      {"window closing on a follower", false, {}, true, kConsoleClose, true, true,
       "\u23f9 ormek-node \u2014 the window is closing: writing a state snapshot and shutting down\n"},
      {"a producer ignores the close flag", true, {}, true, kConsoleClose, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f(c.producer);
    grow(f.tip, 3);
    f.flags.stop = c.stop_flag;
    for (auto s : c.signals) f.loop->post_signal(s);
    EXPECT_EQ(f.loop->turn(f.t0, c.start), c.start);
    EXPECT_EQ(f.loop->ended(), c.ended);
    EXPECT_EQ(f.finishes, c.ended ? 1 : 0);
    EXPECT_EQ(f.swarm_stops, c.ended ? 1 : 0);
    EXPECT_EQ(f.saved_heights, c.snapshot ? std::vector<uint64_t>({2}) : std::vector<uint64_t>());
    EXPECT_EQ(f.flags.saved.load(), c.snapshot);
    const std::string out = f.err.text();
    EXPECT_EQ(out.rfind(c.line, 0), 0u) << out;
    if (c.snapshot) {
      EXPECT_NE(out.find("\U0001f4f8 shutdown snapshot @ H=2 (77 B, "), std::string::npos) << out;
    }
    if (c.producer && !c.signals.empty()) {
      EXPECT_TRUE(f.st.settle_start);
      EXPECT_FALSE(f.st.minting_open);
    }
    EXPECT_EQ(f.loop->turn(f.t0, 0) == -1, c.ended);  // an ended loop turns no more
  }
}

TEST(MainLoop, SecondSignalWhileSettlingExitsWithoutSnapshot) {
  LoopFixture f(true);
  grow(f.tip, 3);
  f.loop->post_signal(kSigInt);
  f.loop->turn(f.t0, kSigInt);
  f.loop->post_signal(kSigTerm);
  f.loop->turn(f.t0, kSigTerm);
  EXPECT_TRUE(f.loop->ended());
  EXPECT_TRUE(f.saved_heights.empty());
  EXPECT_EQ(f.finishes, 1);  // the log is still synced and the controller saved
  EXPECT_NE(f.err.text().find("\u23f9 ormek-node \u2014 second signal, exiting now\n"), std::string::npos);
}

// The settle step rides the produce tick: however long the produce period, a signalled
// producer takes the step within its shutdown grace instead of at the next block's time.
TEST(MainLoop, SettleStepComesWithinTheGraceWhateverTheProducePeriod) {
  for (Duration period : {Duration(milliseconds(100)), Duration(std::chrono::hours(1)), produce_period(UINT64_MAX)}) {
    SCOPED_TRACE(std::chrono::duration_cast<milliseconds>(period).count());
    LoopFixture f(true, period);
    EXPECT_EQ(f.loop->turn(f.t0, kProduce), kProduce);
    const auto signalled = f.t0 + seconds(1);
    f.loop->post_signal(kSigTerm);
    EXPECT_EQ(f.loop->turn(signalled, kSigTerm), kSigTerm);
    EXPECT_TRUE(f.loop->ready(kProduce, signalled + milliseconds(f.st.shutdown_grace_ms)));
    EXPECT_EQ(f.loop->turn(signalled + milliseconds(f.st.shutdown_grace_ms), kProduce), kProduce);
    EXPECT_EQ(f.arms.calls, std::vector<int>({kProduce, kProduce}));
  }
}

TEST(ShutdownSnapshot, EmptyWindowAndWaitingForARunningSave) {
  LoopFixture f;
  shutdown_snapshot(f.tip, f.d.path, f.gate, f.st.save, f.err.f, [] { return std::chrono::steady_clock::now(); });
  EXPECT_EQ(f.err.text(), "\u26a0 shutdown snapshot: nothing to capture (chain window empty)\n");
  EXPECT_TRUE(f.gate.busy());  // kept: nothing may overwrite the final snapshot
  f.gate.release();

  grow(f.tip, 2);
  ASSERT_TRUE(f.gate.try_take());  // a background save holds the gate
  std::atomic<bool> done{false};
  std::thread t([&] {
    shutdown_snapshot(f.tip, f.d.path, f.gate, f.st.save, f.err.f, [] { return std::chrono::steady_clock::now(); });
    done = true;
  });
  // The shutdown snapshot cannot write while the other save holds the gate.
  for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(f.saved_heights.empty());
  f.gate.release();
  t.join();
  EXPECT_EQ(f.saved_heights, std::vector<uint64_t>({1}));
}

TEST(ShutdownSnapshot, FailureIsReported) {
  LoopFixture f;
  grow(f.tip, 2);
  early_stop::SaveFn failing = [](const ormek_pipeline::snapshot::StateSnapshot&, const fs::path&)
      -> vesk_core::Result<uint64_t, std::string> { return vesk_core::Err(std::string("no space")); };
  shutdown_snapshot(f.tip, f.d.path, f.gate, failing, f.err.f, [] { return std::chrono::steady_clock::now(); });
  EXPECT_EQ(f.err.text(), "\u26a0 shutdown snapshot @ H=1 failed: no space (boot will replay the log tail)\n");
}

}  // namespace
}  // namespace ormek_node::runtime
