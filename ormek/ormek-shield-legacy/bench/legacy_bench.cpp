// Legacy spends: v5 and v6 proofs on one core and all cores beside the engine's own
// figure (a degree-7 system of the same 33 x 2048 shape, proved in the same run; counter
// "ratio" = our time / peer time), wire verification (v5, v4 through the fallback, v6),
// independent proofs on all cores, and the tree rebuild of build_spend beside 32,767
// single compress2 calls ("ratio" = rebuild time / calls time).
//   ormek-shield-legacy-bench
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "ormek_shield/tree_v1.hpp"
#include "ormek_shield/v7_params.hpp"
#include "ormek_shield_legacy/legacy_wire_verify.hpp"
#include "ormek_shield_legacy/spend_full_v5.hpp"
#include "ormek_shield_legacy/spend_full_v6.hpp"
#include "vesk_stark/prover.hpp"

using namespace ormek_shield;
using note_v1::to_wire;
using note_v1::Wire32;

namespace {

const vesk_stark::ProofOptions kOpts = v7_params::proof_options();
size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }
using Clock = std::chrono::steady_clock;
double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Depth-15 witnesses in a pool of 2^15 leaves.
struct Witness {
  note_v1::Note n{Felt(1000), Felt(21), Felt(22)}, m{Felt(200), Felt(23), Felt(24)};
  std::array<OutputNoteV1, 2> outs{OutputNoteV1{Felt(600), Felt(11), Felt(12)}, OutputNoteV1{Felt(300), Felt(13), Felt(14)}};
  // 600 + fee + 500 = 700 + 400 + fee.
  std::array<note_v1::Note, 2> ins6{note_v1::Note{Felt(600 + spend_full_v6::kFee), Felt(1), Felt(2)},
                                    note_v1::Note{Felt(500), Felt(3), Felt(4)}};
  std::array<OutputNoteV1, 2> outs6{OutputNoteV1{Felt(700), Felt(11), Felt(12)}, OutputNoteV1{Felt(400), Felt(13), Felt(14)}};
  std::vector<Felt> leaves;
  Felt root;
  membership::MerklePath p0, p1;
  Witness() {
    leaves.assign(note_v1::kPoolCapacity, note_v1::padding_leaf());
    leaves[5] = n.commitment();
    leaves[100] = ins6[0].commitment();
    leaves[9000] = ins6[1].commitment();
    auto tree = note_v1::ShieldedPoolTree::build(leaves).value();
    root = tree.root();
    p0 = tree.path(100);
    p1 = tree.path(9000);
    v5_path = tree.path(5);
  }
  membership::MerklePath v5_path;
  vesk_stark::TraceTable v5_trace() const {
    return spend_full_v5::build_spend_full_v5_trace(n.value, n.blinding, n.spend_key, Felt(100), outs, v5_path, kOpts);
  }
  vesk_stark::TraceTable v6_trace() const {
    return spend_full_v6::SpendV6Witness::make(root, ins6, outs6, {&p0, &p1}).value().build_trace(84);
  }
};

const Witness& witness() {
  static const Witness w;
  return w;
}

// The engine's peer: 33 columns, each x' = (x + i)^7 + y of its neighbour, 2048 rows.
class PeerAir final : public vesk_stark::AirBase<PeerAir> {
 public:
  explicit PeerAir(size_t n) : AirBase(vesk_stark::TraceInfo{33, n, {}}) {}
  std::vector<vesk_stark::TransitionDegree> transition_degrees() const override {
    return std::vector<vesk_stark::TransitionDegree>(33, vesk_stark::TransitionDegree{7, {}});
  }
  std::vector<vesk_stark::Assertion> assertions() const override { return {{0, 0, Felt(1)}}; }
  std::vector<Felt> public_inputs() const override { return {Felt(1)}; }
  template <class E>
  void eval(std::span<const E> c, std::span<const E> n, std::span<const E>, std::span<E> out) const {
    for (size_t i = 0; i < 33; ++i) {
      const E s = c[i] + E::from_base(Felt(i));
      const E s2 = s * s;
      out[i] = n[i] - (s2 * s2 * s2 * s + c[(i + 1) % 33]);
    }
  }
  static vesk_stark::TraceTable trace(size_t n) {
    vesk_stark::TraceTable t(33, n);
    for (size_t i = 0; i < 33; ++i) t.at(0, i) = Felt(i + 1);
    for (size_t r = 0; r + 1 < n; ++r)
      for (size_t i = 0; i < 33; ++i) t.at(r + 1, i) = (t.at(r, i) + Felt(i)).pow(7) + t.at(r, (i + 1) % 33);
    return t;
  }
};

