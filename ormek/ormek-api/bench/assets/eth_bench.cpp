// GET /v1/eth/usdc against ganache beside the same `eth_call` posted straight to it, on
// 1 and 4 client threads, each with a kept connection (vesk_http_client::Client). Wall
// time per read; prints the route's reads/s over the direct calls' (goal >= 0.9x). The
// chains come from tests/evm (npm ci there first, as scripts/setup does).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "chains.hpp"
#include "ormek_api/eth.hpp"
#include "support.hpp"
#include "vesk_http_client/client.hpp"

namespace {

using namespace ormek_api;

struct Fixture {
  test::EvmChains chains;
  std::unique_ptr<test::TestServer> server;
  std::string call_body;
  std::string route_url;
  std::string rpc_url;
};
Fixture* g = nullptr;

vesk_http_client::Client client() {
  vesk_http_client::ClientOptions o;
  o.allow_private = true;
  return std::move(*vesk_http_client::Client::create(o));
}

void direct_eth_call(benchmark::State& st) {
  auto c = client();
  for (auto _ : st) {
    auto a = c.post(g->rpc_url, g->call_body, "application/json");
    if (!a.ok() || !eth::read_balance_answer(a->body).ok()) st.SkipWithError("direct eth_call failed");
  }
}

void usdc_route(benchmark::State& st) {
  auto c = client();
  for (auto _ : st) {
    auto a = c.get(g->route_url);
    if (!a.ok() || a->body.find("\"ok\":true") == std::string::npos) st.SkipWithError("route read failed");
  }
}

BENCHMARK(direct_eth_call)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(usdc_route)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(direct_eth_call)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(usdc_route)->Threads(4)->UseRealTime()->MinTime(2.0);

// Wall time per read of every run (medians with --benchmark_repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") ns[r.run_name.str()] = r.GetAdjustedRealTime();
      } else if (!ns.count(r.run_name.str()) || r.repetitions <= 1) {
        ns[r.run_name.str()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture f;
  g = &f;
  f.rpc_url = test::EvmChains::url(f.chains.ethereum_port);
  ::setenv("ETH_RPC_URL", f.rpc_url.c_str(), 1);
  f.server = std::make_unique<test::TestServer>(AppState::with_defaults(nullptr));
  f.route_url = "http://127.0.0.1:" + std::to_string(f.server->port()) + "/v1/eth/usdc?address=" + f.chains.exact;
  f.call_body = eth::balance_call_body(eth::balance_call_data(f.chains.exact).value(), eth::kEthereum);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (const char* threads : {"1", "4"}) {
    const std::string suffix = std::string("/min_time:2.000/real_time/threads:") + threads;
    auto a = rep.ns.find("usdc_route" + suffix), b = rep.ns.find("direct_eth_call" + suffix);
    if (a != rep.ns.end() && b != rep.ns.end() && a->second > 0)
      std::printf("/v1/eth/usdc, %s thread(s): %.0f us a read, direct eth_call %.0f us: %.3fx\n", threads,
                  a->second / 1000.0, b->second / 1000.0, b->second / a->second);
  }
  f.server.reset();
  return 0;
}
