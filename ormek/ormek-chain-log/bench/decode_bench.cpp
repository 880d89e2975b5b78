// Record decoding on honest blocks, as peers' answers are read: small seeded blocks (the
// usual gossip and range record) and large blocks of mixed mutations and events (a full
// block's worth, read in slices on the pool), each with and without an answer's decode
// budget. The figures before and after a change to the decoders go to bench/RESULTS.md.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "chain_log_support.hpp"
#include "ormek_chain_log/chain_log.hpp"

namespace {

using ormek_chain_log::block::Block;
namespace cl = ormek_chain_log::chain_log;

const std::vector<vesk_core::Bytes>& small_records() {
  static const std::vector<vesk_core::Bytes> recs = [] {
    std::vector<vesk_core::Bytes> out;
    for (const auto& b : ormek_chain_log::testing::seeded_chain(1, 512, 7, 3))
      out.push_back(ormek_chain_log::testing::record_of(b));
    return out;
  }();
  return recs;
}

// `n` transfers: a balance pair, an event leaf and a Send event each, as a block of
// transfers carries them.
vesk_core::Bytes large_record(size_t n) {
  std::mt19937_64 rng(11);
  auto fill = [&](auto& arr) {
    for (auto& b : arr) b = uint8_t(rng());
  };
  Block b = ormek_chain_log::testing::seeded_block(9, 3);
  b.transition.mutations.clear();
  b.events.clear();
  for (size_t i = 0; i < n; ++i) {
    ormek_state::SetBalance sb;
    fill(sb.wallet);
    fill(sb.token);
    sb.amount = (unsigned __int128)rng();
    b.transition.mutations.emplace_back(sb);
    fill(sb.wallet);
    b.transition.mutations.emplace_back(sb);
    ormek_state::PushEventHash pe;
    fill(pe.hash);
    b.transition.mutations.emplace_back(pe);
    ormek_events::Send s;
    fill(s.from);
    fill(s.to);
    s.amount = (unsigned __int128)rng();
    s.fee = rng() % 1000;
    b.events.emplace_back(s);
  }
  return ormek_chain_log::testing::record_of(b);
}

const vesk_core::Bytes& large() {
  static const vesk_core::Bytes rec = large_record(40000);
  return rec;
}

void BM_DecodeSmall(benchmark::State& state) {
  const auto& recs = small_records();
  const bool with_budget = state.range(0) != 0;
  size_t i = 0;
  for (auto _ : state) {
    cl::DecodeBudget budget;
    auto b = cl::decode_record(recs[i % recs.size()], with_budget ? &budget : nullptr);
    if (!b) state.SkipWithError("a seeded record did not decode");
    benchmark::DoNotOptimize(b);
    ++i;
  }
  state.SetItemsProcessed(int64_t(i));
}

void BM_DecodeLarge(benchmark::State& state) {
  const auto& rec = large();
  const bool with_budget = state.range(0) != 0;
  for (auto _ : state) {
    cl::DecodeBudget budget;
    auto b = cl::decode_record(rec, with_budget ? &budget : nullptr);
    if (!b) state.SkipWithError("the large record did not decode");
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * rec.size()));
}

BENCHMARK(BM_DecodeSmall)->Arg(0)->Arg(1)->MinTime(1.0);
BENCHMARK(BM_DecodeLarge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
