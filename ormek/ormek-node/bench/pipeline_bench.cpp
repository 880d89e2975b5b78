// The block pipeline's door side by side with its physical limits, in one run:
//   BM_PipelineSingle/B   blocks checked and committed one at a time through
//                         ChainTip::apply_with_schedule (mint, drain, replay roads)
//   BM_PipelineRun/B      the range road: checked_blocks on each 512-block answer, then
//                         ChainTip::apply_run_with_schedule on it, one after the other
//   BM_PipelineRunTasks/B the same with the checks on a task running ahead of the loop, as
//                         the node's range-request tasks do
//   BM_PipelineCheckOnly/B  the range road's batch header checks alone, on the pool
//   BM_PipelineGateOnly/B, BM_PipelineCommitOnly/B  the door's two halves alone
//   BM_PipelineCommitAided/B  the commit as a run's committing thread does it (the
//                         transitions' leaves computed and the events checked ahead)
//   BM_SodiumVerify       libsodium crypto_sign_verify_detached on one core
//   BM_Blake3Leaf99       BLAKE3 of 99-byte leaves on one core
//   BM_PipelineClockThreads  the cores the machine gives this run: a register-only loop
//                         on every allowed core against one thread
//   BM_PipelineRunPhases/B  one range-road pass split into its calls per answer
//   BM_PipelineWindowDrop/B  a full window dropping an answer's worth of blocks
//   BM_PipelineMemory/B   100,000 blocks minted and applied; RSS at 10k, 50k, 100k
// B is the number of signed token transfers per block (4 or 256), from wallets funded
// before genesis, in blocks minted by three pinned test producers with the real mint.
// One-core figures are this thread's CPU time (the machine may be shared). The range road
// uses the pool and is timed on the wall clock against the verify rate of the cores this
// process may run on (its affinity mask: `taskset -c 0-3` compares with 4 cores); the
// process CPU time over the same span gives the cores it actually got, so a loaded
// machine shows as fewer cores used than allowed. The ratios against the goals are
// printed at exit (filter with
// --benchmark_filter='Pipeline|Sodium|Blake3Leaf' to run only this part).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sodium.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/pipeline_support.hpp"
#include "ormek_node/finality/producers.hpp"
#include "bench_chain.hpp"
#include "ormek_pipeline/chain/commit_ahead.hpp"
#include "ormek_tx/signed_tx.hpp"
#include "vesk_blake3/blake3.hpp"

namespace {

namespace pt = ormek_node::pipeline_testing;
namespace chain = ormek_pipeline::chain;
namespace mint = ormek_pipeline::mint;
namespace coinbase = ormek_pipeline::coinbase;
using ormek_chain_log::block::Block;
using ormek_pipeline::block::ChainTip;
using vesk_core::Hash32;
using Clock = std::chrono::steady_clock;

constexpr size_t kSenders = 64;
constexpr size_t kRunBlocks = 512;  // the longest run the node applies at once
constexpr Hash32 kToken = ormek_pipeline::coinbase::filled(0x7A);

using ormek_node::bench_chain::Sender;

const std::vector<Sender>& senders() {
  static const std::vector<Sender> s = ormek_node::bench_chain::make_senders(kSenders, 0xA0, 7);
  return s;
}

void must(const ormek_pipeline::chain::CheckResult& r) {
  if (r.ok()) return;
  std::fprintf(stderr, "a minted block was refused: %s\n", r.error().to_string().c_str());
  std::abort();
}

// Genesis on a ledger whose senders hold the token and native coin for their fees.
struct Chain {
  ormek_pipeline::chain::ProducerGate gate;
  ChainTip start;  // holds genesis
  uint64_t next_amount = 1;  // every transfer moves a distinct amount, so ids differ

