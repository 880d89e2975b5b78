// POST /v1/nation/welfare/claim_wallet accepted, beside its floor: on 4 threads, the
// handler over batches of 65,536 signed claims (256 citizens x 256 nonces, the queue's
// bounds; a fresh bridge per batch so every claim is accepted again) against the same
// threads running Ed25519 verify_strict and one apply_tx_inner of the claim per request
// in a bare loop. Hand-run: ormek-api-nation-claim-bench (counters ours/s, peer/s, ratio).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ormek_api/mining.hpp"
#include "ormek_api/nation.hpp"
#include "ormek_api/send.hpp"
#include "ormek_apply/apply.hpp"
#include "ormek_bank/welfare.hpp"
#include "ormek_oracle/oracle.hpp"
#include "ormek_state/ledger.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace {

using namespace ormek_api;
namespace ed = vesk_sqisign::ed25519;

constexpr int kThreads = 4;
constexpr size_t kWallets = 256, kNonces = 256;
constexpr uint64_t kTip = 1000;

struct Claim {
  vesk_http::Request req;
  ed::PublicKey pk;
  std::string msg;
  ed::Signature sig;
};

struct Fixture {
  AppState state = AppState::with_defaults(nullptr);
  std::vector<Claim> claims;
  Fixture() {
    auto ledger = std::make_shared<ormek_state::OrmekState>();
    ledger->set_balance(ormek_bank::welfare::WELFARE_TREASURY, ormek_state::NATIVE, (unsigned __int128)(1) << 90);
    ledger->set_contract_slot(ormek_oracle::ORACLE_CONTRACT_ID, ormek_oracle::PRICE_SLOT,
                              ormek_oracle::u128_slot(100'000'000));
    ledger->set_contract_slot(ormek_oracle::ORACLE_CONTRACT_ID, ormek_oracle::PRICE_HEIGHT_SLOT,
                              ormek_oracle::u64_slot(kTip - 1));
    claims.reserve(kWallets * kNonces);
    for (size_t w = 0; w < kWallets; ++w) {
      ed::Seed seed{};
      seed[0] = uint8_t(w);
      seed[1] = 0x5e;
      const ed::KeyPair kp = ed::keypair_from_seed(seed);
      ledger->set_contract_slot(ormek_oracle::filled(0x0B), kp.public_key, ormek_oracle::filled(1));
      const std::string hex = vesk_core::hex_encode(kp.public_key);
      for (uint64_t n = 1; n <= kNonces; ++n) {
        Claim c;
        c.pk = kp.public_key;
        c.msg = nation::claim_message(hex, 0, n);
        c.sig = ed::sign(kp, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(c.msg.data()), c.msg.size()));
        c.req.method = "POST";
        c.req.headers = {{"Content-Type", "application/json"}};
        c.req.body = "{\"wallet\":\"" + hex + "\",\"sig\":\"" + vesk_core::hex_encode(c.sig) +
                     "\",\"req_nonce\":" + std::to_string(n) + "}";
        claims.push_back(std::move(c));
      }
    }
    state.state->store(ledger);
    state.mining = std::make_shared<mining::MiningBridge>();
    state.mining->publish_tip(kTip, Hash32{});
    state.produces = true;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Seconds for one pass over every claim, split over kThreads threads by wallet (a
// wallet's nonces go in order, on one thread).
template <class Fn>
double pass(Fn fn) {
  const size_t n = fixture().claims.size();
  std::atomic<bool> ok{true};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (size_t w = size_t(t); w * kNonces < n; w += kThreads)
        for (size_t i = w * kNonces; i < (w + 1) * kNonces; ++i)
          if (!fn(fixture().claims[i])) ok = false;
    });
  for (auto& t : ts) t.join();
  if (!ok) throw std::runtime_error("a claim was not accepted");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ClaimWalletAccepted(benchmark::State& st) {
  Fixture& f = fixture();
  const auto ledger = f.state.state->load();
  double ours = 0, peer = 0;
  for (auto _ : st) {
    f.state.nation = std::make_shared<nation::NationBridge>();
    ours += pass([&](const Claim& c) {
      const auto r = nation::nation_claim_wallet(f.state, c.req);
      return r.body.starts_with("{\"note\"");
    });
    peer += pass([&](const Claim& c) {
      if (!ed::verify_strict(c.pk, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(c.msg.data()), c.msg.size()),
                             c.sig))
        return false;
      return ormek_apply::apply_tx_inner(*ledger, send::to_signed(ormek_tx::WelfareClaim{c.pk, 0}), kTip).ok();
    });
    st.SetIterationTime(ours);
  }
  const double n = double(f.claims.size()) * double(st.iterations());
  st.counters["ours_per_s"] = n / ours;
  st.counters["peer_per_s"] = n / peer;
  st.counters["ratio"] = peer / ours;
}
BENCHMARK(BM_ClaimWalletAccepted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
