// One core, mixed workload through commit_signed_tx on a ledger of 10^6 wallets, beside
// its physical peer in the same run:
//   BM_CommitSignedTxMixed   token sends, swaps, LP deposits and withdrawals, stablecoin
//                            mints and redemptions, cover calls, gauge pushes
//   BM_Blake3IdsAndLeaves    BLAKE3 alone over what those transactions hash: each id, each
//                            event's leaf, the old and new leaf of each write
// At the end the ratio of the two transaction rates (CPU time) is printed.
//
// The workload is drawn once from a seeded generator against a working copy of the
// ledger, keeping the transactions that land; each iteration replays exactly that list
// on a fresh O(1) copy of the starting ledger, so every commit succeeds again.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>
#include <numeric>
#include <random>

#include "ormek_apply/apply.hpp"
#include "ormek_oracle/oracle.hpp"
#include "ormek_usds/usds.hpp"
#include "ormek_vm/talus_cover.hpp"
#include "vesk_blake3/blake3.hpp"

namespace {

using namespace ormek_apply;
namespace tx = ormek_tx;
namespace talus = ormek_vm::contracts::talus_cover;
using ormek_oracle::filled;
using ormek_state::NATIVE;

constexpr size_t kWallets = 1'000'000;
constexpr size_t kTxs = 2'000;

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

// An envelope that passes the precheck (signer = payer, signature of the scheme's length).
tx::SignedTx envelope(tx::OrmekTx t) {
  tx::SignedTx s;
  s.tx = std::move(t);
  s.sig_scheme = tx::SigScheme::Ed25519Hot;
  s.sig.assign(tx::sig_len(s.sig_scheme), 0);
  if (const auto* p = s.tx.payer()) s.from_pubkey = *p;
  return s;
}

tx::ContractCall talus_call(const Hash32& from, const talus::TalusCall& c, u128 fee) {
  return tx::ContractCall{from, talus::TALUS_CONTRACT_ID, talus::TalusCall::selector(c), talus::TalusCall::encode(c), 0,
                          fee};
}

struct Workload {
  OrmekState base;
  std::vector<std::pair<tx::SignedTx, uint64_t>> txs;  // with the height each lands at
  // What BLAKE3 alone would hash for them: ids and event leaves over their bytes, and the
  // writes whose leaves the commit computes.
  std::vector<std::vector<uint8_t>> id_and_event_bytes;
  std::vector<StateMutation> writes;
  std::map<std::string, int> kinds;
};

const Workload& workload() {
  static const Workload w = [] {
    Workload w;
    const Hash32 MASTER = filled(0xAA), X = filled(0x11), Y = filled(0x22);
    const Hash32 W[4] = {filled(0x31), filled(0x32), filled(0x33), MASTER};
    OrmekState& s = w.base;
    s.master_wallet = MASTER;
    for (size_t i = 0; i < kWallets; ++i) s.set_balance(wallet_of(i), NATIVE, 10'000'000'000ULL);
    for (const Hash32& a : W) {
      s.set_balance(a, NATIVE, 1'000'000'000'000'000ULL);
      s.set_balance(a, X, 1'000'000'000'000ULL);
      s.set_balance(a, Y, 1'000'000'000'000ULL);
    }
    const Hash32 pools[2] = {ormek_state::derive_pool_id(X, Y, 30), ormek_state::derive_pool_id(X, NATIVE, 0)};
    uint64_t h = 1;
    auto must = [&](tx::OrmekTx t) {
      auto r = commit_signed_tx(s, envelope(std::move(t)), h++);
      if (!r.ok()) {
        std::cerr << "workload setup refused: " << r.error().message() << "\n";
        std::abort();
      }
    };
    must(tx::OraclePush{MASTER, 200'000'000, 1});
    must(talus_call(MASTER, talus::call::Bootstrap{W[0], 1'000'000'000'000ULL}, 0));
    must(tx::LpDeposit{W[0], pools[0], X, Y, 100'000'000, 200'000'000, 30, 0});
    must(tx::LpDeposit{W[1], pools[1], X, NATIVE, 100'000'000, 100'000'000, 0, 0});

    std::mt19937_64 rng(7);
    auto pick = [&](uint64_t n) { return rng() % n; };
    OrmekState work = s;
    for (size_t step = 0; w.txs.size() < kTxs && step < 40 * kTxs; ++step, ++h) {
      const Hash32 from = W[pick(4)], to = W[pick(4)];
      const u128 fee = 1 + pick(4);
      const Hash32 pool = pools[pick(2)];
      tx::OrmekTx t;
      switch (pick(10)) {
        case 0:
        case 1:
          t = tx::Send{wallet_of(pick(kWallets)), wallet_of(pick(kWallets)), 1 + pick(100'000), NATIVE, fee};
          break;
        case 2: t = tx::Send{from, to, 1 + pick(100'000), pick(2) ? X : Y, fee}; break;
        case 3: {
          const auto* p = work.pool(pool);
          t = tx::Swap{from, pool, pick(2) ? p->token_a : p->token_b, 1 + pick(50'000), 0, fee};
          break;
        }
        case 4: {
          const auto* p = work.pool(pool);
          const u128 g = std::max<uint64_t>(1, std::gcd(uint64_t(p->reserve_a), uint64_t(p->reserve_b)));
          const u128 k = 1 + pick(3);
          t = tx::LpDeposit{from, pool, p->token_a, p->token_b, p->reserve_a / g * k, p->reserve_b / g * k, p->fee_bps, fee};
          break;
        }
        case 5: t = tx::LpWithdraw{from, pool, work.balance_of(from, lp_token_id(pool)) / (2 + pick(8)), fee}; break;
        case 6: t = tx::UsdsMint{from, 1 + pick(100'000'000'000ULL), fee}; break;
        case 7: t = tx::UsdsRedeem{from, work.balance_of(from, ormek_usds::USDS_TOKEN_ID) / (2 + pick(3)), fee}; break;
        case 8: {
          talus::TalusCall c;
          switch (pick(4)) {
            case 0: c = talus::call::Transfer{to, 1 + pick(1'000'000)}; break;
            case 1: c = talus::call::Stake{1 + pick(1'000'000)}; break;
            case 2: c = talus::call::Unstake{1 + pick(1'000'000)}; break;
            default: c = talus::call::BuyCover{1 + pick(10'000), 1 + pick(100'000), 20300101, 20301231}; break;
          }
          t = talus_call(from, c, fee);
          break;
        }
        default:
          t = tx::GaugePush{MASTER, ormek_oracle::feed_id(pick(2) ? "earth.k_resid" : "earth.k_p99"),
                            __int128(pick(1000)) - 500, uint32_t(20200101 + step), {}, fee};
          break;
      }
      tx::SignedTx stx = envelope(t);
      auto applied = apply_tx_at(work, stx, h);
      if (!applied.ok() || !commit_signed_tx(work, stx, h).ok()) continue;
      ++w.kinds[std::string(tx::tx_kind_name(t.kind()))];
      w.id_and_event_bytes.push_back(tx::OrmekTx::encode(t));
      for (const auto& e : applied->events) w.id_and_event_bytes.push_back(ormek_events::OrmekEvent::encode(e));
      w.writes.push_back(ormek_state::SetContractSlot{ormek_state::APPLIED_REGISTRY, tx::OrmekTx::hash(t), {}});
      for (auto& m : applied->mutations) w.writes.push_back(std::move(m));
      w.txs.emplace_back(std::move(stx), h);
    }
    return w;
  }();
  return w;
}

void BM_CommitSignedTxMixed(benchmark::State& st) {
  const Workload& w = workload();
  for (auto _ : st) {
    st.PauseTiming();
    auto s = std::make_unique<OrmekState>(w.base);
    st.ResumeTiming();
    for (const auto& [stx, h] : w.txs) {
      auto r = commit_signed_tx(*s, stx, h);
      if (!r.ok()) {
        st.SkipWithError(r.error().message().c_str());
        return;
      }
    }
    st.PauseTiming();
    s.reset();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(int64_t(st.iterations() * w.txs.size()));
  std::string mix;
  for (const auto& [k, n] : w.kinds) mix += k + "=" + std::to_string(n) + " ";
  st.SetLabel(mix);
}
BENCHMARK(BM_CommitSignedTxMixed)->Unit(benchmark::kMillisecond);

// The peer: BLAKE3 over the same transactions' ids and event leaves, and the old and new
// leaf of every balance, slot and pool they write (one leaf for a registry entry, which
// is new, and for each event hash pushed).
void BM_Blake3IdsAndLeaves(benchmark::State& st) {
  const Workload& w = workload();
  for (auto _ : st) {
    for (const auto& b : w.id_and_event_bytes) benchmark::DoNotOptimize(vesk_blake3::hash(b));
    for (const StateMutation& m : w.writes) {
      if (const auto* b = std::get_if<ormek_state::SetBalance>(&m)) {
        benchmark::DoNotOptimize(ormek_state::wallet_leaf(b->wallet, b->token, b->amount + 1));
        benchmark::DoNotOptimize(ormek_state::wallet_leaf(b->wallet, b->token, b->amount));
      } else if (const auto* c = std::get_if<ormek_state::SetContractSlot>(&m)) {
        if (c->contract != ormek_state::APPLIED_REGISTRY)
          benchmark::DoNotOptimize(ormek_state::contract_leaf(c->contract, c->slot, c->value));
        benchmark::DoNotOptimize(ormek_state::contract_leaf(c->contract, c->slot, c->value));
      } else if (const auto* p = std::get_if<ormek_state::SetPool>(&m)) {
        benchmark::DoNotOptimize(ormek_state::pool_leaf(p->pool, p->state));
        benchmark::DoNotOptimize(ormek_state::pool_leaf(p->pool, p->state));
      } else if (const auto* e = std::get_if<ormek_state::PushEventHash>(&m)) {
        benchmark::DoNotOptimize(ormek_state::event_leaf(e->hash));
      }
    }
  }
  st.SetItemsProcessed(int64_t(st.iterations() * w.txs.size()));
}
BENCHMARK(BM_Blake3IdsAndLeaves)->Unit(benchmark::kMillisecond);

// Console output plus the ratio of the two rates, both on CPU time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;  // already per CPU second
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double commit = 0, peer = 0;
    for (const auto& [name, v] : rate_) {
      if (name.rfind("BM_CommitSignedTxMixed", 0) == 0) commit = v;
      if (name.rfind("BM_Blake3IdsAndLeaves", 0) == 0) peer = v;
    }
    if (commit > 0 && peer > 0)
      std::cout << "commit_signed_tx " << commit << " tx/s, BLAKE3 ids and leaves " << peer << " tx/s, ratio "
                << commit / peer << " (goal >= 0.25)\n";
  }

 private:
  std::map<std::string, double> rate_;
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