// range(0): 5 or 6; range(1): threads (0 = all cores). Proves ours and the peer in turn.
void BM_LegacyProve(benchmark::State& state) {
  const size_t threads = state.range(1) == 0 ? cores() : size_t(state.range(1));
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
  const Witness& w = witness();
  const bool v6 = state.range(0) == 6;
  const auto peer_trace = PeerAir::trace(2048);
  const PeerAir peer(2048);
  double ours = 0, theirs = 0, build = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto trace = v6 ? w.v6_trace() : w.v5_trace();
    build += secs(t0, Clock::now());
    auto p = v6 ? spend_full_v6::SpendFullV6Prover(kOpts).prove(trace) : spend_full_v5::SpendFullV5Prover(kOpts).prove(trace);
    const auto t1 = Clock::now();
    auto q = vesk_stark::prove(peer, peer_trace, kOpts);
    const auto t2 = Clock::now();
    if (!p.ok() || !q.ok()) state.SkipWithError("prove failed");
    bytes = vesk_stark::serialize_proof(*p).size();
    ours += secs(t0, t1);
    theirs += secs(t1, t2);
  }
  state.counters["ours_ms"] = 1e3 * ours / state.iterations();
  state.counters["trace_ms"] = 1e3 * build / state.iterations();
  state.counters["peer_ms"] = 1e3 * theirs / state.iterations();
  state.counters["ratio"] = ours / theirs;
  state.counters["proof_KB"] = bytes / 1024.0;
}
BENCHMARK(BM_LegacyProve)->Args({5, 1})->Args({6, 1})->Args({5, 0})->Args({6, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// Independent v5 proofs, one per benchmark thread, each on one core.
void BM_LegacyProveIndependent(benchmark::State& state) {
  static tbb::global_control* gc = nullptr;
  if (state.thread_index() == 0 && !gc) gc = new tbb::global_control(tbb::global_control::max_allowed_parallelism, 1);
  const Witness& w = witness();
  for (auto _ : state) {
    auto trace = w.v5_trace();
    auto p = spend_full_v5::SpendFullV5Prover(kOpts).prove(trace);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LegacyProveIndependent)->Threads(1)->Threads(int(cores()))->Unit(benchmark::kMillisecond)->UseRealTime();

struct WireSpend {
  Wire32 anchor;
  std::vector<Wire32> nfs;
  unsigned __int128 fee;
  std::vector<Wire32> outs;
  vesk_core::Bytes proof;
};

// range(0): 5 = a v5 proof, 4 = a v4 proof (through the fallback), 6 = a v6 proof.
const WireSpend& wire_spend(int which) {
  static std::mutex mu;
  static std::map<int, WireSpend> cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find(which); it != cache.end()) return it->second;
  const Witness& w = witness();
  WireSpend s;
  if (which == 6) {
    auto t = w.v6_trace();
    const auto in = spend_full_v6::public_inputs_from_trace(t);
    s = {to_wire(in.anchor), {to_wire(in.nullifier1), to_wire(in.nullifier2)}, in.fee.value(),
         {to_wire(in.output_commitment1), to_wire(in.output_commitment2)},
         vesk_stark::serialize_proof(*spend_full_v6::SpendFullV6Prover(kOpts).prove(t))};
  } else {
    auto t = w.v5_trace();
    const auto in = spend_full_v5::public_inputs_from_trace(t);
    vesk_stark::Proof proof;
    if (which == 5) {
      proof = *spend_full_v5::SpendFullV5Prover(kOpts).prove(t);
    } else {
      vesk_stark::TraceTable half(33, t.length() / 2);
      for (size_t r = 0; r < half.length(); ++r)
        for (size_t c = 0; c < 33; ++c) half.at(r, c) = t.at(r, c);
      proof = *vesk_stark::prove(spend_full_v4::SpendFullV4Air({33, half.length(), {}}, in, kOpts), half, kOpts);
    }
    s = {to_wire(in.anchor), {to_wire(in.nullifier)}, in.fee.value(),
         {to_wire(in.output_commitment1), to_wire(in.output_commitment2)}, vesk_stark::serialize_proof(proof)};
  }
  return cache.emplace(which, std::move(s)).first->second;
}

void BM_LegacyVerifyWire(benchmark::State& state) {
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, 1);
  const WireSpend& s = wire_spend(int(state.range(0)));
  for (auto _ : state) {
    auto r = note_v1::verify_spend_wire_multi_impl(s.anchor, s.nfs, s.fee, s.outs, s.proof);
    if (!r.ok()) state.SkipWithError("verification failed");
  }
  state.counters["proof_KB"] = s.proof.size() / 1024.0;
}
BENCHMARK(BM_LegacyVerifyWire)->Arg(5)->Arg(4)->Arg(6)->Unit(benchmark::kMicrosecond);

// The tree rebuild of build_spend (32,767 compressions) beside 32,767 compress2 calls.
void BM_TreeRebuildVsCompress2(benchmark::State& state) {
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, 1);
  const Witness& w = witness();
  double tree = 0, calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto t = note_v1::ShieldedPoolTree::build(w.leaves);
    benchmark::DoNotOptimize(t);
    const auto t1 = Clock::now();
    Felt x(1), y(2);
    for (size_t i = 0; i + 1 < note_v1::kPoolCapacity; ++i) {
      x = mimc::compress2(x, y);
      y = y + Felt(1);
    }
    benchmark::DoNotOptimize(x);
    const auto t2 = Clock::now();
    tree += secs(t0, t1);
    calls += secs(t1, t2);
  }
  state.counters["rebuild_ms"] = 1e3 * tree / state.iterations();
  state.counters["calls_ms"] = 1e3 * calls / state.iterations();
  state.counters["ratio"] = tree / calls;
}
BENCHMARK(BM_TreeRebuildVsCompress2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
