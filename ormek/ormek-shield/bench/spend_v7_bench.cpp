// v7 spends: trace + hiding proof per circuit (one core and all cores), verification,
// proof sizes, independent proofs side by side on all cores, a builder over a full pool,
// and the foreign-envelope scan rate beside libsodium's X25519 rate.
//   ormek-shield-bench --benchmark_filter=V7
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <tbb/global_control.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "ormek_shield/spend_full_v7.hpp"
#include "ormek_shield/spend_full_v7_2.hpp"
#include "ormek_shield/spend_full_v7_k.hpp"
#include "ormek_shield/tree_v7.hpp"
#include "ormek_shield/v7_params.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "ormek_shield/wire_verify.hpp"

using namespace ormek_shield;

namespace {

const vesk_stark::ProofOptions kOpts = v7_params::proof_options();

size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// k notes of one key in a pool of 2^15 leaves (the rest padding).
struct Witness {
  std::vector<NoteV7> notes;
  std::vector<MerklePathV7> paths;
  std::array<OutputNoteV7, 2> outs;
  Felt pv{10};
  explicit Witness(size_t k) {
    std::map<uint64_t, Digest4> leaves;
    uint64_t total = 0;
    for (size_t i = 0; i < k; ++i) {
      notes.push_back(NoteV7::create(1000 + i, {i, 2, 3, 4}, {5, 6, 7, 8}).value());
      leaves[i * 1000 + 3] = notes.back().commitment();
      total += 1000 + i;
    }
    std::vector<Digest4> all(note_v7::kPoolCapacity, note_v7::padding_leaf());
    for (auto& [p, d] : leaves) all[p] = d;
    auto tree = note_v7::PoolTreeV7::build(all).value();
    for (auto& [p, d] : leaves) paths.push_back(tree.path(p).value());
    outs = {OutputNoteV7{Digest4{{Felt(1), Felt(2), Felt(3), Felt(4)}}, Digest4{{Felt(9), Felt(9), Felt(9), Felt(9)}},
                         Felt(total - 10 - 400)},
            OutputNoteV7{Digest4{{Felt(5), Felt(2), Felt(3), Felt(4)}}, Digest4{{Felt(8), Felt(9), Felt(9), Felt(9)}},
                         Felt(400)}};
  }
  vesk_core::Result<vesk_stark::Proof, zk_mask::HidingError> prove() const {
    const size_t k = notes.size();
    if (k == 1)
      return spend_full_v7::SpendFullV7Prover(kOpts).prove_hiding(
          spend_full_v7::build_spend_full_v7_trace(notes[0], paths[0], pv, outs, kOpts));
    if (k == 2)
      return spend_full_v7_2::SpendFullV7x2Prover(kOpts).prove_hiding(spend_full_v7_2::build_spend_full_v7x2_trace(
          {notes[0], notes[1]}, {paths[0], paths[1]}, pv, outs, kOpts));
    return spend_full_v7_k::SpendFullV7kProver(kOpts).prove_hiding(
        spend_full_v7_k::build_spend_full_v7k_trace(notes, paths, pv, outs, kOpts));
  }
};

const Witness& witness(size_t k) {
  static std::map<size_t, Witness> cache;
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto it = cache.find(k);
  if (it == cache.end()) it = cache.emplace(k, Witness(k)).first;
  return it->second;
}

// range(0): inputs (1, 2 = merge, 4, 7 = wide); range(1): TBB threads (0 = all cores).
void BM_V7Prove(benchmark::State& state) {
  const size_t threads = state.range(1) == 0 ? cores() : size_t(state.range(1));
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
  const Witness& w = witness(size_t(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto p = w.prove();
    if (!p.ok()) state.SkipWithError("prove failed");
    bytes = vesk_stark::serialize_proof(*p).size();
  }
  state.counters["proof_bytes"] = double(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_V7Prove)
    ->ArgsProduct({{1, 2, 4, 7}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Independent single-threaded proofs, one per benchmark thread: compare the items/s of
// threads:1 and threads:N (goal: N threads >= 0.8 x N x one thread).
void BM_V7ProveIndependent(benchmark::State& state) {
  static tbb::global_control* gc = nullptr;
  if (state.thread_index() == 0 && !gc) gc = new tbb::global_control(tbb::global_control::max_allowed_parallelism, 1);
  const Witness& w = witness(1);
  for (auto _ : state) benchmark::DoNotOptimize(w.prove());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_V7ProveIndependent)->ThreadRange(1, 64)->Unit(benchmark::kMillisecond)->UseRealTime();

struct WireParts {
  Digest4 anchor;
  std::vector<note_v1::Wire32> nfs, outs;
  vesk_core::Bytes proof;
};

const WireParts& wire(size_t k) {
  static std::map<size_t, WireParts> cache;
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto it = cache.find(k);
  if (it != cache.end()) return it->second;
  const Witness& w = witness(k);
  WireParts parts;
  std::vector<MerklePathV7> ps = w.paths;
  Digest4 node = ps[0].leaf;
  for (size_t l = 0; l < 15; ++l)
    node = ps[0].directions[l] ? note_v7::merge(ps[0].siblings[l], node) : note_v7::merge(node, ps[0].siblings[l]);
  parts.anchor = node;
  for (size_t i = 0; i < k; ++i) {
    uint64_t pos = 0;
    for (size_t l = 0; l < 15; ++l) pos |= uint64_t(ps[i].directions[l]) << l;
    parts.nfs.push_back(w.notes[i].nullifier(pos).to_wire());
  }
  parts.outs = {w.outs[0].commitment().to_wire(), w.outs[1].commitment().to_wire()};
  parts.proof = vesk_stark::serialize_proof(*w.prove());
  return cache.emplace(k, std::move(parts)).first->second;
}

void BM_V7VerifyWire(benchmark::State& state) {
  static tbb::global_control* gc = nullptr;
  if (state.thread_index() == 0 && !gc) gc = new tbb::global_control(tbb::global_control::max_allowed_parallelism, 1);
  const WireParts& p = wire(size_t(state.range(0)));
  const auto anchor = p.anchor.to_wire();
  for (auto _ : state) {
    auto r = note_v1::verify_spend_wire_v7(anchor, p.nfs, 10, p.outs, p.proof);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_V7VerifyWire)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_V7VerifyWire)->Arg(1)->ThreadRange(1, 64)->Unit(benchmark::kMicrosecond)->UseRealTime();

// build_spend_v7 over a full pool of 32,768 leaves; range(0): TBB threads (0 = all).
void BM_V7BuilderFullPool(benchmark::State& state) {
  const size_t threads = state.range(0) == 0 ? cores() : size_t(state.range(0));
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
  wallet_v7::Seed seed{};
  seed[0] = 3;
  const wallet_v7::AccountV7 acct(seed);
  std::vector<note_v1::Wire32> leaves(note_v7::kPoolCapacity);
  for (size_t i = 0; i < leaves.size(); ++i) leaves[i][0] = uint8_t(i), leaves[i][1] = uint8_t(i >> 8);
  leaves[12345] = acct.note(0, 5000)->commitment().to_wire();
  wallet_v7::NoteStoreV7 base;
  base.record_derived(0, 5000, acct.blinding(0));
  base.notes[0].position = 12345;
  const std::vector<wallet_v7::OutputRequest> outs{{3000, acct.owner_pk()}, {1000, Digest4{}}};
  for (auto _ : state) {
    auto store = base;
    auto r = wallet_v7::build_spend_v7(acct, store, leaves, note_v7::kPoolCapacity, 0, 1000, outs);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_V7BuilderFullPool)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Foreign envelopes through scan_ciphertexts against libsodium's X25519 (the pre-check
// costs one scalar multiplication per envelope); counter "ratio" = scan rate / sodium rate.
void BM_V7ScanForeignVsSodium(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  wallet_v7::Seed mine{}, theirs{};
  mine[0] = 1;
  theirs[0] = 2;
  const wallet_v7::AccountV7 me(mine), other(theirs);
  std::vector<std::string> page;
  for (size_t i = 0; i < 256; ++i)
    page.push_back(wallet_v7::seal_output_v7(i, me.blinding(i), other.pk_enc_hex(), "").value());
  const auto id = me.enc_identity();
  std::array<uint8_t, 32> q{}, n{}, point{};
  n[0] = 9;
  point[0] = 9;
  double scan_s = 0, sodium_s = 0;
  size_t envelopes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    wallet_v7::NoteStoreV7 store;
    benchmark::DoNotOptimize(store.scan_ciphertexts(id, page));
    auto t1 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < page.size(); ++i) {
      n[1] = uint8_t(i);
      benchmark::DoNotOptimize(crypto_scalarmult(q.data(), n.data(), point.data()));
    }
    auto t2 = std::chrono::steady_clock::now();
    scan_s += std::chrono::duration<double>(t1 - t0).count();
    sodium_s += std::chrono::duration<double>(t2 - t1).count();
    envelopes += page.size();
  }
  state.counters["scan_per_s"] = double(envelopes) / scan_s;
  state.counters["sodium_x25519_per_s"] = double(envelopes) / sodium_s;
  state.counters["ratio"] = sodium_s / scan_s;
}
BENCHMARK(BM_V7ScanForeignVsSodium)->Unit(benchmark::kMillisecond);

}  // namespace


