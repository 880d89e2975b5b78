// The produce tick's hand-over of a full queue (65,536 entries, 256 wallets) beside the
// bare copy of the same 65,536 transactions into block entries: what the hand-over adds
// over the copy it must make (the give-up test, the two registry look-ups per entry, the
// count) is the ratio, goal 2x or less. The frontier and the applied ledgers each hold a
// registry of 65,536 other keys, so the look-ups search a real map.
//   ormek-api-handover-bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "ormek_api/pending_queue.hpp"
#include "ormek_api/send.hpp"
#include "ormek_api/signed_requests.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/ledger.hpp"

namespace {

using namespace ormek_api;

struct Policy {
  static constexpr std::string_view kName = "bench";
  using Extra = pending::NoExtra;
  static std::string gave_up_line(const pending::Entry<Extra>&, double, const vesk_core::Hash32&) { return {}; }
};

constexpr size_t kEntries = pending::kMaxEntries;

ormek_tx::OrmekTx swap_of(size_t i) {
  ormek_tx::Swap s;
  s.from.fill(uint8_t(i % 256));
  s.pool.fill(0x50);
  s.in_token.fill(0xA0);
  s.in_amt = 1000 + i;
  s.min_out = 1;
  return ormek_tx::OrmekTx{s};
}

struct Fixture {
  std::vector<ormek_tx::OrmekTx> txs;
  std::vector<vesk_core::Hash32> keys;
  ormek_state::OrmekState ledger;
  Fixture() {
    for (size_t i = 0; i < kEntries; ++i) {
      txs.push_back(swap_of(i));
      keys.push_back(signed_requests::request_key("bench|" + std::to_string(i)));
    }
    for (size_t i = 0; i < kEntries; ++i)
      ledger.set_contract_slot(ormek_state::APPLIED_REGISTRY, signed_requests::request_key("landed|" + std::to_string(i)),
                               ormek_state::applied_registry_value(1));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_HandOver(benchmark::State& st) {
  auto& f = fixture();
  pending::PendingQueue<Policy> q([] { return pending::Clock::now(); }, stderr);
  for (size_t i = 0; i < kEntries; ++i) {
    vesk_core::Hash32 w{};
    w[0] = uint8_t(i % 256);
    if (q.queue(f.keys[i], f.txs[i], w) != pending::Admission::Ok) std::abort();
  }
  for (auto _ : st) {
    auto out = q.snapshot_for_mint(f.ledger, f.ledger);
    benchmark::DoNotOptimize(out.data());
    if (out.size() != kEntries) std::abort();
  }
  st.SetItemsProcessed(int64_t(st.iterations() * kEntries));
}

void BM_Copy(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) {
    std::vector<pending::Handed> out;
    out.reserve(kEntries);
    for (size_t i = 0; i < kEntries; ++i) out.push_back(pending::Handed{send::to_signed(f.txs[i]), f.keys[i], {}});
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(int64_t(st.iterations() * kEntries));
}

BENCHMARK(BM_HandOver)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
