// Side-by-side benchmarks of the ledger against their physical peers, in one run:
//   commit of 10,000 balance writes on a 10^6-entry ledger  vs  BLAKE3 of their leaves (old
//                                                              and new: one by one, and paired)
//   ledger copy at 10^5 / 10^6 (/ 10^7 with --benchmark_filter=Copy/10000000) entries
//   IncrementalTreeV7 appends and PoolTreeV7 builds          vs  the Rescue merge alone
//   ledger encode (scattered and decoded layouts) and decode  vs  memcpy of the same bytes
// Each pair reports items or bytes per second; the README keeps the last ratios.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "ormek_shield/tree_v7.hpp"
#include "ormek_state/commit.hpp"
#include "vesk_blake3/blake3.hpp"

namespace {

using namespace ormek_state;

Hash32 key_of(uint64_t i) {
  Hash32 h{};
  uint64_t z = i * 0x9E3779B97F4A7C15ULL + 1;
  for (int k = 0; k < 4; ++k) {
    z ^= z >> 29;
    z *= 0xBF58476D1CE4E5B9ULL;
    std::memcpy(h.data() + 8 * k, &z, 8);
  }
  return h;
}

// Ledgers are built once per size and shared by the benchmarks.
const OrmekState& ledger(size_t n) {
  static std::map<size_t, std::unique_ptr<OrmekState>> cache;
  auto& slot = cache[n];
  if (!slot) {
    slot = std::make_unique<OrmekState>();
    for (size_t i = 0; i < n; ++i) slot->set_balance(key_of(i), NATIVE, u128(i + 1));
  }
  return *slot;
}

constexpr size_t kMutations = 10000;

// Every write changes its balance (the amounts move with the height), so every write
// needs both leaves, as a block's transfers do.
StateTransition balance_writes(uint64_t height) {
  StateTransition t{height, {}};
  for (size_t i = 0; i < kMutations; ++i)
    t.mutations.push_back(SetBalance{key_of(i * 97), NATIVE, u128(i + 7 + 13 * (height + 1))});
  return t;
}

void BM_Commit10kOn1M(benchmark::State& st) {
  OrmekState s = ledger(1000000);
  uint64_t h = 0;
  for (auto _ : st) {
    st.PauseTiming();
    StateTransition t = balance_writes(h);
    st.ResumeTiming();
    auto r = commit_state_transition(s, t, h);
    if (!r.ok()) st.SkipWithError(r.error().message().c_str());
    ++h;
  }
  st.SetItemsProcessed(int64_t(st.iterations() * kMutations));
}
BENCHMARK(BM_Commit10kOn1M)->Unit(benchmark::kMillisecond);

// The peers: hashing the leaves those writes need. The additive root needs two per write,
// the old entry's leaf and the new one's; the first peer hashes them one by one, the
// second as the commit does (the two inputs share their first block, hashed once).
void BM_Blake3LeavesOf10k(benchmark::State& st) {
  for (auto _ : st) {
    for (size_t i = 0; i < kMutations; ++i) {
      benchmark::DoNotOptimize(wallet_leaf(key_of(i * 97), NATIVE, u128(i + 1)));
      benchmark::DoNotOptimize(wallet_leaf(key_of(i * 97), NATIVE, u128(i + 7)));
    }
  }
  st.SetItemsProcessed(int64_t(st.iterations() * kMutations));
}
BENCHMARK(BM_Blake3LeavesOf10k)->Unit(benchmark::kMillisecond);

void BM_Blake3LeafPairsOf10k(benchmark::State& st) {
  for (auto _ : st) {
    for (size_t i = 0; i < kMutations; ++i) {
      Hash32 before, after;
      wallet_leaf_pair(key_of(i * 97), NATIVE, u128(i + 1), u128(i + 7), before, after);
      benchmark::DoNotOptimize(before);
      benchmark::DoNotOptimize(after);
    }
  }
  st.SetItemsProcessed(int64_t(st.iterations() * kMutations));
}
BENCHMARK(BM_Blake3LeafPairsOf10k)->Unit(benchmark::kMillisecond);

void BM_Copy(benchmark::State& st) {
  const OrmekState& s = ledger(size_t(st.range(0)));
  for (auto _ : st) {
    OrmekState c = s;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Copy)->Arg(100000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kNanosecond);

void BM_RescueMerge(benchmark::State& st) {
  ormek_shield::note_v7::Digest4 a{{ormek_shield::Felt(1), ormek_shield::Felt(2), ormek_shield::Felt(3), ormek_shield::Felt(4)}};
  for (auto _ : st) {
    a = ormek_shield::note_v7::merge(a, a);
    benchmark::DoNotOptimize(a);
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_RescueMerge);

// Appends cost one merge each on average (binary carry), so items/s compares directly.
void BM_IncrementalTreeV7Append(benchmark::State& st) {
  ormek_shield::note_v7::IncrementalTreeV7 t;
  ormek_shield::note_v7::Digest4 leaf{{ormek_shield::Felt(9), ormek_shield::Felt(8), ormek_shield::Felt(7), ormek_shield::Felt(6)}};
  for (auto _ : st) {
    if (t.count() == (uint64_t(1) << 30)) t = {};
    t.append(leaf);
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_IncrementalTreeV7Append);

// A full tree of 2^k leaves takes 2^k - 1 merges: items = merges.
void BM_PoolTreeV7Build(benchmark::State& st) {
  std::vector<ormek_shield::note_v7::Digest4> leaves(4096);
  for (size_t i = 0; i < leaves.size(); ++i) leaves[i].d[0] = ormek_shield::Felt(i);
  for (auto _ : st) {
    auto t = ormek_shield::note_v7::PoolTreeV7::build(leaves);
    benchmark::DoNotOptimize(t);
  }
  st.SetItemsProcessed(int64_t(st.iterations() * (leaves.size() - 1)));
}
BENCHMARK(BM_PoolTreeV7Build)->Unit(benchmark::kMillisecond);

const std::vector<uint8_t>& encoded_1m() {
  static const std::vector<uint8_t> b = encode_state(ledger(1000000));
  return b;
}

void BM_Encode1M(benchmark::State& st) {
  const OrmekState& s = ledger(1000000);
  size_t n = 0;
  for (auto _ : st) {
    auto b = encode_state(s);
    n = b.size();
    benchmark::DoNotOptimize(b);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}
BENCHMARK(BM_Encode1M)->Unit(benchmark::kMillisecond);

// The same ledger after a decode: its nodes lie in key order, as on a node that loaded
// its ledger from a snapshot (the ledger above was built by scattered writes).
void BM_EncodeDecoded1M(benchmark::State& st) {
  static const OrmekState s = *decode_state(encoded_1m());
  size_t n = 0;
  for (auto _ : st) {
    auto b = encode_state(s);
    n = b.size();
    benchmark::DoNotOptimize(b);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}
BENCHMARK(BM_EncodeDecoded1M)->Unit(benchmark::kMillisecond);

void BM_Decode1M(benchmark::State& st) {
  const auto& b = encoded_1m();
  for (auto _ : st) {
    auto s = decode_state(b);
    if (!s.ok()) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * b.size()));
}
BENCHMARK(BM_Decode1M)->Unit(benchmark::kMillisecond);

void BM_MemcpyLedgerBytes(benchmark::State& st) {
  const auto& b = encoded_1m();
  std::vector<uint8_t> dst(b.size());
  for (auto _ : st) {
    std::memcpy(dst.data(), b.data(), b.size());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations() * b.size()));
}
BENCHMARK(BM_MemcpyLedgerBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
