// Side-by-side throughput against js-libp2p (npm, interop/): request-response bytes
// per second over loopback between two of our hosts and between two js peers, and
// gossip messages per second through a 3-node mesh of each. Prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "js_peer.hpp"
#include "vesk_core/random.hpp"
#include "vesk_p2p/host.hpp"

using namespace vesk_p2p;
using namespace std::chrono_literals;

namespace {

constexpr char kProto[] = "/ormek/backfill/1";
constexpr size_t kAnswer = 16u << 20;
constexpr int kGossipMessages = 2000;
constexpr size_t kGossipSize = 256;
const std::string kTopic = "/bench/topic";
double g_ours_mbps = 0, g_js_mbps = 0, g_ours_mps = 0, g_js_mps = 0;

std::unique_ptr<Host> host(bool gossip) {
  HostConfig cfg;
  cfg.identity_seed = vesk_core::os_random_array<32>();
  cfg.request_protocols = {kProto};
  if (gossip) {
    GossipsubConfig g;
    g.heartbeat_initial_delay = 100ms;
    cfg.gossipsub = g;
  }
  auto h = std::move(*Host::create(cfg));
  (void)h->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  return h;
}

void BM_RequestResponse_Ours(benchmark::State& state) {
  auto server = host(false), client = host(false);
  auto addr = *server->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  client->add_address(server->local_peer_id(), addr);
  Bytes answer(kAnswer, 0x5a);
  std::atomic<bool> stop{false};
  std::thread responder([&] {
    while (!stop) {
      auto e = server->next_event(50ms);
      if (!e) continue;
      if (auto* r = std::get_if<event::InboundRequest>(&*e)) server->respond(r->id, answer);
    }
  });
  double bytes = 0, secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto id = client->send_request(server->local_peer_id(), kProto, vesk_core::to_bytes("give"));
    while (true) {
      auto e = client->next_event(10s);
      if (!e) break;
      if (auto* r = std::get_if<event::Response>(&*e); r && r->id == id) {
        bytes += double(r->response.size());
        break;
      }
      if (auto* f = std::get_if<event::OutboundFailure>(&*e); f && f->id == id) {
        state.SkipWithError(f->error.c_str());
        break;
      }
    }
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  stop = true;
  responder.join();
  g_ours_mbps = bytes / secs / 1e6;
  state.counters["MB/s"] = g_ours_mbps;
}

void BM_RequestResponse_Js(benchmark::State& state) {
  if (!testing::install_js_peer()) return state.SkipWithError("npm ci failed");
  testing::JsPeer a, b;
  if (!a.ok() || !b.ok()) return state.SkipWithError("js peer did not start");
  a.call("\"cmd\":\"dial\",\"addr\":\"" + b.addr + "\"");
  double bytes = 0, secs = 0;
  for (auto _ : state) {
    auto r = a.call("\"cmd\":\"request\",\"addr\":\"" + b.addr + "\",\"respond\":" + std::to_string(kAnswer), 60s);
    if (!r || testing::json_field(*r, "ok").value_or("") != "true") return state.SkipWithError("js request failed");
    bytes += double(kAnswer);
    secs += std::stod(testing::json_field(*r, "ms").value_or("0")) / 1000.0;
  }
  g_js_mbps = bytes / secs / 1e6;
  state.counters["MB/s"] = g_js_mbps;
}

void BM_Gossip3_Ours(benchmark::State& state) {
  auto a = host(true), b = host(true), c = host(true);
  for (auto* h : {a.get(), b.get(), c.get()}) (void)h->subscribe(kTopic);
  auto addr_b = *b->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  auto addr_c = *c->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  a->dial(addr_b);
  a->dial(addr_c);
  b->dial(addr_c);
  std::this_thread::sleep_for(1500ms);
  double msgs = 0, secs = 0;
  for (auto _ : state) {
    std::atomic<int> got_b{0}, got_c{0};
    auto counter = [&](Host& h, std::atomic<int>& n) {
      while (n < kGossipMessages) {
        auto e = h.next_event(5s);
        if (!e) break;
        if (std::holds_alternative<event::GossipMessage>(*e)) ++n;
      }
    };
    auto t0 = std::chrono::steady_clock::now();
    std::thread tb(counter, std::ref(*b), std::ref(got_b)), tc(counter, std::ref(*c), std::ref(got_c));
    Bytes payload(kGossipSize, 1);
    for (int i = 0; i < kGossipMessages; ++i) {
      payload[0] = uint8_t(i);
      payload[1] = uint8_t(i >> 8);
      (void)a->publish(kTopic, payload);
    }
    tb.join();
    tc.join();
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    msgs += kGossipMessages;
    if (got_b < kGossipMessages || got_c < kGossipMessages) state.SkipWithError("messages lost");
  }
  g_ours_mps = msgs / secs;
  state.counters["msg/s"] = g_ours_mps;
}

void BM_Gossip3_Js(benchmark::State& state) {
  if (!testing::install_js_peer()) return state.SkipWithError("npm ci failed");
  std::map<std::string, std::string> env = {{"PEER_GOSSIP", "1"}, {"PEER_QUIET", "1"}};
  testing::JsPeer a(env), b(env), c(env);
  if (!a.ok() || !b.ok() || !c.ok()) return state.SkipWithError("js peer did not start");
  for (auto* p : {&a, &b, &c}) p->call("\"cmd\":\"subscribe\",\"topic\":\"" + kTopic + "\"");
  a.call("\"cmd\":\"dial\",\"addr\":\"" + b.addr + "\"");
  a.call("\"cmd\":\"dial\",\"addr\":\"" + c.addr + "\"");
  b.call("\"cmd\":\"dial\",\"addr\":\"" + c.addr + "\"");
  std::this_thread::sleep_for(2500ms);
  double msgs = 0, secs = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    auto t0 = std::chrono::steady_clock::now();
    a.command("{\"cmd\":\"flood\",\"topic\":\"" + kTopic + "\",\"n\":" + std::to_string(kGossipMessages) + ",\"size\":" + std::to_string(kGossipSize) + "}");
    auto want = std::to_string(kGossipMessages * round);
    auto deadline = t0 + 120s;
    for (auto* p : {&b, &c})
      while (std::chrono::steady_clock::now() < deadline) {
        auto r = p->call("\"cmd\":\"count\",\"topic\":\"" + kTopic + "\"");
        if (r && testing::json_field(*r, "count").value_or("0") == want) break;
        std::this_thread::sleep_for(5ms);
      }
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    msgs += kGossipMessages;
  }
  g_js_mps = msgs / secs;
  state.counters["msg/s"] = g_js_mps;
}

BENCHMARK(BM_RequestResponse_Ours)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestResponse_Js)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gossip3_Ours)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gossip3_Js)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_js_mbps > 0) std::printf("request-response 16 MiB: ours %.1f MB/s, js-libp2p %.1f MB/s, ratio %.2fx\n", g_ours_mbps, g_js_mbps, g_ours_mbps / g_js_mbps);
  if (g_js_mps > 0) std::printf("gossip 3-node mesh: ours %.0f msg/s, js-libp2p %.0f msg/s, ratio %.2fx\n", g_ours_mps, g_js_mps, g_ours_mps / g_js_mps);
  return 0;
}
