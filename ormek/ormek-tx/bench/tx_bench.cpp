// Transaction throughput: signed transactions decoded from JSON and verified, on one core
// and on all cores, beside libsodium's single verify of the same signatures (the peer);
// mempool ingest (check + admit), admission alone and pull rates. The all-cores figure is
// also printed against the goal of 50,000 Ed25519 transactions per second on 8 cores.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "ormek_tx/mempool.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "ormek_tx/tx_json.hpp"
#include "vesk_codec/codec.hpp"

namespace {

using namespace ormek_tx;

struct Corpus {
  std::vector<SignedTx> txs;
  std::vector<Bytes> docs;  // the same envelopes as JSON text
  Corpus() {
    const size_t n = 8192, wallets = 64;
    std::vector<Ed25519Wallet> ws;
    for (size_t i = 0; i < wallets; ++i) ws.push_back(ed25519_keygen());
    for (size_t i = 0; i < n; ++i) {
      const Ed25519Wallet& w = ws[i % wallets];
      Bytes32 to{};
      to[0] = uint8_t(i);
      SignedTx s = ed25519_sign_tx(Send{w.wallet_id, to, u128(1000 + i), Bytes32{}, 10}, w.seed, w.public_key);
      s.nonce = i;
      docs.push_back(vesk_codec::to_json(s));
      txs.push_back(std::move(s));
    }
  }
};
const Corpus& corpus() {
  static Corpus c;
  return c;
}

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

double g_sodium = 0;

void BM_LibsodiumVerify_1core(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const auto& txs = corpus().txs;
  std::vector<Hash32> ids;
  for (const SignedTx& t : txs) ids.push_back(OrmekTx::hash(t.tx));
  size_t i = 0, done = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    size_t k = i++ % txs.size();
    int r = crypto_sign_verify_detached(txs[k].sig.data(), ids[k].data(), 32, txs[k].pubkey.data());
    benchmark::DoNotOptimize(r);
    ++done;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  g_sodium = done / secs;
  state.SetItemsProcessed(int64_t(done));
}

// The peer on all cores: libsodium's single verify of the same signatures, the corpus
// split over one thread per core (what the parallel check would reach with it).
void BM_LibsodiumVerify_allcores(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const auto& txs = corpus().txs;
  std::vector<Hash32> ids;
  for (const SignedTx& t : txs) ids.push_back(OrmekTx::hash(t.tx));
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (Chunk c : partition_chunks(txs.size(), cores()))
      ts.emplace_back([&, c] {
        for (size_t k = c.begin; k < c.begin + c.size; ++k)
          benchmark::DoNotOptimize(crypto_sign_verify_detached(txs[k].sig.data(), ids[k].data(), 32, txs[k].pubkey.data()));
      });
    for (auto& t : ts) t.join();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * txs.size()));
}

