// The court archive's cost per block beside the block's own apply, one core:
//   BM_ApplyBlock    commit_signed_tx of the token sends whose events make one block of
//                    256 events, on a fresh O(1) copy of a 100,000-wallet ledger
//   BM_RecordBlock   CourtBridge::record_block of those 256 events as the node calls it: its
//                    copy of them, the Merkle root of the block's checked event hashes, the
//                    check against the header root, the archive insert
//   BM_RecordBlockHashing  the same with every event's leaf hashed again
// At the end the ratio of the two times per block (CPU time) is printed; goal <= 0.05.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>

#include "ormek_api/court.hpp"
#include "ormek_apply/apply.hpp"
#include "ormek_state/roots.hpp"

namespace {

using ormek_api::Hash32;
using ormek_apply::OrmekState;
namespace tx = ormek_tx;

constexpr size_t kWallets = 100'000;
constexpr size_t kEvents = 256;

Hash32 wallet_of(uint64_t i) {
  Hash32 h{};
  uint64_t z = i * 0x9E3779B97F4A7C15ULL + 1;
  for (int k = 0; k < 4; ++k) {
    z ^= z >> 29;
    z *= 0xBF58476D1CE4E5B9ULL;
    std::memcpy(h.data() + 8 * k, &z, 8);
  }
  return h;
}

tx::SignedTx envelope(tx::OrmekTx t) {
  tx::SignedTx s;
  s.tx = std::move(t);
  s.sig_scheme = tx::SigScheme::Ed25519Hot;
  s.sig.assign(tx::sig_len(s.sig_scheme), 0);
  if (const auto* p = s.tx.payer()) s.from_pubkey = *p;
  return s;
}

struct Workload {
  OrmekState base;
  std::vector<tx::SignedTx> txs;  // at one height
  std::vector<ormek_events::OrmekEvent> events;
  std::vector<Hash32> leaves;  // the commit's event hashes
  Hash32 root{};
};

const Workload& workload() {
  static const Workload w = [] {
    Workload w;
    Hash32 token;
    token.fill(0x11);
    for (size_t i = 0; i < kWallets; ++i) {
      w.base.set_balance(wallet_of(i), ormek_state::NATIVE, 10'000'000'000ULL);
      w.base.set_balance(wallet_of(i), token, 10'000'000'000ULL);
    }
    OrmekState work = w.base;
    for (uint64_t k = 0; w.events.size() < kEvents; ++k) {
      auto stx = envelope(tx::Send{wallet_of(k * 7 % kWallets), wallet_of((k * 13 + 1) % kWallets), 1000 + k, token, 10});
      auto applied = ormek_apply::apply_tx_at(work, stx, 5);
      if (!applied.ok()) {
        std::cerr << "workload: the send is refused: " << int(applied.error().kind) << "\n";
        std::abort();
      }
      if (auto c = ormek_apply::commit_signed_tx(work, stx, 5); !c.ok()) {
        std::cerr << "workload: the commit is refused: " << c.error().message() << "\n";
        std::abort();
      }
      for (auto& e : applied->events) w.events.push_back(e);
      w.txs.push_back(std::move(stx));
    }
    w.events.resize(kEvents);
    for (const auto& e : w.events) w.leaves.push_back(ormek_events::OrmekEvent::leaf_hash(e));
    w.root = ormek_state::event_log_merkle_root(w.leaves);
    return w;
  }();
  return w;
}

void BM_ApplyBlock(benchmark::State& st) {
  const Workload& w = workload();
  for (auto _ : st) {
    st.PauseTiming();
    auto s = std::make_unique<OrmekState>(w.base);
    st.ResumeTiming();
    for (const auto& stx : w.txs)
      if (!ormek_apply::commit_signed_tx(*s, stx, 5).ok()) {
        st.SkipWithError("commit refused");
        return;
      }
    st.PauseTiming();
    s.reset();
    st.ResumeTiming();
  }
  st.SetLabel(std::to_string(w.txs.size()) + " sends, " + std::to_string(w.events.size()) + " events");
}
BENCHMARK(BM_ApplyBlock)->Unit(benchmark::kMicrosecond);

std::shared_ptr<ormek_api::court::CourtBridge> bridge() {
  ::setenv("ORMEK_COURT_ARCHIVE_BLOCKS", "50000", 1);
  ormek_api::court::BridgeOptions o;
  o.keys = [](const Hash32&) { return ormek_court::CourtKeys{}; };
  o.warnings = nullptr;
  return ormek_api::court::CourtBridge::create(std::move(o));
}

// Every event hashed again (a caller without the chain's checked leaves).
void BM_RecordBlockHashing(benchmark::State& st) {
  const Workload& w = workload();
  auto b = bridge();
  uint64_t h = 0;
  for (auto _ : st)
    if (!b->record_block(h++, w.root, w.events)) {
      st.SkipWithError("refused");
      return;
    }
}
BENCHMARK(BM_RecordBlockHashing)->Unit(benchmark::kMicrosecond);

// The node's road: the transition's event hashes, which the chain checked, as leaves.
void BM_RecordBlock(benchmark::State& st) {
  const Workload& w = workload();
  auto b = bridge();
  uint64_t h = 0;
  for (auto _ : st)
    if (!b->record_block(h++, w.root, w.events, w.leaves)) {
      st.SkipWithError("refused");
      return;
    }
}
BENCHMARK(BM_RecordBlock)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median") per_block_[r.run_name.function_name] = r.GetAdjustedCPUTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double apply = 0, record = 0;
    for (const auto& [name, v] : per_block_) {
      if (name.rfind("BM_ApplyBlock", 0) == 0) apply = v;
      if (name == "BM_RecordBlock") record = v;
    }
    if (apply > 0 && record > 0)
      std::cout << "record_block " << record << " us, apply " << apply << " us per 256-event block, ratio "
                << record / apply << " (goal <= 0.05)\n";
  }

 private:
  std::map<std::string, double> per_block_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
