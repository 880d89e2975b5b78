// The court's signed acts beside the work they are built on, one thread each, in one run:
//   file_case:  POST /v1/court/case (gate, body, article, claim, Ed25519 check, court
//               act, answer) beside verify_plain of the same challenge (goal >= 0.8x)
//   self:       a whole-archive self-disclosure (checks, order, export with its seal)
//               beside its SQIsign sign plus the Merkle proofs of every archived block
//               alone (goal <= 2x)
// Prints each ratio at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "ormek_api/court_acts.hpp"
#include "ormek_api/json_text.hpp"
#include "ormek_court/merkle.hpp"
#include "ormek_court/records.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace {

using namespace ormek_api::court;
using ormek_api::Hash32;
namespace ed = vesk_sqisign::ed25519;

const ormek_court::CourtKeys& keys() {
  static const ormek_court::CourtKeys k = ormek_court::CourtKeys::from_seed(CourtBridge::derived_seed());
  return k;
}

std::shared_ptr<CourtBridge> fresh_bridge() {
  BridgeOptions o;
  o.keys = [](const Hash32&) { return keys(); };
  o.warnings = nullptr;
  return CourtBridge::create(std::move(o));
}

ed::KeyPair wallet() {
  ed::Seed s;
  s.fill(0x5a);
  return ed::keypair_from_seed(s);
}

std::string sig_hex(const ed::KeyPair& k, std::string_view msg) {
  auto sig = ed::sign(k, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  return vesk_core::hex_encode(sig);
}

vesk_http::Request post(std::string body) {
  vesk_http::Request r;
  r.method = "POST";
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  r.peer = "127.0.0.1";
  return r;
}

double g_case_ns = 0, g_verify_ns = 0, g_self_ns = 0, g_peer_ns = 0;

void BM_FileCase(benchmark::State& state) {
  const ed::KeyPair k = wallet();
  const Hash32 pub = k.public_key;
  const std::string claim = "the defendant disclosed my records without an order";
  const std::string body = "{\"wallet\":\"" + ormek_api::hex_lower(pub) + "\",\"article\":\"II\",\"claim\":\"" + claim +
                           "\",\"nonce\":7,\"signature\":\"" +
                           sig_hex(k, act_challenge("file-case", pub, "II|" + claim, 7)) + "\"}";
  const vesk_http::Request req = post(body);
  auto acts = std::make_unique<CourtActs>(fresh_bridge(), ~uint64_t{0}, ~uint64_t{0});
  uint64_t since_reset = 0;
  for (auto _ : state) {
    if (++since_reset == 50000) {  // stay below the docket's cap
      state.PauseTiming();
      acts = std::make_unique<CourtActs>(fresh_bridge(), ~uint64_t{0}, ~uint64_t{0});
      since_reset = 0;
      state.ResumeTiming();
    }
    auto r = acts->file_case(req);
    benchmark::DoNotOptimize(r);
  }
}

void BM_VerifyPlain(benchmark::State& state) {
  const ed::KeyPair k = wallet();
  const std::string msg = act_challenge("file-case", k.public_key, "II|the defendant disclosed my records without an order", 7);
  const auto sig = ed::sign(k, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  for (auto _ : state) {
    bool ok = ed::verify_plain(k.public_key, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), sig);
    benchmark::DoNotOptimize(ok);
  }
}

// An archive of 64 blocks of 32 events, a quarter of them the subject's.
std::shared_ptr<CourtBridge> archive_bridge(const Hash32& subject) {
  auto b = fresh_bridge();
  for (uint64_t h = 1; h <= 64; ++h) {
    std::vector<ormek_events::OrmekEvent> events;
    for (uint64_t i = 0; i < 32; ++i) {
      ormek_events::Send s;
      if (i % 4 == 0) s.from = subject;
      else s.from[0] = uint8_t(i), s.from[1] = uint8_t(h);
      s.to[0] = uint8_t(h);
      s.amount = h * 100 + i;
      s.fee = 1;
      events.push_back(s);
    }
    b->record_block(h, ormek_court::BlockEvents::seal(h, events).root, events);
  }
  return b;
}

void BM_SelfDisclosure(benchmark::State& state) {
  const ed::KeyPair k = wallet();
  auto b = archive_bridge(k.public_key);
  CourtActs acts(b, ~uint64_t{0}, ~uint64_t{0});
  uint64_t nonce = 0;
  for (auto _ : state) {
    ++nonce;
    const std::string body = "{\"wallet\":\"" + ormek_api::hex_lower(k.public_key) + "\",\"nonce\":" +
                             std::to_string(nonce) + ",\"signature\":\"" +
                             sig_hex(k, self_challenge(k.public_key, 1, 64, nonce)) + "\"}";
    Prepared p = acts.prepare_self(post(body));
    auto& ready = std::get<PreparedExport>(p);
    auto link = export_job(b, ready.request, std::nullopt, ready.counterparties_in_clear);
    if (!link.ok()) {
      state.SkipWithError(link.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(link);
  }
}

// The peer: the seal's signature over a body of the seal's size and every block's proofs.
void BM_SignPlusProofs(benchmark::State& state) {
  const ed::KeyPair k = wallet();
  auto b = archive_bridge(k.public_key);
  auto blocks = b->blocks_in(1, 64);
  const std::string body(420, 's');
  for (auto _ : state) {
    for (const auto& blk : blocks) {
      std::vector<Hash32> leaves;
      leaves.reserve(blk->events.size());
      for (const auto& e : blk->events) leaves.push_back(ormek_events::OrmekEvent::leaf_hash(e));
      auto proofs = ormek_court::merkle::prove_all(leaves);
      benchmark::DoNotOptimize(proofs);
    }
    auto sig = vesk_sqisign::sign(vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
                                  keys().secret_key.span(), keys().public_key);
    benchmark::DoNotOptimize(sig);
  }
}

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.aggregate_name.empty() && r.aggregate_name != "median") continue;  // repetitions: the median
      const double ns = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond ? 1e6 : 1);
      if (r.benchmark_name().starts_with("BM_FileCase")) g_case_ns = ns;
      if (r.benchmark_name().starts_with("BM_VerifyPlain")) g_verify_ns = ns;
      if (r.benchmark_name().starts_with("BM_SelfDisclosure")) g_self_ns = ns;
      if (r.benchmark_name().starts_with("BM_SignPlusProofs")) g_peer_ns = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_FileCase);
BENCHMARK(BM_VerifyPlain);
BENCHMARK(BM_SelfDisclosure)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_SignPlusProofs)->Unit(benchmark::kMillisecond)->Iterations(6);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  if (g_case_ns > 0 && g_verify_ns > 0)
    std::printf("POST /v1/court/case %.0f/s, verify_plain %.0f/s: %.2fx (goal >= 0.8x)\n", 1e9 / g_case_ns,
                1e9 / g_verify_ns, g_verify_ns / g_case_ns);
  if (g_self_ns > 0 && g_peer_ns > 0)
    std::printf("whole-archive self-disclosure %.1f ms, sign plus proofs %.1f ms: %.2fx (goal <= 2x)\n", g_self_ns / 1e6,
                g_peer_ns / 1e6, g_self_ns / g_peer_ns);
  benchmark::Shutdown();
}
