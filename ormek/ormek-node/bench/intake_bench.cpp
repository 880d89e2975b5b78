// Block intake against the roads it replaced, on the bench chain's blocks (one pinned
// producer, 16 signed transfers and 32 events a block), in one run:
//   BM_IntakeGossipBefore  each block's record as the straight-line gossip road took it
//                          before: decoded whole, the producer gate on the decoded header,
//                          the door (which checks the header again), the log
//   BM_IntakeGossip        GossipBlocks::offer on the gossip road (BlockIntake::offer into
//                          the straight-line ledger) on the same records: the message
//                          cap, the body under the message's budget, the header read and
//                          checked first, then the rest of the body, the door, the log
//   BM_IntakeGossipOffLoop the same records as a straight-line node takes them now: the
//                          loop reads each header and gates it, the workers decode the
//                          body and check its events, the loop takes the verdicts back
//                          in order (at most BodyChecks::kPerPeer in check), door, log
//   BM_IntakeDagGossipBefore   the same records on a DAG node's road as it took them
//                          before: DagRoad::on_gossip_block decoding each body in the
//                          loop's call (the intake's reading, braid, store, drain, log)
//   BM_IntakeDagGossipOffLoop  the same as a DAG node takes them now: the loop reads each
//                          header and gates it, the workers decode the body and check its
//                          events, the loop takes the verdicts back in order into the braid
//   BM_IntakeForged/S      one forged record under a genuine header (S: 0, a body of
//                          60,000 events whose last one fails; 1, 262,143 PushEventHash
//                          mutations and no events, 1.4 KB on the wire): the loop's time
//                          on it now (header and gate, then the verdict), the loop's time
//                          on it when it decoded it itself (GossipBlocks::offer), and
//                          1,000 Ed25519 verifications on the loop's thread beside them
//   BM_IntakeEventsCheck   the door's events check alone on the same blocks (part of the
//                          door on both roads above)
//   BM_ReplayUngated       ChainLog::replay with apply_committed (boot replay before)
//   BM_ReplayGated         ChainLog::replay through the door with the producer gate, the
//                          door's ledger-free checks (header, gate, events) and the
//                          transition's leaves made on the decoding workers
// Beside each replay's wall time the CPU time of all the process's threads is kept (what
// the checks cost, wherever they ran).
// Each pass checks its headers under a gate of its own (one more pin, never used), so no
// pass finds the headers another one checked. Pairs alternate for ORMEK_INTAKE_BENCH_ROUNDS
// rounds (default 5); the median ratio of each pair is printed at exit with the least and
// the most. The log: ORMEK_INTAKE_BENCH_BLOCKS blocks (default 20,000) under
// $ORMEK_BENCH_DIR, written once; gossip passes take its first 2,000 blocks. Run only this
// part with --benchmark_filter='Intake|Replay(Un)?[Gg]ated', the DAG road's pair alone
// with --benchmark_filter='IntakeDag'.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_chain.hpp"
#include "ormek_node/finality/producers.hpp"
#include "ormek_node/arms/dag_road.hpp"
#include "ormek_node/arms/gossip_blocks.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace {

namespace fs = std::filesystem;
namespace bc = ormek_node::bench_chain;
namespace chain_log = ormek_chain_log::chain_log;
namespace chain = ormek_pipeline::chain;
namespace arms = ormek_node::arms;
using ormek_chain_log::block::Block;
using ormek_pipeline::block::ChainTip;
using Clock = std::chrono::steady_clock;

constexpr size_t kGossipBlocks = 2000;

uint64_t env_u64(const char* name, uint64_t dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : dflt;
}
uint64_t log_blocks() { return env_u64("ORMEK_INTAKE_BENCH_BLOCKS", 20000); }
int rounds() { return int(env_u64("ORMEK_INTAKE_BENCH_ROUNDS", 5)); }

