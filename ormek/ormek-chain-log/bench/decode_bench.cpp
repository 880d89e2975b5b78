// Record decoding on honest blocks, as peers' answers are read: small seeded blocks (the
// usual gossip and range record) and large blocks of mixed mutations and events (a full
// block's worth, read in slices on the pool), each read three ways: uncounted (the body's
// decoders with no allowance installed: the reading before values were charged), counted
// alone (a record's own cost) and under an answer's decode budget. The figures go to
// bench/RESULTS.md.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "chain_log_support.hpp"
#include "ormek_chain_log/block_read_slices.hpp"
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
  static const vesk_core::Bytes rec = large_record(28000);  // 15.3 MiB of body: near the 16 MiB limit
  return rec;
}

// 0: uncounted (the body, then the block's decoders with no allowance), 1: counted alone,
// 2: under an answer's budget.
std::optional<Block> decode(const vesk_core::Bytes& rec, int mode) {
  if (mode == 0) {
    auto body = cl::record_body(rec);
    if (!body) return std::nullopt;
    auto b = ormek_chain_log::block::from_msgpack_sliced(*body);
    if (!b.ok() || !cl::within_block_limits(*b)) return std::nullopt;
    return std::move(*b);
  }
  cl::DecodeBudget budget;
  return cl::decode_record(rec, mode == 2 ? &budget : nullptr);
}

void BM_DecodeSmall(benchmark::State& state) {
  const auto& recs = small_records();
  const int mode = int(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    auto b = decode(recs[i % recs.size()], mode);
    if (!b) state.SkipWithError("a seeded record did not decode");
    benchmark::DoNotOptimize(b);
    ++i;
  }
  state.SetItemsProcessed(int64_t(i));
}

void BM_DecodeLarge(benchmark::State& state) {
  const auto& rec = large();
  const int mode = int(state.range(0));
  if (auto body = cl::record_body(rec)) state.counters["body_MiB"] = double(body->size()) / double(1 << 20);
  for (auto _ : state) {
    auto b = decode(rec, mode);
    if (!b) state.SkipWithError("the large record did not decode");
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * rec.size()));
}

BENCHMARK(BM_DecodeSmall)->Arg(0)->Arg(1)->Arg(2)->MinTime(1.0);
BENCHMARK(BM_DecodeLarge)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