// Decode one JSON envelope and verify it, one after another on one thread.
void BM_DecodeVerify_1core(benchmark::State& state) {
  const auto& docs = corpus().docs;
  size_t i = 0;
  for (auto _ : state) {
    auto s = tx_json::parse_signed(docs[i++ % docs.size()]);
    bool ok = s && SignedTx::verify_signature(*s).ok();
    if (!ok) state.SkipWithError("a corpus transaction did not verify");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Decode a batch of envelopes in parallel, then verify_partition_parallel on all cores.
void BM_DecodeVerify_allcores(benchmark::State& state) {
  const auto& docs = corpus().docs;
  const size_t n = docs.size();
  unsigned p = cores();
  for (auto _ : state) {
    std::vector<SignedTx> txs(n);
    std::vector<std::thread> ts;
    for (Chunk c : partition_chunks(n, p))
      ts.emplace_back([&, c] {
        for (size_t k = c.begin; k < c.begin + c.size; ++k) txs[k] = *tx_json::parse_signed(docs[k]);
      });
    for (auto& t : ts) t.join();
    Partition part = verify_partition_parallel(std::move(txs));
    if (part.failed.size()) state.SkipWithError("a corpus transaction did not verify");
  }
  double rate = double(state.iterations()) * n;
  state.SetItemsProcessed(int64_t(rate));
  state.counters["cores"] = p;
}

void BM_VerifyPartition_allcores(benchmark::State& state) {
  const auto& txs = corpus().txs;
  for (auto _ : state) {
    Partition part = verify_partition_parallel(txs);
    benchmark::DoNotOptimize(part);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * txs.size()));
  if (g_sodium > 0) {
    auto t0 = std::chrono::steady_clock::now();
    const int reps = 5;
    for (int r = 0; r < reps; ++r) benchmark::DoNotOptimize(verify_partition_parallel(txs));
    double rate = reps * double(txs.size()) /
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["vs_cores_x_sodium"] = rate / (g_sodium * cores());
    std::fprintf(stderr,
                 "verify_partition_parallel: %.0f tx/s on %u cores; libsodium single verify %.0f/s per core; "
                 "ratio to cores x libsodium %.2f; goal 50000 tx/s on 8 cores -> %.0f tx/s scaled to 8 cores\n",
                 rate, cores(), g_sodium, rate / (g_sodium * cores()), rate * 8.0 / cores());
  }
}

// The parallel check with a given processor count (scaling).
void BM_VerifyPartition_procs(benchmark::State& state) {
  const auto& txs = corpus().txs;
  for (auto _ : state) benchmark::DoNotOptimize(verify_partition_parallel(txs, unsigned(state.range(0))));
  state.SetItemsProcessed(int64_t(state.iterations() * txs.size()));
}

// Mempool ingest: the parallel check and admission of 1,024 new envelopes per call.
void BM_MempoolIngest(benchmark::State& state) {
  const auto& txs = corpus().txs;
  const size_t batch = 1024;
  size_t at = 0;
  Mempool m;
  for (auto _ : state) {
    state.PauseTiming();
    if (at + batch > txs.size()) {
      m = Mempool();
      at = 0;
    }
    std::vector<SignedTx> in(txs.begin() + at, txs.begin() + at + batch);
    at += batch;
    state.ResumeTiming();
    IngestOutcome o = m.ingest(std::move(in));
    if (o.accepted != batch) state.SkipWithError("ingest refused corpus transactions");
  }
  state.SetItemsProcessed(int64_t(state.iterations() * batch));
}

// Admission alone (what runs under the owner's lock) and pull.
void BM_MempoolAdmitAndPull(benchmark::State& state) {
  const auto& txs = corpus().txs;
  CheckedTxs proto = Mempool::check(std::vector<SignedTx>(txs.begin(), txs.end()));
  for (auto _ : state) {
    state.PauseTiming();
    Mempool m;
    CheckedTxs c = proto;
    state.ResumeTiming();
    IngestOutcome o = m.admit(std::move(c));
    auto out = m.pull(o.accepted);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * txs.size()));
}

// The node's steady state: one mempool, the list admitted and pulled again and again (the
// ids made fresh each time, as new transfers have), so its lane and seen set are warm.
void BM_MempoolAdmitAndPullWarm(benchmark::State& state) {
  const auto& txs = corpus().txs;
  CheckedTxs proto = Mempool::check(std::vector<SignedTx>(txs.begin(), txs.end()));
  Mempool m;
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CheckedTxs c = proto;
    ++round;
    for (Hash32& id : c.ids) vesk_core::store_le64(id.data() + 24, round);
    state.ResumeTiming();
    IngestOutcome o = m.admit(std::move(c));
    auto out = m.pull(o.accepted);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * txs.size()));
}

void BM_MempoolPull(benchmark::State& state) {
  const auto& txs = corpus().txs;
  CheckedTxs proto = Mempool::check(std::vector<SignedTx>(txs.begin(), txs.end()));
  for (auto _ : state) {
    state.PauseTiming();
    Mempool m;
    m.admit(CheckedTxs(proto));
    state.ResumeTiming();
    size_t got = 0;
    while (got < txs.size()) got += m.pull(256).size();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * txs.size()));
}

void BM_TxHash(benchmark::State& state) {
  const auto& txs = corpus().txs;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(OrmekTx::hash(txs[i++ % txs.size()].tx));
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_LibsodiumVerify_1core)->MinTime(1.0);
BENCHMARK(BM_LibsodiumVerify_allcores)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_DecodeVerify_1core)->MinTime(1.0);
BENCHMARK(BM_DecodeVerify_allcores)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_VerifyPartition_allcores)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_VerifyPartition_procs)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_MempoolIngest)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_MempoolAdmitAndPull)->MinTime(0.5);
BENCHMARK(BM_MempoolAdmitAndPullWarm)->MinTime(0.5);
BENCHMARK(BM_MempoolPull)->MinTime(0.5);
BENCHMARK(BM_TxHash)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