// A gate that checks what the bench chain's gate checks, under a pins digest of its own.
ormek_pipeline::chain::ProducerGate fresh_gate() {
  static uint8_t n = 0;
  ormek_pipeline::chain::ProducerGate g = bc::gate();
  auto pins = ormek_node::producers::pins_of(g).pins();
  vesk_core::Hash32 unused{};
  unused[0] = 0xEE;
  unused[1] = ++n;
  pins.push_back({unused, UINT64_MAX});
  g = ormek_node::producers::gate(bc::pt::ps::ProducerPins(std::move(pins)), g.genesis_hash);
  return g;
}

struct Data {
  fs::path dir;
  std::vector<vesk_core::Bytes> records;  // heights 1..kGossipBlocks
  std::vector<Block> blocks;
  ChainTip base;  // genesis applied
};

const Data& data() {
  static const Data d = [] {
    Data out;
    out.dir = bc::log_dir(log_blocks());
    bc::warm_page_cache(out.dir / ormek_chain_log::chain_log::kLogName);
    auto log = ormek_chain_log::chain_log::ChainLog::open(out.dir);
    if (!log.ok()) bc::die("open: " + log.error().message);
    for (uint64_t h = 1; h <= kGossipBlocks; ++h) {
      auto r = log->get_raw(h);
      if (!r) bc::die("record " + std::to_string(h));
      out.records.push_back(*r);
      out.blocks.push_back(*ormek_chain_log::chain_log::decode_record(*r));
    }
    if (auto e = ormek_pipeline::block::apply_committed(out.base, Block(bc::genesis()))) bc::die("genesis: " + *e);
    return out;
  }();
  return d;
}

std::map<std::string, std::vector<double>> g_secs;

void record_secs(const std::string& kind, double s, benchmark::State& st) {
  st.SetIterationTime(s);
  g_secs[kind].push_back(s);
}

// User plus system time of every thread of the process so far.
double process_cpu_secs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

std::FILE* null_file() {
  static std::FILE* f = std::fopen("/dev/null", "w");
  return f;
}

void BM_IntakeGossipBefore(benchmark::State& st) {
  const Data& d = data();
  for (auto _ : st) {
    const ormek_pipeline::chain::ProducerGate gate = fresh_gate();
    ChainTip tip = d.base;
    arms::ChainLogAppend log{[](vesk_core::ByteSpan) -> vesk_core::Result<void, std::string> { return {}; }, null_file()};
    const auto t0 = Clock::now();
    for (const auto& rec : d.records) {
      auto b = ormek_chain_log::chain_log::decode_record(rec);
      if (!b) bc::die("decode");
      if (!ormek_finality::producer_signing::check_producer_on_apply(b->header, ormek_node::producers::pins_of(gate), gate.genesis_hash).ok())
        bc::die("gate");
      const uint64_t h = b->height();
      if (!tip.apply_with_schedule(std::move(*b), ormek_state::MASTER_WALLET_ROTATIONS, gate).ok()) bc::die("apply");
      (void)log.append(h, vesk_core::Bytes(rec));
    }
    record_secs("gossip_before", std::chrono::duration<double>(Clock::now() - t0).count(), st);
    if (tip.next_height() != kGossipBlocks + 1) bc::die("short");
  }
}

void BM_IntakeGossip(benchmark::State& st) {
  const Data& d = data();
  for (auto _ : st) {
    ChainTip tip = d.base;
    arms::ChainLogAppend log{[](vesk_core::ByteSpan) -> vesk_core::Result<void, std::string> { return {}; }, null_file()};
    arms::GossipBlocks g{fresh_gate(), &log, null_file()};
    bool halted = false;
    const auto t0 = Clock::now();
    const ormek_pipeline::intake::Origin origin{"12D3KooWbench", ormek_pipeline::intake::Road::Gossip};
    for (const auto& rec : d.records)
      if (g.offer(rec, origin, tip, halted, nullptr).outcome != ormek_pipeline::intake::Outcome::Applied) bc::die("offer");
    record_secs("gossip", std::chrono::duration<double>(Clock::now() - t0).count(), st);
    if (tip.next_height() != kGossipBlocks + 1) bc::die("short");
  }
}

