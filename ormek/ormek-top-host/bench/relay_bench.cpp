// Challenges at 64 concurrent miners: through the mining relay vs straight to the node.
// The node is the project's HTTP server (vesk-http, 4 connection loops, as the node's API
// runs it) answering a challenge-sized JSON body; the miners are 64 threads with one
// reusable client each (the miner client's shape). The relay answers one request per
// connection, as its contract says, and reuses its own upstream connections.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "relay_core.hpp"
#include "vesk_http/server.hpp"
#include "vesk_http_client/client.hpp"

namespace {

int kMiners = 64;

std::string challenge_body() {
  std::string input = "[";
  for (int i = 0; i < 32; ++i) input += (i ? "," : "") + std::to_string(i * 7 % 256);
  input += "]";
  return "{\"blake4_target\":18446744073709551615,\"challenge_input\":" + input +
         ",\"height\":4242,\"share_target\":18446744073709551615,\"vdf_t\":64,\"wallet\":\"" + std::string(64, 'a') +
         "\"}";
}

struct Node {
  boost::asio::io_context io;
  std::unique_ptr<vesk_http::Server> server;
  std::thread runner;
  Node() {
    vesk_http::Router router;
    const std::string body = challenge_body();
    router.add("GET", "/v1/mining/challenge", vesk_http::SyncHandler([body](const vesk_http::Request&) {
                 vesk_http::Response r;
                 r.headers.emplace_back("content-type", "application/json");
                 r.body = body;
                 return r;
               }));
    vesk_http::Options o;
    o.connection_threads = 4;
    server = std::move(vesk_http::Server::bind(io, "127.0.0.1:0", std::move(router), o).value());
    server->start();
    runner = std::thread([this] {
      auto work = boost::asio::make_work_guard(io);
      io.run();
    });
  }
  ~Node() {
    server->stop();
    io.stop();
    runner.join();
    server.reset();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
};

// Requests per second of kMiners threads each asking `url` for `per_miner` challenges.
// `fresh`: a new client (so a new connection) for every request.
double rate(const std::string& url, int per_miner, bool fresh = false) {
  std::atomic<int> failures{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> miners;
  for (int m = 0; m < kMiners; ++m)
    miners.emplace_back([&] {
      vesk_http_client::ClientOptions o;
      o.allow_private = true;
      auto client = vesk_http_client::Client::create(o).value();
      for (int i = 0; i < per_miner; ++i) {
        if (fresh) client = vesk_http_client::Client::create(o).value();
        auto r = client.get(url);
        if (!r.ok() || r->status != 200) ++failures;
      }
    });
  for (auto& t : miners) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failures) std::fprintf(stderr, "%d failed requests\n", failures.load());
  return kMiners * per_miner / secs;
}

void BM_ChallengesRelayVsDirect(benchmark::State& state) {
  Node node;
  auto relay = std::make_shared<ormek_top::mining_relay::RelayCore>(std::vector<std::string>{node.base()},
                                                                    "http://127.0.0.1:0");
  relay->set_verified(true, 1);
  if (!relay->listen(0)) {
    state.SkipWithError("relay bind failed");
    return;
  }
  const std::string via = "http://127.0.0.1:" + std::to_string(relay->bound_port()) + "/api/v1/mining/challenge?wallet=w";
  const std::string direct = node.base() + "/v1/mining/challenge?wallet=w";
  if (const char* m = std::getenv("BENCH_MINERS")) kMiners = std::atoi(m);
  rate(direct, 20);  // warm both paths
  rate(via, 20);
  double d = 0, r = 0, f = 0;
  for (auto _ : state) {
    d = rate(direct, 200);
    r = rate(via, 200);
    f = rate(direct, 200, true);
  }
  state.counters["direct_fresh_per_s"] = f;
  state.counters["direct_per_s"] = d;
  state.counters["relay_per_s"] = r;
  state.counters["ratio"] = r / d;
  std::printf("challenges at %d miners: direct %.0f/s, via the relay %.0f/s, ratio %.2f (goal >= 0.7); "
              "direct with a new connection per request %.0f/s (relay / that %.2f)\n",
              kMiners, d, r, r / d, f, r / f);
  relay->stop();
}
BENCHMARK(BM_ChallengesRelayVsDirect)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