  Chain() {
    std::vector<pt::ps::Pin> pins;
    for (int i = 0; i < 3; ++i) pins.push_back({pt::test_key(i).public_key, 1});
    gate = ormek_node::producers::gate(pt::ps::ProducerPins(std::move(pins)), gate.genesis_hash);
    for (const auto& s : senders()) {
      start.state.set_balance(s.wallet, ormek_state::NATIVE, 1'000'000'000'000ull);  // fees; within the supply cap
      start.state.set_balance(s.wallet, kToken, 1'000'000'000'000'000ull);
    }
    Block g = mint_on(start, {});
    gate.genesis_hash = g.hash();
    must(start.apply_with_schedule(std::move(g), ormek_state::MASTER_WALLET_ROTATIONS, gate));
  }

  Block mint_on(const ChainTip& on, const std::vector<ormek_pipeline::coinbase::Candidate>& txs) const {
    // Every transfer must land: the figures are per transfer offered.
    pt::use_producer(int(on.next_height() % 3));
    auto m = ormek_pipeline::mint::mint_next_block_with_schedule(on, {}, txs, std::nullopt, nullptr, std::nullopt, std::nullopt,
                                                 ormek_state::MASTER_WALLET_ROTATIONS, gate, pt::kNowMs + on.next_height());
    if (!m.ok()) {
      std::fprintf(stderr, "mint refused: %s\n", m.error().c_str());
      std::abort();
    }
    if (m->settled.size() != txs.size()) {
      std::fprintf(stderr, "the mint left out %zu of %zu transfers\n", txs.size() - m->settled.size(), txs.size());
      std::abort();
    }
    return std::move(m->block);
  }

  // `n` signed token transfers among the senders.
  std::vector<ormek_pipeline::coinbase::Candidate> transfers(size_t n) {
    std::vector<ormek_pipeline::coinbase::Candidate> out(n);
    for (size_t k = 0; k < n; ++k) {
      const uint64_t a = next_amount++;
      const Sender& from = senders()[a % kSenders];
      const Sender& to = senders()[(a * 7 + 1) % kSenders];
      out[k].tx = ormek_tx::ed25519_sign_tx(ormek_tx::Send{from.wallet, to.wallet, a, kToken, 1}, from.seed, from.pk);
      out[k].key = ormek_tx::OrmekTx::hash(out[k].tx.tx);
    }
    return out;
  }

  // The next block on `tip` with `per_block` transfers, applied to `tip`.
  Block extend(ChainTip& tip, size_t per_block) {
    Block b = mint_on(tip, transfers(per_block));
    must(tip.apply_with_schedule(b, ormek_state::MASTER_WALLET_ROTATIONS, gate));
    return b;
  }
};

struct Workload {
  Chain chain;
  std::vector<Block> blocks;
  size_t mutations = 0;
};

// The minting gate plus a pin that never comes into force, distinct per call: the door
// remembers headers that passed under a pin set, so every timed pass gets pins of its own
// and verifies (or, on the range road, has checked_blocks verify) every header again.
ormek_pipeline::chain::ProducerGate fresh_gate(const ormek_pipeline::chain::ProducerGate& base) {
  static uint64_t n = 0;
  std::vector<pt::ps::Pin> pins;
  for (int i = 0; i < 3; ++i) pins.push_back({pt::test_key(i).public_key, 1});
  Hash32 never{};
  ++n;
  std::memcpy(never.data(), &n, sizeof n);
  pins.push_back({never, UINT64_MAX});
  ormek_pipeline::chain::ProducerGate g = base;
  g = ormek_node::producers::gate(pt::ps::ProducerPins(std::move(pins)), g.genesis_hash);
  return g;
}

const Workload& workload(size_t per_block) {
  static std::map<size_t, Workload> cache;
  auto it = cache.find(per_block);
  if (it != cache.end()) return it->second;
  Workload& w = cache[per_block];
  const size_t n = per_block <= 4 ? 4096 : 128;
  ChainTip tip = w.chain.start;
  for (size_t i = 0; i < n; ++i) {
    w.blocks.push_back(w.chain.extend(tip, per_block));
    w.mutations += w.blocks.back().transition.mutations.size();
  }
  return w;
}

// Seconds of the timed part per processed item, per benchmark, for the closing ratios.
std::mutex g_mu;
std::map<std::string, double> g_rate;  // items per second

void record(const std::string& name, double items, double seconds) {
  std::lock_guard lk(g_mu);
  g_rate[name] = seconds > 0 ? items / seconds : 0;
}

// Blocks and mutations per second of `n` passes over `w` in `secs`, as counters and, under
// `name/b` and `name-mut/b`, for the closing ratios.
void report_blocks(benchmark::State& st, const std::string& name, size_t b, const Workload& w, double secs) {
  const double n = double(st.iterations());
  st.counters["blocks/s"] = benchmark::Counter(n * double(w.blocks.size()) / secs);
  st.counters["mutations/s"] = benchmark::Counter(n * double(w.mutations) / secs);
  record(name + "/" + std::to_string(b), n * double(w.blocks.size()), secs);
  record(name + "-mut/" + std::to_string(b), n * double(w.mutations), secs);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The whole process's CPU seconds (every pool thread).
double process_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A run road's rates, and the cores it used (CPU seconds of every thread over the wall).
void report_run(benchmark::State& st, const std::string& name, size_t b, const Workload& w, double secs, double cpu) {
  report_blocks(st, name, b, w, secs);
  st.counters["cores_used"] = benchmark::Counter(secs > 0 ? cpu / secs : 0);
  std::lock_guard lk(g_mu);
  g_rate[name + "-cores/" + std::to_string(b)] = secs > 0 ? cpu / secs : 0;
}

// The cores this process may run on (taskset narrows them; the pool follows the mask).
double allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return double(CPU_COUNT(&set));
  return double(std::max(1u, std::thread::hardware_concurrency()));
}

// This thread's CPU seconds: the one-core figures stay comparable on a loaded machine.
double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void BM_PipelineSingle(benchmark::State& st) {
  const size_t b = size_t(st.range(0));
  const Workload& w = workload(b);
  double secs = 0;
  for (auto _ : st) {
    st.PauseTiming();
    ChainTip tip = w.chain.start;
    std::vector<Block> blocks = w.blocks;
    const ormek_pipeline::chain::ProducerGate gate = fresh_gate(w.chain.gate);
    st.ResumeTiming();
    const double t0 = thread_cpu();
    for (auto& blk : blocks)
      if (!tip.apply_with_schedule(std::move(blk), ormek_state::MASTER_WALLET_ROTATIONS, gate).ok()) {
        st.SkipWithError("a block was refused");
        return;
      }
    secs += thread_cpu() - t0;
    st.PauseTiming();
    tip = ChainTip{};
    blocks.clear();
    st.ResumeTiming();
  }
  report_blocks(st, "single", b, w, secs);
}
BENCHMARK(BM_PipelineSingle)->Arg(4)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The workload cut into range answers of kRunBlocks blocks.
std::vector<std::vector<Block>> split_answers(const Workload& w) {
  std::vector<std::vector<Block>> answers;
  for (size_t i = 0; i < w.blocks.size(); i += kRunBlocks)
    answers.emplace_back(w.blocks.begin() + long(i), w.blocks.begin() + long(std::min(w.blocks.size(), i + kRunBlocks)));
  return answers;
}

// One pass of the range road from the workload's start: its tip, its answers and fresh
// pins, with the header-hash memo emptied so every pass hashes its headers once, as the
// node does.
struct RunPass {
  ChainTip tip;
  std::vector<std::vector<Block>> answers;
  ormek_pipeline::chain::ProducerGate gate;
  explicit RunPass(const Workload& w) : tip(w.chain.start), answers(split_answers(w)), gate(fresh_gate(w.chain.gate)) {
    ormek_pipeline::chain::forget_header_hashes();
  }
};

void BM_PipelineRun(benchmark::State& st) {
  const size_t b = size_t(st.range(0));
  const Workload& w = workload(b);
  double secs = 0, cpu = 0;
  for (auto _ : st) {
    st.PauseTiming();
    RunPass pass(w);
    auto& [tip, answers, gate] = pass;
    st.ResumeTiming();
    const auto t0 = Clock::now();
    const double c0 = process_cpu();
    for (auto& a : answers) {
      const size_t sent = a.size();
      auto kept = ormek_pipeline::chain::checked_blocks(std::move(a), gate);
      const size_t got = kept.size();
      auto out = tip.apply_run_with_schedule(std::move(kept), ormek_state::MASTER_WALLET_ROTATIONS, gate);
      if (out.error || got != sent) {
        st.SkipWithError("a run was refused");
        return;
      }
    }
    secs += seconds_since(t0);
    cpu += process_cpu() - c0;
    st.PauseTiming();
    tip = ChainTip{};
    answers.clear();
    st.ResumeTiming();
  }
  report_run(st, "run", b, w, secs, cpu);
}
BENCHMARK(BM_PipelineRun)->Arg(4)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One call's wall time and the process's CPU time over it, summed over a pass.
struct PhaseClock {
  double secs = 0, cpu = 0;
  template <class F>
  auto time(F&& f) {
    const auto t0 = Clock::now();
    const double c0 = process_cpu();
    auto r = f();
    secs += seconds_since(t0);
    cpu += process_cpu() - c0;
    return r;
  }
  // Milliseconds an answer and the cores used meanwhile, as `<name>_ms`, `<name>_cores`.
  void report(benchmark::State& st, const std::string& name, size_t answers) const {
    st.counters[name + "_ms"] = secs * 1e3 / double(std::max<size_t>(answers, 1));
    st.counters[name + "_cores"] = secs > 0 ? cpu / secs : 0;
  }
};

// Every iteration a fresh pass of the workload's answers, each handed to
// per_answer(pass, answer), which says whether to go on; the answers done are counted.
template <class PerAnswer>
size_t over_answers(benchmark::State& st, const Workload& w, PerAnswer per_answer) {
  size_t done = 0;
  for (auto _ : st) {
    st.PauseTiming();
    RunPass pass(w);
    st.ResumeTiming();
    for (auto& a : pass.answers) {
      if (!per_answer(pass, a)) return done;
      ++done;
    }
  }
  return done;
}

// Where one pass of the range road goes: per answer, the wall time of checked_blocks
// and of apply_run_with_schedule, summed over the pass (milliseconds per answer).
void BM_PipelineRunPhases(benchmark::State& st) {
  const Workload& w = workload(size_t(st.range(0)));
  PhaseClock check, recheck, apply;
  const size_t answers = over_answers(st, w, [&](RunPass& pass, std::vector<Block>& a) {
    auto kept = check.time([&] { return ormek_pipeline::chain::checked_blocks(std::move(a), pass.gate); });
    kept = recheck.time([&] { return ormek_pipeline::chain::checked_blocks(std::move(kept), pass.gate); });
    auto out = apply.time([&] {
      return pass.tip.apply_run_with_schedule(std::move(kept), ormek_state::MASTER_WALLET_ROTATIONS, pass.gate);
    });
    if (out.error) st.SkipWithError("a run was refused");
    return !out.error;
  });
  check.report(st, "check", answers);
  recheck.report(st, "recheck", answers);
  apply.report(st, "apply", answers);
}
BENCHMARK(BM_PipelineRunPhases)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The range road's header checks alone: checked_blocks on each 512-block answer under a
// gate that has seen none of them, on the pool.
void BM_PipelineCheckOnly(benchmark::State& st) {
  const Workload& w = workload(size_t(st.range(0)));
  PhaseClock check;
  const size_t answers = over_answers(st, w, [&](RunPass& pass, std::vector<Block>& a) {
    check.time([&] { return ormek_pipeline::chain::checked_blocks(std::move(a), pass.gate); });
    return true;
  });
  check.report(st, "check", answers);
}
BENCHMARK(BM_PipelineCheckOnly)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The range road as the node runs it: the request tasks check each decoded answer
// (checked_blocks_under) before it reaches the loop, so they check the next answers while
// the loop applies this one (still_checked, which takes the task's verdict under the
// loop's own gate, then apply_run_with_schedule). One checking thread runs at most two
// answers ahead; both threads share the pool.
void BM_PipelineRunTasks(benchmark::State& st) {
  const size_t b = size_t(st.range(0));
  const Workload& w = workload(b);
  double secs = 0, cpu = 0, wait_s = 0, recheck_s = 0, apply_s = 0, recheck_cpu = 0, apply_cpu = 0;
  size_t answers_done = 0;
  for (auto _ : st) {
    st.PauseTiming();
    RunPass pass(w);
    auto& [tip, answers, gate] = pass;
    std::vector<ormek_pipeline::chain::CheckedBlocks> checked(answers.size());
    std::mutex mu;
    std::condition_variable cv;
    size_t n_checked = 0, n_taken = 0;
    st.ResumeTiming();
    const auto t0 = Clock::now();
    const double c0 = process_cpu();
    std::thread tasks([&] {
      for (size_t i = 0; i < answers.size(); ++i) {
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return i < n_taken + 2; });
        }
        auto kept = ormek_pipeline::chain::checked_blocks_under(std::move(answers[i]), gate);
        std::lock_guard lk(mu);
        checked[i] = std::move(kept);
        ++n_checked;
        cv.notify_all();
      }
    });
    bool refused = false;
    for (size_t i = 0; i < answers.size() && !refused; ++i) {
      ormek_pipeline::chain::CheckedBlocks got;
      auto ta = Clock::now();
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return n_checked > i; });
        got = std::move(checked[i]);
        ++n_taken;
        cv.notify_all();
      }
      wait_s += seconds_since(ta);
      const size_t sent = got.blocks.size();
      ta = Clock::now();
      double tc = thread_cpu();
      auto kept = ormek_pipeline::chain::still_checked(std::move(got), gate);
      recheck_s += seconds_since(ta);
      recheck_cpu += thread_cpu() - tc;
      const size_t passed = kept.size();
      ta = Clock::now();
      tc = thread_cpu();
      auto out = tip.apply_run_with_schedule(std::move(kept), ormek_state::MASTER_WALLET_ROTATIONS, gate);
      apply_s += seconds_since(ta);
      apply_cpu += thread_cpu() - tc;
      ++answers_done;
      refused = out.error || passed != sent || sent != std::min(kRunBlocks, w.blocks.size() - i * kRunBlocks);
    }
    if (refused) {
      std::lock_guard lk(mu);
      n_taken = answers.size();
      cv.notify_all();
    }
    tasks.join();
    if (refused) {
      st.SkipWithError("a run was refused");
      return;
    }
    secs += seconds_since(t0);
    cpu += process_cpu() - c0;
    st.PauseTiming();
    tip = ChainTip{};
    answers.clear();
    checked.clear();
    st.ResumeTiming();
  }
  report_run(st, "tasks", b, w, secs, cpu);
  // Per answer, the loop's share: waiting for a checked answer, its own still_checked
  // and the run, on the wall clock and as the loop thread's own CPU time (the
  // difference is time the thread waited for a core or, in the run, for its tasks).
  const double n = double(std::max<size_t>(answers_done, 1));
  st.counters["wait_ms"] = wait_s * 1e3 / n;
  st.counters["recheck_ms"] = recheck_s * 1e3 / n;
  st.counters["recheck_cpu_ms"] = recheck_cpu * 1e3 / n;
  st.counters["apply_ms"] = apply_s * 1e3 / n;
  st.counters["apply_cpu_ms"] = apply_cpu * 1e3 / n;
}
BENCHMARK(BM_PipelineRunTasks)->Arg(4)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The door's two halves alone, for the split of the single road: the header checks
// (precheck and producer gate, under fresh pins) and the ledger commit with the roots
// compared (commit_checked on the running state, no checks).
void BM_PipelineGateOnly(benchmark::State& st) {
  const size_t b = size_t(st.range(0));
  const Workload& w = workload(b);
  double secs = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const ormek_pipeline::chain::ProducerGate gate = fresh_gate(w.chain.gate);
    st.ResumeTiming();
    const double t0 = thread_cpu();
    for (const Block& blk : w.blocks)
      if (!ormek_pipeline::chain::check_header(blk, gate).ok()) {
        st.SkipWithError("a header was refused");
        return;
      }
    secs += thread_cpu() - t0;
  }
  st.counters["blocks/s"] = benchmark::Counter(double(st.iterations()) * double(w.blocks.size()) / secs);
  record("gate/" + std::to_string(b), double(st.iterations()) * double(w.blocks.size()), secs);
}
BENCHMARK(BM_PipelineGateOnly)->Arg(4)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PipelineCommitOnly(benchmark::State& st) {
  const size_t b = size_t(st.range(0));
  const Workload& w = workload(b);
  double secs = 0;
  for (auto _ : st) {
    st.PauseTiming();
    ormek_state::OrmekState s = w.chain.start.state;
    uint64_t h = w.chain.start.next_height();
    st.ResumeTiming();
    const double t0 = thread_cpu();
    for (const Block& blk : w.blocks)
      if (!ormek_pipeline::chain::commit_checked(s, blk, h++, ormek_state::MASTER_WALLET_ROTATIONS).ok()) {
        st.SkipWithError("a commit was refused");
        return;
      }
    secs += thread_cpu() - t0;
  }
  report_blocks(st, "commit", b, w, secs);
}
BENCHMARK(BM_PipelineCommitOnly)->Arg(4)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The commit as a run's committing thread does it: each transition's written leaves and
// event root computed ahead and its events checked ahead (untimed here; the run's pool
// tasks do both), the shielded pool root carried from block to block.
void BM_PipelineCommitAided(benchmark::State& st) {
  const size_t b = size_t(st.range(0));
  const Workload& w = workload(b);
  std::vector<ormek_state::PrecomputedLeaves> pre;
  for (const Block& blk : w.blocks) {
    if (!ormek_pipeline::chain::check_events(blk).ok()) {
      st.SkipWithError("a block's events were refused");
      return;
    }
    pre.push_back(ormek_state::precompute_leaves(blk.transition));
  }
  std::vector<ormek_state::PrecomputedView> views;
  for (const auto& p : pre) views.push_back(p.view());
  double secs = 0;
  for (auto _ : st) {
    st.PauseTiming();
    ormek_state::OrmekState s = w.chain.start.state;
    uint64_t h = w.chain.start.next_height();
    std::optional<Hash32> pool_root;
    st.ResumeTiming();
    const double t0 = thread_cpu();
    for (size_t i = 0; i < w.blocks.size(); ++i)
      if (!ormek_pipeline::chain::commit_events_checked_ahead(s, w.blocks[i], h++, ormek_state::MASTER_WALLET_ROTATIONS, &views[i], &pool_root).ok()) {
        st.SkipWithError("a commit was refused");
        return;
      }
    secs += thread_cpu() - t0;
  }
  report_blocks(st, "aided", b, w, secs);
}
BENCHMARK(BM_PipelineCommitAided)->Arg(4)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(2.0);