void BM_IntakeGossipOffLoop(benchmark::State& st) {
  const Data& d = data();
  for (auto _ : st) {
    ChainTip tip = d.base;
    arms::ChainLogAppend log{[](vesk_core::ByteSpan) -> vesk_core::Result<void, std::string> { return {}; }, null_file()};
    const auto gate = fresh_gate();
    arms::GossipBlocks g{gate, &log, null_file()};
    g.checks = std::make_shared<arms::BodyChecks>(gate, nullptr);
    bool halted = false;
    size_t refused = 0;
    auto take = [&](std::vector<arms::BodyChecks::Checked> ready) {
      for (auto& c : ready)
        if (g.take_checked(std::move(c), tip, halted, nullptr).outcome != ormek_pipeline::intake::Outcome::Applied) ++refused;
    };
    const auto t0 = Clock::now();
    for (const auto& rec : d.records) {
      // A peer's records in check at once are bounded: the next waits for the oldest.
      if (g.checks->in_check() + 1 >= arms::BodyChecks::kPerPeer) take(g.checks->take_all());
      g.on_gossip_block(rec, "12D3KooWbench", tip, halted, nullptr);
      take(g.checks->take());
    }
    take(g.checks->take_all());
    record_secs("gossip_offloop", std::chrono::duration<double>(Clock::now() - t0).count(), st);
    if (refused || g.checks_full || tip.next_height() != kGossipBlocks + 1) bc::die("short");
  }
}

// A DAG road's world with nobody in it: no peers to ask, publishing goes nowhere.
struct QuietDagPorts final : arms::DagPorts {
  arms::Instant now() override { return Clock::now(); }
  std::vector<std::string> connected_peers() override { return {}; }
  void fetch_parents(const std::string&, std::vector<vesk_core::Hash32>) override {}
  vesk_core::Result<void, std::string> publish(const char*, vesk_core::Bytes) override { return {}; }
  void applied(const ChainTip&) override {}
};

// The honest records into a DAG road: the loop decoding each body (`off_loop` false, the
// road before) or the workers (a peer's records in check bounded as on a node). Final
// depth 8 (the devnet's) unless ORMEK_DAG_FINAL_DEPTH says otherwise.
void dag_gossip(benchmark::State& st, bool off_loop) {
  const Data& d = data();
  // The devnet's final depth (unless the caller set one): blocks settle as they come.
  ::setenv("ORMEK_DAG_FINAL_DEPTH", "8", 0);
  for (auto _ : st) {
    ChainTip tip = d.base;
    arms::ChainLogAppend log{[](vesk_core::ByteSpan) -> vesk_core::Result<void, std::string> { return {}; }, null_file()};
    QuietDagPorts ports;
    const auto gate = fresh_gate();
    arms::DagRoad road({}, gate, &log, &ports, tip, null_file());
    if (off_loop) road.checks = std::make_shared<arms::BodyChecks>(gate, nullptr);
    size_t refused = 0;
    auto take = [&](std::vector<arms::BodyChecks::Checked> ready) {
      for (auto& c : ready) {
        const auto o = road.take_checked(std::move(c), tip).outcome;
        refused += o == ormek_pipeline::intake::Outcome::RefusedHeader || o == ormek_pipeline::intake::Outcome::RefusedBody;
      }
    };
    const auto t0 = Clock::now();
    for (const auto& rec : d.records) {
      if (off_loop && road.checks->in_check() + 1 >= arms::BodyChecks::kPerPeer) take(road.checks->take_all());
      road.on_gossip_block(rec, "12D3KooWbench", tip);
      if (off_loop) take(road.checks->take());
    }
    if (off_loop) take(road.checks->take_all());
    record_secs(off_loop ? "dag_offloop" : "dag_before", std::chrono::duration<double>(Clock::now() - t0).count(), st);
    // Both roads applied the same blocks: all but the few the braid has not made final.
    if (refused || road.checks_full || road.counters.rejected || road.counters.received != kGossipBlocks ||
        road.counters.applied + 64 < kGossipBlocks)
      bc::die("dag gossip: " + std::to_string(road.counters.applied) + " applied, " + std::to_string(refused) +
              " refused, " + std::to_string(road.counters.rejected) + " rejected");
    g_secs[off_loop ? "dag_offloop_applied" : "dag_before_applied"].push_back(double(road.counters.applied));
  }
}
void BM_IntakeDagGossipBefore(benchmark::State& st) { dag_gossip(st, false); }
void BM_IntakeDagGossipOffLoop(benchmark::State& st) { dag_gossip(st, true); }

