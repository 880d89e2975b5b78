// The POST /v1/swap handler path (body decoding, the pool read on the ledger copy, the
// exchange queue's checks with the strict signature check, queueing, the answer) beside
// libsodium's crypto_sign_verify_detached of the same signed texts, both on 4 threads, in
// one run. Prints each one's rate (requests or verifies per second, wall clock) and CPU
// time, and the ratio of rates (ours / peer; the goal is 0.8 or more).
//
// Every request is one no thread sent before in that run (a fresh queue per run); each
// thread confirms its own last 1,024 keys every 1,024 requests, as blocks would, so the
// queue's bounds never refuse.
//   ormek-api-swap-bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ormek_api/dex.hpp"
#include "ormek_state/ledger.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace {

using namespace ormek_api;
using vesk_core::hex_encode;

constexpr int kThreads = 4;
constexpr size_t kPerThread = 16384;
constexpr size_t kWalletsPerThread = 128;
constexpr size_t kConfirmEvery = 1024;

struct Signed {
  vesk_http::Request req;
  std::string text;
  std::array<uint8_t, 64> sig{};
  vesk_core::Hash32 wallet{}, key{};
};

struct Fixture {
  std::vector<std::vector<Signed>> per_thread;
  std::shared_ptr<const ormek_state::OrmekState> ledger;
  std::string pool;

  Fixture() {
    if (sodium_init() < 0) std::abort();
    vesk_core::Hash32 pool_id;
    pool_id.fill(0x50);
    pool = hex_encode(pool_id);
    auto l = std::make_shared<ormek_state::OrmekState>();
    ormek_state::PoolState p;
    p.token_a.fill(0xA0);
    p.token_b.fill(0xB0);
    p.reserve_a = p.reserve_b = 1000000;
    p.fee_bps = 30;
    l->set_pool(pool_id, p);
    ledger = l;
    per_thread.resize(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      std::vector<vesk_sqisign::ed25519::KeyPair> keys;
      for (size_t w = 0; w < kWalletsPerThread; ++w) {
        vesk_sqisign::ed25519::Seed seed{};
        seed[0] = uint8_t(t);
        seed[1] = uint8_t(w);
        seed[2] = 0x5b;
        keys.push_back(vesk_sqisign::ed25519::keypair_from_seed(seed));
      }
      auto& out = per_thread[size_t(t)];
      out.reserve(kPerThread);
      for (size_t i = 0; i < kPerThread; ++i) {
        const auto& k = keys[i % kWalletsPerThread];
        const uint64_t nonce = i / kWalletsPerThread + 1;
        const std::string from = hex_encode(k.public_key);
        const unsigned __int128 amount = 1000 + i;
        Signed s;
        s.text = dex::swap_text(from, pool, "AtoB", amount, 1, nonce);
        s.sig = vesk_sqisign::ed25519::sign(
            k, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(s.text.data()), s.text.size()));
        s.wallet = k.public_key;
        s.key = signed_requests::request_key(s.text);
        s.req.method = "POST";
        s.req.target = s.req.path = "/v1/swap";
        s.req.headers = {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}};
        s.req.body = "{\"from\":\"" + from + "\",\"pool\":\"" + pool + "\",\"dir\":\"AtoB\",\"amount_in\":" +
                     signed_requests::dec(amount) + ",\"min_out\":1,\"sig\":\"" + hex_encode(s.sig) +
                     "\",\"req_nonce\":" + std::to_string(nonce) + "}";
        out.push_back(std::move(s));
      }
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

AppState g_state;

void swap_handler_path(benchmark::State& st) {
  Fixture& f = fixture();
  if (st.thread_index() == 0) {
    g_state = AppState::with_defaults(nullptr);
    g_state.state->store(f.ledger);
    g_state.dex = std::make_shared<dex::DexBridge>();
    g_state.produces = true;
  }
  const auto& mine = f.per_thread[size_t(st.thread_index())];
  std::vector<vesk_core::Hash32> done;
  done.reserve(kConfirmEvery);
  size_t i = 0, queued = 0;
  for (auto _ : st) {
    const Signed& s = mine[i++];
    const vesk_http::Response r = dex::swap_handler(g_state, s.req);
    queued += r.body.size() > 40 && r.body[2] == 'n';  // {"note":...
    done.push_back(s.key);
    if (done.size() == kConfirmEvery) {
      g_state.dex->confirm_applied(done);
      done.clear();
    }
  }
  if (queued != size_t(st.iterations())) st.SkipWithError("a valid swap was refused");
  st.SetItemsProcessed(st.iterations());
}

void sodium_verify(benchmark::State& st) {
  Fixture& f = fixture();
  const auto& mine = f.per_thread[size_t(st.thread_index())];
  size_t i = 0, ok = 0;
  for (auto _ : st) {
    const Signed& s = mine[i++];
    ok += crypto_sign_verify_detached(s.sig.data(), reinterpret_cast<const unsigned char*>(s.text.data()),
                                      s.text.size(), s.wallet.data()) == 0;
  }
  if (ok != size_t(st.iterations())) st.SkipWithError("a signature was refused");
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(swap_handler_path)->Threads(kThreads)->Iterations(kPerThread)->UseRealTime();
BENCHMARK(sodium_verify)->Threads(kThreads)->Iterations(kPerThread)->UseRealTime();

// Items per second (wall clock) and CPU time per item of every run (medians with
// --benchmark_repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::pair<double, double>> figures;  // name -> (items/s, cpu ns)
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (!median && (r.run_type == Run::RT_Aggregate || (figures.count(r.run_name.str()) && r.repetitions > 1)))
        continue;
      auto it = r.counters.find("items_per_second");
      const double rate = it == r.counters.end() ? 0 : double(it->second);
      figures[r.run_name.str()] = {rate, r.GetAdjustedCPUTime()};
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const std::string suffix = "/iterations:" + std::to_string(kPerThread) + "/real_time/threads:" + std::to_string(kThreads);
  auto a = rep.figures.find("swap_handler_path" + suffix), b = rep.figures.find("sodium_verify" + suffix);
  if (a != rep.figures.end() && b != rep.figures.end() && b->second.first > 0)
    std::printf("POST /v1/swap handler path, %d threads: %.0f requests/s (%.2f us CPU each); "
                "libsodium crypto_sign_verify_detached, %d threads: %.0f verifies/s (%.2f us CPU each): %.3fx\n",
                kThreads, a->second.first, a->second.second / 1000.0, kThreads, b->second.first,
                b->second.second / 1000.0, a->second.first / b->second.first);
  return 0;
}