// What a full window's drop of one answer's worth of blocks costs the thread that frees
// them (the window's deque, a node a block): 512 of the workload's blocks popped and
// destroyed. A run hands this to a pool task; before, the committing thread paid it.
void BM_PipelineWindowDrop(benchmark::State& st) {
  const size_t b = size_t(st.range(0));
  const Workload& w = workload(b);
  const size_t n = std::min(kRunBlocks, w.blocks.size());
  double secs = 0;
  size_t passes = 0;
  for (auto _ : st) {
    st.PauseTiming();
    std::deque<Block> window(w.blocks.begin(), w.blocks.begin() + long(n));
    st.ResumeTiming();
    const double t0 = thread_cpu();
    while (!window.empty()) window.pop_front();
    secs += thread_cpu() - t0;
    ++passes;
  }
  const double ms = passes ? secs * 1e3 / double(passes) : 0;
  st.counters["ms_per_answer"] = ms;
  std::lock_guard lk(g_mu);
  g_rate["drop-ms/" + std::to_string(b)] = ms;
  g_rate["drop-blocks/" + std::to_string(b)] = double(n);
}
BENCHMARK(BM_PipelineWindowDrop)->Arg(4)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The header hash alone (its canonical text and BLAKE3), which every road computes.
void BM_PipelineHeaderHash(benchmark::State& st) {
  const Workload& w = workload(4);
  size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(w.blocks[i++ % w.blocks.size()].hash());
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_PipelineHeaderHash)->MinTime(1.0);