// The genuine header of the first block over a forged body of shape `shape`.
const vesk_core::Bytes& forged_record(int shape) {
  static std::map<int, vesk_core::Bytes> made;
  auto it = made.find(shape);
  if (it != made.end()) return it->second;
  Block b = data().blocks[0];
  if (shape == 0) {
    for (size_t i = 0; i < 60000; ++i) {
      ormek_events::Send e;
      e.amount = i + 1;
      b.transition.mutations.push_back(ormek_state::PushEventHash{ormek_events::OrmekEvent::leaf_hash(e)});
      if (i + 1 == 60000) e.fee = 9;
      b.events.push_back(e);
    }
  } else {
    b.events.clear();
    b.transition.mutations.assign(chain_log::kMaxBlockElements - 1, ormek_state::PushEventHash{vesk_core::Hash32{0x11}});
  }
  auto rec = chain_log::encode_record(b);
  if (!rec.ok()) bc::die("forged record");
  return made.emplace(shape, std::move(*rec)).first->second;
}

double thousand_verifications_secs() {
  const auto key = vesk_sqisign::ed25519::keypair_from_seed(vesk_sqisign::ed25519::Seed{7});
  const vesk_core::Bytes msg(200, 0x42);
  const auto sig = vesk_sqisign::ed25519::sign(key, msg);
  const auto t0 = Clock::now();
  size_t ok = 0;
  for (int i = 0; i < 1000; ++i) ok += vesk_sqisign::ed25519::verify_plain(key.public_key, msg, sig);
  if (ok != 1000) bc::die("verify");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_IntakeForged(benchmark::State& st) {
  const Data& d = data();
  const int shape = int(st.range(0));
  const auto& rec = forged_record(shape);
  const std::string tag = "forged" + std::to_string(shape);
  for (auto _ : st) {
    const auto gate = fresh_gate();
    arms::ChainLogAppend log{[](vesk_core::ByteSpan) -> vesk_core::Result<void, std::string> { return {}; }, null_file()};
    bool halted = false;
    // Now: the loop's two calls, the workers' time between them not counted.
    ChainTip tip = d.base;
    arms::GossipBlocks g{gate, &log, null_file()};
    g.checks = std::make_shared<arms::BodyChecks>(gate, nullptr);
    auto t0 = Clock::now();
    g.on_gossip_block(rec, "12D3KooWforger", tip, halted, nullptr);
    double loop = std::chrono::duration<double>(Clock::now() - t0).count();
    auto ready = g.checks->take_all();
    if (ready.size() != 1) bc::die("forged: no verdict");
    t0 = Clock::now();
    const auto v = g.take_checked(std::move(ready[0]), tip, halted, nullptr);
    loop += std::chrono::duration<double>(Clock::now() - t0).count();
    if (v.outcome == ormek_pipeline::intake::Outcome::Applied) bc::die("forged: applied");
    // Before: the loop decoded and checked the body itself.
    ChainTip tip2 = d.base;
    arms::GossipBlocks before{fresh_gate(), &log, null_file()};
    t0 = Clock::now();
    const auto w = before.offer(rec, {"12D3KooWforger", ormek_pipeline::intake::Road::Gossip}, tip2, halted, nullptr);
    const double inline_secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (w.outcome == ormek_pipeline::intake::Outcome::Applied) bc::die("forged: applied");
    const double verify = thousand_verifications_secs();
    record_secs(tag + "_loop", loop, st);
    g_secs[tag + "_inline"].push_back(inline_secs);
    g_secs[tag + "_verify"].push_back(verify);
  }
}

void BM_IntakeEventsCheck(benchmark::State& st) {
  const Data& d = data();
  for (auto _ : st) {
    const auto t0 = Clock::now();
    for (const auto& b : d.blocks)
      if (!ormek_pipeline::chain::check_events(b).ok()) bc::die("events");
    record_secs("events", std::chrono::duration<double>(Clock::now() - t0).count(), st);
  }
}

void BM_ReplayUngated(benchmark::State& st) {
  const Data& d = data();
  for (auto _ : st) {
    ChainTip tip;
    const double cpu0 = process_cpu_secs();
    const auto t0 = Clock::now();
    auto r = ormek_chain_log::chain_log::ChainLog::replay(d.dir, [&](Block&& b) { (void)ormek_pipeline::block::apply_committed(tip, std::move(b)); });
    record_secs("replay_ungated", std::chrono::duration<double>(Clock::now() - t0).count(), st);
    g_secs["replay_ungated_cpu"].push_back(process_cpu_secs() - cpu0);
    if (!r.ok() || tip.next_height() != log_blocks()) bc::die("replay");
  }
}

void BM_ReplayGated(benchmark::State& st) {
  const Data& d = data();
  for (auto _ : st) {
    ChainTip tip;
    const auto door = ormek_pipeline::block::replay_door(fresh_gate());
    const double cpu0 = process_cpu_secs();
    const auto t0 = Clock::now();
    auto r = ormek_chain_log::chain_log::ChainLog::replay(d.dir, [&](Block&& b) { (void)door.apply(tip, std::move(b)); }, door.prepare);
    record_secs("replay_gated", std::chrono::duration<double>(Clock::now() - t0).count(), st);
    g_secs["replay_gated_cpu"].push_back(process_cpu_secs() - cpu0);
    if (!r.ok() || tip.next_height() != log_blocks()) bc::die("replay");
  }
}

const bool g_registered = [] {
  using Fn = void (*)(benchmark::State&);
  auto add = [](const std::string& name, Fn fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  };
  add("BM_IntakeGossip/warmup", BM_IntakeGossip);
  add("BM_ReplayUngated/warmup", BM_ReplayUngated);
  add("BM_IntakeDagGossipBefore/warmup", BM_IntakeDagGossipBefore);
  for (int r = 0; r < rounds(); ++r) {
    const std::string round = "/round:" + std::to_string(r + 1);
    // Alternate which of a pair goes first.
    if (r % 2 == 0) {
      add("BM_IntakeGossipBefore" + round, BM_IntakeGossipBefore);
      add("BM_IntakeGossip" + round, BM_IntakeGossip);
      add("BM_IntakeGossipOffLoop" + round, BM_IntakeGossipOffLoop);
    } else {
      add("BM_IntakeGossipOffLoop" + round, BM_IntakeGossipOffLoop);
      add("BM_IntakeGossip" + round, BM_IntakeGossip);
      add("BM_IntakeGossipBefore" + round, BM_IntakeGossipBefore);
    }
    if (r % 2 == 0) {
      add("BM_IntakeDagGossipBefore" + round, BM_IntakeDagGossipBefore);
      add("BM_IntakeDagGossipOffLoop" + round, BM_IntakeDagGossipOffLoop);
    } else {
      add("BM_IntakeDagGossipOffLoop" + round, BM_IntakeDagGossipOffLoop);
      add("BM_IntakeDagGossipBefore" + round, BM_IntakeDagGossipBefore);
    }
    for (int shape : {0, 1})
      benchmark::RegisterBenchmark(("BM_IntakeForged/" + std::to_string(shape) + round).c_str(), BM_IntakeForged)
          ->Arg(shape)
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    add("BM_IntakeEventsCheck" + round, BM_IntakeEventsCheck);
    if (r % 2 == 0) {
      add("BM_ReplayUngated" + round, BM_ReplayUngated);
      add("BM_ReplayGated" + round, BM_ReplayGated);
    } else {
      add("BM_ReplayGated" + round, BM_ReplayGated);
      add("BM_ReplayUngated" + round, BM_ReplayUngated);
    }
  }
  return true;
}();

struct Report {
  ~Report() {
    auto ratios = [](const char* ours, const char* peer) {
      const auto& a = g_secs[ours];
      const auto& b = g_secs[peer];
      std::vector<double> r;
      // The warm-up passes come first in `a` or `b`: pair the counted passes from the end.
      const size_t n = std::min(a.size(), b.size());
      for (size_t i = 0; i < n; ++i) r.push_back(b[b.size() - n + i] / a[a.size() - n + i]);
      std::sort(r.begin(), r.end());
      return r;
    };
    auto print = [&](const char* what, const char* ours, const char* peer) {
      auto r = ratios(ours, peer);
      if (r.empty()) return;
      std::fprintf(stderr, "%s: %.3fx (least %.3fx, most %.3fx, %zu pairs)\n", what, r[r.size() / 2], r.front(),
                   r.back(), r.size());
    };
    if (g_secs.empty()) return;
    const auto med = [](std::vector<double> v) {
      if (v.empty()) return 0.0;
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::fprintf(stderr, "\nintake of %zu gossip blocks: before %.1f ms, now %.1f ms, events check alone %.1f ms\n",
                 kGossipBlocks, 1e3 * med(g_secs["gossip_before"]), 1e3 * med(g_secs["gossip"]),
                 1e3 * med(g_secs["events"]));
    print("gossip intake, speed against the road before (>= 0.95x wanted)", "gossip", "gossip_before");
    std::fprintf(stderr, "gossip intake with the bodies on the workers: %.1f ms\n", 1e3 * med(g_secs["gossip_offloop"]));
    print("gossip intake, bodies on the workers, against the loop decoding them (>= 0.95x wanted)", "gossip_offloop",
          "gossip");
    if (!g_secs["dag_before"].empty() && !g_secs["dag_offloop"].empty()) {
      std::fprintf(stderr, "DAG road, %zu gossip blocks: the loop decoding them %.1f ms, on the workers %.1f ms (%.0f and %.0f applied)\n",
                   kGossipBlocks, 1e3 * med(g_secs["dag_before"]), 1e3 * med(g_secs["dag_offloop"]),
                   med(g_secs["dag_before_applied"]), med(g_secs["dag_offloop_applied"]));
      print("DAG gossip intake, bodies on the workers, against the loop decoding them (>= 0.95x wanted)", "dag_offloop",
            "dag_before");
    }
    for (const char* tag : {"forged0", "forged1"}) {
      const std::string t = tag;
      std::fprintf(stderr, "%s: the loop's time %.3f ms (decoding it itself %.1f ms), 1,000 Ed25519 verifications %.1f ms\n",
                   tag, 1e3 * med(g_secs[t + "_loop"]), 1e3 * med(g_secs[t + "_inline"]), 1e3 * med(g_secs[t + "_verify"]));
      print(("  " + t + ": 1,000 verifications against the loop's time now (>= 1x wanted)").c_str(), (t + "_loop").c_str(),
            (t + "_verify").c_str());
      print(("  " + t + ": 1,000 verifications against the loop decoding it (before)").c_str(), (t + "_inline").c_str(),
            (t + "_verify").c_str());
    }
    std::fprintf(stderr, "replay of %llu blocks: ungated %.1f ms (CPU %.1f ms), gated %.1f ms (CPU %.1f ms)\n",
                 (unsigned long long)log_blocks(), 1e3 * med(g_secs["replay_ungated"]),
                 1e3 * med(g_secs["replay_ungated_cpu"]), 1e3 * med(g_secs["replay_gated"]),
                 1e3 * med(g_secs["replay_gated_cpu"]));
    print("replay with the gate, speed against the replay without it (>= 0.9x wanted)", "replay_gated",
          "replay_ungated");
  }
} g_report;

}  // namespace

