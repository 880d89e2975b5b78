// Boot: progress file, replay step, early stop, and the chain boot over fake sources.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "ormek_node/runtime/boot_chain.hpp"
#include "ormek_node/runtime/boot_progress.hpp"
#include "ormek_node/runtime/early_stop.hpp"
#include "ormek_node/runtime/replay_step.hpp"
#include "ormek_pipeline/snapshot.hpp"
#include "ormek_pipeline/snapshot_cli.hpp"
#include "pipeline_support.hpp"
#include "test_support.hpp"

namespace ormek_node::runtime {
namespace {

using testing::TempDir;
using testing::seeded_chain;
using ormek_chain_log::block::Block;
using ormek_pipeline::block::ChainTip;
using std::chrono::seconds;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

using testing::Capture;

// Applies a block when it continues the tip; heights in `reject` always fail.
struct FakeApply {
  std::set<uint64_t> reject;
  std::optional<std::string> operator()(ChainTip& tip, Block&& b) const {
    if (reject.count(b.height())) return "rejected";
    if (b.height() != tip.next_height() || b.header.parent_hash != tip.expected_parent()) return "does not continue";
    const auto h = b.hash();
    tip.push_applied(std::move(b), h);
    return std::nullopt;
  }
};

struct ExitCalled {
  int status;
};

// A stop environment over a fake clock; exit throws so the test regains control.
struct FakeStop {
  early_stop::Flags flags;
  early_stop::SnapshotGate gate;
  early_stop::Instant t{};
  int syncs = 0, before_exits = 0, saves = 0;
  bool fail_save = false;
  Capture err;
  early_stop::StopEnv env;
  FakeStop() {
    env.flags = &flags;
    env.gate = &gate;
    env.save = [this](const ormek_pipeline::snapshot::StateSnapshot& s, const fs::path&) -> vesk_core::Result<uint64_t, std::string> {
      ++saves;
      if (fail_save) return vesk_core::Err(std::string("disk full"));
      return 1000 + s.snapshot_height;
    };
    env.err = err.f;
    env.now = [this] { return t; };
    env.sync_log = [this] { ++syncs; };
    env.before_exit = [this] { ++before_exits; };
    env.exit = [](int status) { throw ExitCalled{status}; };
  }
  void wait_idle() {
    gate.take_waiting();
    gate.release();
  }
};

TEST(BootProgress, FileIsByteExactAndAtomic) {
  EXPECT_EQ(format_boot_progress("tail", 150, 180, 1787777640),
            slurp(fs::path(ORMEK_TEST_DIR) / "data/runtime/boot-progress-tail.json"));
  TempDir d("bp");
  write_boot_progress(d.path, "replay", 3, 99);
  const std::string got = slurp(d / kBootProgressName);
  EXPECT_EQ(got.rfind("{\"phase\":\"replay\",\"done\":3,\"total\":99,\"ts\":", 0), 0u) << got;
  EXPECT_EQ(got.back(), '}');
  EXPECT_FALSE(fs::exists(d / kBootProgressTmpName));
  clear_boot_progress(d.path);
  EXPECT_FALSE(fs::exists(d / kBootProgressName));
  clear_boot_progress(d.path);                         // missing: ignored
  write_boot_progress(d / "missing-dir", "tail", 1, 1);  // unwritable: silent, nothing created
  EXPECT_FALSE(fs::exists(d / "missing-dir"));
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(boot_progress_long_ago(now), now - seconds(5));
}

TEST(ReplayStep, ProgressWritesAndCounts) {
  struct Case {
    const char* name;
    size_t blocks;
    std::set<uint64_t> reject;
    std::chrono::milliseconds per_block;
    std::optional<std::string> last_file;  // none: no file
    uint64_t applied;
  };
  const std::vector<Case> cases = {
      {"under a second writes only the first block", 100, {}, std::chrono::milliseconds(0),
       "\"done\":1,\"total\":99", 100},
      {"a second per block ends at done 100", 100, {}, std::chrono::milliseconds(1000), "\"done\":100,\"total\":99", 100},
      {"every block rejected still reports progress", 5, {0, 1, 2, 3, 4}, std::chrono::milliseconds(0),
       "\"done\":1,\"total\":99", 0},
      {"zero blocks write nothing", 0, {}, std::chrono::milliseconds(0), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d("rs");
    FakeStop fs_;
    ChainTip tip;
    FakeApply apply{c.reject};
    ReplayStep step{tip, d.path, apply, full_replay_phase(99), seconds(1'000'000), fs_.env};
    step.begin(fs_.t);
    for (auto& b : seeded_chain(0, c.blocks)) {
      fs_.t += c.per_block;
      step(std::move(b));
    }
    EXPECT_EQ(step.read, c.blocks);
    EXPECT_EQ(step.applied, c.applied);
    if (!c.last_file) {
      EXPECT_FALSE(fs::exists(d / kBootProgressName));
    } else {
      EXPECT_NE(slurp(d / kBootProgressName).find(*c.last_file), std::string::npos) << slurp(d / kBootProgressName);
    }
  }
}

TEST(ReplayStep, OperatorLineAtMostEveryFiveSeconds) {
  TempDir d("rl");
  FakeStop fs_;
  ChainTip tip;
  ReplayStep step{tip, d.path, FakeApply{}, tail_replay_phase(100, 300), seconds(1'000'000), fs_.env};
  step.begin(fs_.t);
  auto blocks = seeded_chain(0, 20);
  for (auto& b : blocks) {  // one block a second: lines after 5 s and 10 s, 15 s, 20 s
    fs_.t += seconds(1);
    step(std::move(b));
  }
  const std::string out = fs_.err.text();
  size_t lines = 0;
  for (size_t p = 0; (p = out.find("\u23f3 replay", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 4u) << out;
  EXPECT_NE(out.find("\u23f3 replay tail: 105/300 (35.0%) \u00b7 1 blk/s \u00b7 eta 195s\n"), std::string::npos) << out;
  EXPECT_EQ(replay_progress_line(full_replay_phase(0), 0, 0.0), "\u23f3 replay replay: 0/0 (100.0%) \u00b7 0 blk/s \u00b7 eta 0s");
}

// Rebuilds during a replay: one whenever the interval has passed since the last, a
// rebuild skipped for a running save retried at the next block, none for an interval
// setting too large for the clock.
TEST(ReplayStep, RebuildCadence) {
  struct Case {
    const char* name;
    uint64_t interval_secs;
    seconds per_block;
    size_t blocks;
    std::set<size_t> busy;  // blocks stepped while another save holds the gate
    std::vector<uint64_t> heights;  // of the rebuilt snapshots
  };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const std::vector<Case> cases = {
      {"every 3 s at a block a second", 3, seconds(1), 10, {}, {2, 5, 8}},
      {"a busy gate moves the rebuild to the next block", 3, seconds(1), 10, {2}, {3, 6, 9}},
      {"interval 0: every block", 0, seconds(0), 3, {}, {0, 1, 2}},
      {"a gap beyond the clock's range never rebuilds", max, seconds(1'000'000), 10, {}, {}},
      {"ten billion seconds never rebuild", 10'000'000'000ull, seconds(100'000'000), 10, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d("rc");
    FakeStop fs_;
    std::vector<uint64_t> heights;  // written by the rebuild thread, read after the gate is free
    fs_.env.save = [&](const ormek_pipeline::snapshot::StateSnapshot& s, const fs::path&) -> vesk_core::Result<uint64_t, std::string> {
      heights.push_back(s.snapshot_height);
      return 1;
    };
    ChainTip tip;
    ReplayStep step{tip, d.path, FakeApply{}, full_replay_phase(99), rebuild_interval_secs(c.interval_secs), fs_.env};
    step.begin(fs_.t);
    auto blocks = seeded_chain(0, c.blocks);
    for (size_t i = 0; i < blocks.size(); ++i) {
      fs_.t += c.per_block;
      const bool busy = c.busy.count(i) != 0;
      if (busy) {
        ASSERT_TRUE(fs_.gate.try_take());
      }
      step(std::move(blocks[i]));
      if (busy) fs_.gate.release();
      fs_.wait_idle();
    }
    EXPECT_EQ(heights, c.heights);
    EXPECT_EQ(step.applied, c.blocks);
  }
  EXPECT_EQ(rebuild_interval_secs(60), seconds(60));
  EXPECT_EQ(rebuild_interval_secs(max), rebuild_interval_secs(uint64_t{1} << 40));
}

TEST(EarlyStop, StopDuringReplaySavesAndExits) {
  struct Case {
    const char* name;
    size_t blocks_before_stop;
    bool fail_save;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"snapshot of the replayed part", 3, false,
       "\u23f9 ormek-node \u2014 stopped during the rebuild: snapshot @ H=2 (1002 B, 0.00s) \u2014 the next start "
       "resumes there\n"},
      {"nothing applied yet", 0, false, "\u23f9 ormek-node \u2014 stopped during the rebuild (nothing to capture yet)\n"},
      {"failed save still exits 0", 2, true, "\u23f9 ormek-node \u2014 stopped during the rebuild; snapshot failed: disk full\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d("es");
    FakeStop fs_;
    fs_.fail_save = c.fail_save;
    ChainTip tip;
    FakeApply apply{c.blocks_before_stop == 0 ? std::set<uint64_t>{0} : std::set<uint64_t>{}};
    ReplayStep step{tip, d.path, apply, full_replay_phase(9), seconds(1'000'000), fs_.env};
    step.begin(fs_.t);
    auto blocks = seeded_chain(0, 10);
    std::optional<int> status;
    try {
      for (size_t i = 0; i < blocks.size(); ++i) {
        if (i + 1 == std::max<size_t>(c.blocks_before_stop, 1)) fs_.flags.stop = true;
        step(std::move(blocks[i]));
      }
    } catch (const ExitCalled& e) {
      status = e.status;
    }
    ASSERT_EQ(status, 0);
    EXPECT_EQ(step.read, std::max<size_t>(c.blocks_before_stop, 1));  // stopped at the block that saw the flag
    EXPECT_TRUE(fs_.flags.saved);
    EXPECT_EQ(fs_.before_exits, 1);  // log sync and controller save ran first
    EXPECT_EQ(fs_.err.text(), c.line);
  }
}

TEST(EarlyStop, ConsoleHandlerTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, uint64_t>> events;  // (code, wall ms) before the checked one
    bool booted;
    int code;
    uint64_t at_ms;
    bool handled;
  };
  const std::vector<Case> cases = {
      {"first Ctrl-C", {}, false, 0, 1000, true},
      {"repeat within 3 s during boot", {{0, 1000}}, false, 1, 3999, true},
      {"repeat at 3 s during boot ends the process", {{0, 1000}}, false, 0, 4000, false},
      {"repeat after boot is the loop's", {{0, 1000}}, true, 0, 90'000, true},
      {"clock went back counts as 0", {{0, 5000}}, false, 0, 10, true},
      {"other codes are unhandled", {}, false, 3, 0, false},
      {"code 4 unhandled", {}, false, 4, 0, false},
      {"code 7 unhandled", {}, false, 7, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    early_stop::Flags f;
    f.booted = c.booted;
    uint64_t wall = 0;
    early_stop::ConsoleEnv env{[&] { return wall; }, [] { return early_stop::Instant{}; }, [](auto) {}};
    for (auto [code, ms] : c.events) {
      wall = ms;
      early_stop::on_console(code, f, env);
    }
    wall = c.at_ms;
    EXPECT_EQ(early_stop::on_console(c.code, f, env), c.handled);
  }
  {
    early_stop::Flags f;
    uint64_t wall = 1234;
    early_stop::ConsoleEnv env{[&] { return wall; }, [] { return early_stop::Instant{}; }, [](auto) {}};
    early_stop::on_console(early_stop::kCtrlBreak, f, env);
    EXPECT_TRUE(f.stop);
    EXPECT_EQ(f.first_ms, 1234u);
    // The first signal is kept for the main loop, which may start after it came; a repeat
    // does not replace it.
    EXPECT_EQ(f.signal, early_stop::kCtrlBreak);
    early_stop::on_console(early_stop::kCtrlC, f, env);
    EXPECT_EQ(f.signal, early_stop::kCtrlBreak);
  }
}

TEST(EarlyStop, CloseWaitsForSavedAtMostFourAndAHalfSeconds) {
  for (bool saver : {true, false}) {
    SCOPED_TRACE(saver ? "saved after three sleeps" : "nothing saves");
    early_stop::Flags f;
    early_stop::Instant t{};
    int sleeps = 0;
    early_stop::ConsoleEnv env{[] { return uint64_t{0}; }, [&] { return t; },
                               [&](std::chrono::milliseconds d) {
                                 ++sleeps;
                                 t += d;
                                 if (saver && sleeps == 3) f.saved = true;
                               }};
    EXPECT_TRUE(early_stop::on_console(early_stop::kClose, f, env));
    EXPECT_TRUE(f.stop);
    EXPECT_EQ(sleeps, saver ? 3 : 90);
  }
}

TEST(EarlyStop, OneRebuildAtATime) {
  TempDir d("rb");
  FakeStop fs_;
  // A save that waits for the test, so "still running" is certain.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> started{0};
  fs_.env.save = [&](const ormek_pipeline::snapshot::StateSnapshot& s, const fs::path&) -> vesk_core::Result<uint64_t, std::string> {
    started++;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return go; });
    return s.snapshot_height;
  };
  ChainTip tip;
  FakeApply{}(tip, Block(seeded_chain(0, 1)[0]));
  early_stop::Instant last = fs_.t;
  early_stop::maybe_rebuild_snapshot(tip, d.path, fs_.t, last, seconds(0), "the rebuild", fs_.env);
  EXPECT_TRUE(fs_.gate.busy());
  early_stop::maybe_rebuild_snapshot(tip, d.path, fs_.t, last, seconds(0), "the rebuild", fs_.env);  // busy: nothing
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  fs_.wait_idle();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(fs_.syncs, 1);  // the log is synced before the snapshot is written
  early_stop::maybe_rebuild_snapshot(tip, d.path, fs_.t, last, seconds(0), "the rebuild", fs_.env);
  fs_.wait_idle();
  EXPECT_EQ(started.load(), 2);
  // Not yet due: nothing; an empty tip: the gate is released again.
  early_stop::maybe_rebuild_snapshot(tip, d.path, fs_.t, last, seconds(60), "the rebuild", fs_.env);
  ChainTip empty;
  early_stop::maybe_rebuild_snapshot(empty, d.path, fs_.t, last, seconds(0), "the rebuild", fs_.env);
  EXPECT_FALSE(fs_.gate.busy());
  EXPECT_EQ(started.load(), 2);
  EXPECT_NE(fs_.err.text().find("\U0001f4f8 state snapshot @ H=0 (0 B, 0.00s write, during the rebuild)\n"),
            std::string::npos);
}

// ------------------------------------------------------------------ chain boot

struct BootFixture {
  TempDir d{"boot"};
  FakeStop stop;
  FakeApply apply;
  std::vector<Block> chain = seeded_chain(0, 12);
  int handlers = 0;
  BootChainEnv env;
  std::unique_ptr<ormek_chain_log::chain_log::ChainLog> log;
  BootFixture() {
    env.dir = d.path;
    env.apply = [this](ChainTip& t, Block&& b) { return apply(t, std::move(b)); };
    env.build_genesis = [this]() -> vesk_core::Result<Block, std::string> { return chain[0]; };
    env.stop = &stop.env;
    env.install_console_handler = [this] { ++handlers; };
    env.snapshot_min_gap_secs = [] { return uint64_t{1'000'000}; };
    env.now = [this] { return stop.t; };
    env.err = stop.err.f;
  }
  void write_log(size_t n) {
    std::vector<vesk_core::Bytes> recs;
    for (size_t i = 0; i < n; ++i) recs.push_back(testing::record_of(chain[i]));
    testing::write_raw_log(d.path, recs);
  }
  void write_snapshot(size_t blocks) {
    ChainTip t;
    for (size_t i = 0; i < blocks; ++i) FakeApply{}(t, Block(chain[i]));
    ASSERT_TRUE(ormek_pipeline::snapshot::save_state(*ormek_pipeline::snapshot::capture(t), d.path).ok());
  }
  vesk_core::Result<BootedChain, BootEnd> boot() {
    log.reset();
    return boot_chain(env, log);
  }
};

TEST(BootChain, EmptyDirectoryStartsFromGenesis) {
  BootFixture f;
  testing::ScopedEnv e("ORMEK_CHAINLOG_JSON", nullptr);
  auto r = f.boot();
  ASSERT_TRUE(r.ok()) << r.error().error;
  EXPECT_EQ(r->path, BootedChain::Path::Genesis);
  EXPECT_EQ(r->tip.next_height(), 1u);
  EXPECT_EQ(f.log->record_count(), 1u);
  EXPECT_EQ(f.handlers, 1);  // the fresh path keeps a Ctrl-C for the loop too
  EXPECT_TRUE(f.stop.flags.booted);
  EXPECT_NE(f.stop.err.text().find("\u2713 chain initialised at H=0 \u2014 genesis hash "), std::string::npos);
  // The second boot replays the one record.
  auto again = f.boot();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->path, BootedChain::Path::FullReplay);
  EXPECT_EQ(again->tip.next_height(), 1u);
  EXPECT_EQ(f.handlers, 2);
}

TEST(BootChain, RefusalsLeaveTheLogUntouched) {
  struct Case {
    const char* name;
    std::function<void(BootFixture&)> setup;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"another genesis",
       [](BootFixture& f) {
         f.write_log(5);
         f.env.build_genesis = []() -> vesk_core::Result<Block, std::string> { return seeded_chain(0, 1, 99)[0]; };
       },
       "\U0001f6d1 FATAL: genesis mismatch \u2014 refusing to start. chain.log left UNTOUCHED.\n"},
      {"record 0 unreadable",
       [](BootFixture& f) {
         testing::write_raw_log(f.d.path, {vesk_core::Bytes{0xB5, 0x02, 1, 2, 3}, testing::record_of(f.chain[1])});
       },
       "\U0001f6d1 FATAL: chain.log reports height 2 but block 0 is unreadable \u2014 refusing to start.\n"},
      {"every block rejected",
       [](BootFixture& f) {
         f.write_log(4);
         f.apply.reject = {0, 1, 2, 3};
       },
       "\U0001f6d1 FATAL: replay read 4 blocks but applied 0 (chain at H=0).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BootFixture f;
    c.setup(f);
    const std::string before = slurp(f.d / "chain.log");
    auto r = f.boot();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 1);
    EXPECT_TRUE(r.error().error.empty());
    EXPECT_NE(f.stop.err.text().find(c.line), std::string::npos) << f.stop.err.text();
    f.log.reset();
    EXPECT_EQ(slurp(f.d / "chain.log"), before);
  }
}

TEST(BootChain, SnapshotDecisionTable) {
  struct Case {
    const char* name;
    size_t log_records;
    size_t snapshot_blocks;  // 0: no snapshot
    std::set<uint64_t> reject;
    BootedChain::Path path;
    uint64_t next_height;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no snapshot: full replay", 8, 0, {}, BootedChain::Path::FullReplay, 8,
       "\u2139 no usable state snapshot at "},
      {"snapshot and tail", 10, 6, {}, BootedChain::Path::Snapshot, 10, "\u26a1 snapshot boot: H=5 + tail 4 blocks ("},
      {"snapshot at the log's last record: tail of zero", 6, 6, {}, BootedChain::Path::Snapshot, 6,
       "\u26a1 snapshot boot: H=5 + tail 0 blocks ("},
      {"snapshot height equal to the record count is ahead", 6, 7, {}, BootedChain::Path::FullReplay, 6,
       "\u26a0 snapshot @H=6 is AHEAD of chain.log (height 6)"},
      {"tail one block short: incomplete, full replay, cut", 10, 6, {9}, BootedChain::Path::FullReplay, 9,
       "\u26a0 snapshot boot incomplete: chain H=9 vs log real-tip-next Some(10) (tail read 4, applied 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BootFixture f;
    if (c.snapshot_blocks) f.write_snapshot(c.snapshot_blocks);
    f.write_log(c.log_records);
    f.apply.reject = c.reject;
    write_boot_progress(f.d.path, "replay", 1, 2);  // left by an earlier interrupted start
    auto r = f.boot();
    ASSERT_TRUE(r.ok()) << r.error().error;
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->tip.next_height(), c.next_height);
    EXPECT_NE(f.stop.err.text().find(c.line), std::string::npos) << f.stop.err.text();
    EXPECT_FALSE(fs::exists(f.d / kBootProgressName));
    EXPECT_EQ(f.handlers, 1);
    // Nothing at or above the next height stays in the log.
    EXPECT_EQ(f.log->tip_real_height(), c.next_height - 1);
  }
}

TEST(BootChain, SnapshotThatDoesNotMatchTheLogIsIgnored) {
  BootFixture f;
  f.write_log(8);
  // A snapshot of another chain at the same height.
  ChainTip t;
  for (auto& b : seeded_chain(0, 5, 42)) FakeApply{}(t, std::move(b));
  ASSERT_TRUE(ormek_pipeline::snapshot::save_state(*ormek_pipeline::snapshot::capture(t), f.d.path).ok());
  auto r = f.boot();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, BootedChain::Path::FullReplay);
  EXPECT_EQ(r->tip.next_height(), 8u);
  EXPECT_NE(f.stop.err.text().find("\u26a0 snapshot tip @H=4 does not match chain.log at that height"), std::string::npos);
}

TEST(BootChain, UnappliedTailIsCutBeforeAnythingIsAppended) {
  BootFixture f;
  f.write_log(10);
  f.apply.reject = {6};  // 7.. no longer continue either
  auto r = f.boot();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->tip.next_height(), 6u);
  EXPECT_EQ(f.log->record_count(), 6u);
  EXPECT_NE(f.stop.err.text().find("\u26a0 chain.log: cut 4 record(s) at or above H=6"), std::string::npos)
      << f.stop.err.text();
  bool kept = false;
  for (auto& e : fs::directory_iterator(f.d.path)) kept |= e.path().filename().string().rfind("chain.log.cut-", 0) == 0;
  EXPECT_TRUE(kept);
}