// libsodium on 64 distinct (key, 32-byte message, signature) triples.
void BM_SodiumVerify(benchmark::State& st) {
  if (sodium_init() < 0) {
    st.SkipWithError("sodium_init failed");
    return;
  }
  const auto items = ormek_node::bench_chain::verify_items(64);
  size_t i = 0, done = 0;
  const double t0 = thread_cpu();
  for (auto _ : st) {
    const auto& it = items[i++ % items.size()];
    if (crypto_sign_verify_detached(it.sig, it.msg, 32, it.pk) != 0) {
      st.SkipWithError("verify failed");
      return;
    }
    ++done;
  }
  record("verify", double(done), thread_cpu() - t0);
  st.SetItemsProcessed(int64_t(done));
}
BENCHMARK(BM_SodiumVerify)->MinTime(1.0);

void BM_Blake3Leaf99(benchmark::State& st) {
  std::vector<uint8_t> leaf(99);
  for (size_t k = 0; k < leaf.size(); ++k) leaf[k] = uint8_t(k);
  size_t done = 0;
  const double t0 = thread_cpu();
  for (auto _ : st) {
    leaf[0] = uint8_t(done);
    benchmark::DoNotOptimize(vesk_blake3::hash(vesk_core::ByteSpan(leaf)));
    ++done;
  }
  record("leaf", double(done), thread_cpu() - t0);
  st.SetItemsProcessed(int64_t(done));
}
BENCHMARK(BM_Blake3Leaf99)->MinTime(1.0);

// The machine's all-core capacity in this run: a register-only loop on one thread and
// then on as many threads as cores allowed, each pass about as long as a range-road
// pass (0.3 s or more), as one-thread rates; a shared or virtual machine gives fewer
// than its cores when all are busy. The range road is also held against
// verify x this capacity.
void BM_PipelineClockThreads(benchmark::State& st) {
  const unsigned n = unsigned(allowed_cores());
  auto pass = [](unsigned threads, double secs) {
    // Steps per thread per second, the threads spinning side by side.
    std::vector<std::thread> pool;
    std::vector<double> rate(threads, 0);
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([t, secs, &rate] {
        uint64_t x = 0x9E3779B97F4A7C15ull + t, steps = 0;
        const auto t0 = Clock::now();
        while (seconds_since(t0) < secs) {
          for (int i = 0; i < 100'000; ++i) x = x * 6364136223846793005ull + 1;
          steps += 100'000;
        }
        benchmark::DoNotOptimize(x);
        rate[t] = double(steps) / seconds_since(t0);
      });
    for (auto& t : pool) t.join();
    double sum = 0;
    for (double r : rate) sum += r;
    return sum;
  };
  double cores = 0;
  for (auto _ : st) {
    const double one = pass(1, 0.4);
    const double all = pass(n, 0.4);
    cores = one > 0 ? all / one : 0;
  }
  st.counters["capacity_cores"] = cores;
  std::lock_guard lk(g_mu);
  g_rate["capacity"] = cores;
}
BENCHMARK(BM_PipelineClockThreads)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return size_t(std::stoull(line.substr(6)));
  return 0;
}