TEST(BootChain, HugeRebuildGapNeverRebuilds) {
  for (uint64_t gap : {std::numeric_limits<uint64_t>::max(), uint64_t{1} << 63, uint64_t{10'000'000'000}}) {
    for (size_t snapshot_blocks : {size_t{0}, size_t{6}}) {
      SCOPED_TRACE(::testing::Message() << gap << " s, snapshot of " << snapshot_blocks);
      BootFixture f;
      if (snapshot_blocks) f.write_snapshot(snapshot_blocks);
      f.write_log(12);
      f.env.snapshot_min_gap_secs = [gap] { return gap; };
      auto r = f.boot();
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->tip.next_height(), 12u);
      f.stop.wait_idle();
      EXPECT_EQ(f.stop.saves, 0);
    }
  }
}

TEST(BootChain, GenesisThatCannotBeAppliedEndsTheBody) {
  BootFixture f;
  f.apply.reject = {0};
  auto r = f.boot();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().error, "apply genesis: rejected");
  EXPECT_EQ(f.log->record_count(), 0u);  // no partial or unapplied record
}

// Boot replay, the snapshot tail and snapshot-create take blocks through the door under
// the pins: a block nobody pinned signed is refused there (and the log cut before it),
// however the records came into the log.
TEST(BootChain, ReplaysPassTheDoorUnderThePins) {
  pipeline_testing::TestChain c;
  std::vector<Block> chain = c.extend(c.tip, 6);  // heights 1..6, signed by pinned producers
  struct Case {
    const char* name;
    size_t forged_at;  // chain index whose header is replaced
    int signer;        // its new signer (-1: unsigned)
  };
  for (const Case& k : {Case{"unsigned", 3, -1}, Case{"signed by an unpinned key", 2, 3}}) {
    SCOPED_TRACE(k.name);
    std::vector<Block> log_blocks = chain;
    Block& forged = log_blocks[k.forged_at];
    if (k.signer < 0) {
      forged.header.sig_scheme = ormek_header::SigScheme::Ed25519Hot;
      forged.header.producer_sig.bytes.assign(64, 0);
    } else {
      pipeline_testing::resign(forged.header, k.signer);
    }
    // The later blocks name the forged one as parent, so only the gate tells them apart.
    for (size_t i = k.forged_at + 1; i < log_blocks.size(); ++i) {
      log_blocks[i].header.parent_hash = log_blocks[i - 1].hash();
      pipeline_testing::resign(log_blocks[i].header, int(i % 3));
    }
    BootFixture f;
    f.env.build_genesis = [&]() -> vesk_core::Result<Block, std::string> { return c.genesis; };
    f.env.apply = ormek_pipeline::block::apply_committed;
    f.env.gate = c.gate;
    std::vector<vesk_core::Bytes> recs{testing::record_of(c.genesis)};
    for (const auto& b : log_blocks) recs.push_back(testing::record_of(b));
    testing::write_raw_log(f.d.path, recs);

    // snapshot-create first (it leaves the log as it is): the state stops below the forgery.
    Capture out, err;
    const auto door = ormek_pipeline::block::replay_door(c.gate);
    ASSERT_EQ(ormek_pipeline::snapshot_cli::run_snapshot_create(f.d.path, door.apply, out.f, err.f, door.prepare), 0) << err.text();
    auto snap = ormek_pipeline::snapshot::load_state(f.d.path);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->snapshot_height, k.forged_at);
    fs::remove(f.d.path / ormek_pipeline::snapshot::kFileName);

    auto r = f.boot();
    ASSERT_TRUE(r.ok()) << r.error().error;
    EXPECT_EQ(r->tip.next_height(), k.forged_at + 1);
    EXPECT_EQ(f.log->record_count(), k.forged_at + 1);
    EXPECT_NE(f.stop.err.text().find("\u26a0 chain.log: cut " + std::to_string(chain.size() - k.forged_at) +
                                     " record(s) at or above H=" + std::to_string(k.forged_at + 1)),
              std::string::npos)
        << f.stop.err.text();
  }
  // The genuine chain replays whole through the same door.
  BootFixture f;
  f.env.build_genesis = [&]() -> vesk_core::Result<Block, std::string> { return c.genesis; };
  f.env.gate = c.gate;
  std::vector<vesk_core::Bytes> recs{testing::record_of(c.genesis)};
  for (const auto& b : chain) recs.push_back(testing::record_of(b));
  testing::write_raw_log(f.d.path, recs);
  auto r = f.boot();
  ASSERT_TRUE(r.ok()) << r.error().error;
  EXPECT_EQ(r->tip.next_height(), chain.size() + 1);
  EXPECT_EQ(r->tip.state.roots(), [&] {
    ChainTip t = c.tip;
    for (const auto& b : chain) EXPECT_TRUE(t.apply_with_schedule(b, ormek_state::MASTER_WALLET_ROTATIONS, c.gate).ok());
    return t.state.roots();
  }());
}

}  // namespace
}  // namespace ormek_node::runtime