// Blocks minted and applied one after another (untimed: the figures are RSS).
void BM_PipelineMemory(benchmark::State& st) {
  const size_t b = size_t(st.range(0));
  for (auto _ : st) {
    Chain c;
    ChainTip tip = c.start;
    for (size_t i = 1; i <= 100'000; ++i) {
      c.extend(tip, b);
      if (i == 10'000 || i == 50'000 || i == 100'000) {
        const double mib = double(rss_kib()) / 1024.0;
        st.counters["rss_MiB@" + std::to_string(i / 1000) + "k"] = mib;
        std::lock_guard lk(g_mu);
        g_rate["rss" + std::to_string(b) + "@" + std::to_string(i / 1000) + "k"] = mib;
        g_rate["wallets" + std::to_string(b) + "@" + std::to_string(i / 1000) + "k"] = double(tip.state.wallets.size());
        g_rate["slots" + std::to_string(b) + "@" + std::to_string(i / 1000) + "k"] = double(tip.state.contracts.size());
      }
    }
  }
}
BENCHMARK(BM_PipelineMemory)->Arg(0)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);

// The closing table: each rate beside the goal it is held to.
struct Ratios {
  ~Ratios() {
    if (g_rate.empty()) return;
    auto get = [](const std::string& k) {
      auto it = g_rate.find(k);
      return it == g_rate.end() ? 0.0 : it->second;
    };
    const double cores = allowed_cores();
    const double verify = get("verify"), leaf = get("leaf");
    std::printf("\n== block pipeline ratios (%.0f cores allowed; libsodium verify %.0f/s per core, BLAKE3 99-byte leaves "
                "%.0f/s)\n",
                cores, verify, leaf);
    for (const char* b : {"4", "256"}) {
      const std::string s(b);
      if (verify > 0 && get("single/" + s) > 0)
        std::printf("single road, %s transfers: %.0f blocks/s = %.2fx one core's verify rate (goal 0.8x)\n", b,
                    get("single/" + s), get("single/" + s) / verify);
      if (verify > 0 && get("run/" + s) > 0)
        std::printf("runs, %s transfers: %.0f blocks/s = %.2fx %.0f cores' verify rate (goal 0.5x); %.1f cores used, "
                    "%.2fx their verify rate\n",
                    b, get("run/" + s), get("run/" + s) / (verify * cores), cores, get("run-cores/" + s),
                    get("run-cores/" + s) > 0 ? get("run/" + s) / (verify * get("run-cores/" + s)) : 0.0);
      if (verify > 0 && get("capacity") > 0 && (get("run/" + s) > 0 || get("tasks/" + s) > 0))
        std::printf("  against the machine's capacity in this run (%.1f of %.0f cores' one-thread rate): runs %.2fx, "
                    "checked ahead %.2fx\n",
                    get("capacity"), cores, get("run/" + s) / (verify * get("capacity")),
                    get("tasks/" + s) / (verify * get("capacity")));
      if (verify > 0 && get("tasks/" + s) > 0)
        std::printf("runs checked ahead by the request tasks, %s transfers: %.0f blocks/s = %.2fx %.0f cores' verify "
                    "rate (goal 0.5x); %.1f cores used, %.2fx their verify rate\n",
                    b, get("tasks/" + s), get("tasks/" + s) / (verify * cores), cores, get("tasks-cores/" + s),
                    get("tasks-cores/" + s) > 0 ? get("tasks/" + s) / (verify * get("tasks-cores/" + s)) : 0.0);
      if (get("gate/" + s) > 0 && get("commit/" + s) > 0)
        std::printf("  split, %s transfers: header checks alone %.0f blocks/s, ledger commit alone %.0f blocks/s "
                    "(%.0f mutations/s = %.2fx the leaf rate)\n",
                    b, get("gate/" + s), get("commit/" + s), get("commit-mut/" + s),
                    leaf > 0 ? get("commit-mut/" + s) / leaf : 0.0);
      if (get("aided/" + s) > 0 && verify > 0)
        std::printf("  the commit with its leaves computed ahead (a run's serial part), %s transfers: %.0f blocks/s = "
                    "%.1f cores' verify rate, %.2fx the commit alone\n",
                    b, get("aided/" + s), get("aided/" + s) / verify,
                    get("commit/" + s) > 0 ? get("aided/" + s) / get("commit/" + s) : 0.0);
      if (get("drop-ms/" + s) > 0)
        std::printf("  a full window dropping %.0f blocks of %s transfers (an answer's worth): %.3f ms of the freeing "
                    "thread's CPU\n",
                    get("drop-blocks/" + s), b, get("drop-ms/" + s));
      if (leaf > 0 && get("single-mut/" + s) > 0)
        std::printf("mutations, %s transfers: single %.0f/s = %.2fx, runs %.0f/s = %.2fx the leaf rate (goal 0.25x)\n", b,
                    get("single-mut/" + s), get("single-mut/" + s) / leaf, get("run-mut/" + s),
                    get("run-mut/" + s) / leaf);
    }
    for (const char* b : {"0", "4"}) {
      const std::string s(b);
      if (get("rss" + s + "@10k") > 0)
        std::printf("RSS with %s transfers per block at 10k/50k/100k blocks: %.1f / %.1f / %.1f MiB "
                    "(ledger balances %.0f / %.0f / %.0f, contract slots %.0f / %.0f / %.0f)\n",
                    b, get("rss" + s + "@10k"), get("rss" + s + "@50k"), get("rss" + s + "@100k"),
                    get("wallets" + s + "@10k"), get("wallets" + s + "@50k"), get("wallets" + s + "@100k"),
                    get("slots" + s + "@10k"), get("slots" + s + "@50k"), get("slots" + s + "@100k"));
    }
  }
} g_ratios;

}  // namespace
