// The node swarm side by side with its peers, in one run, printing the ratios:
//  - 8 local nodes, 1 KiB gossip from one of them: messages per second that reach every
//    other subscriber, through NetworkManagers, through a bare Host mesh, through an
//    8-node js-libp2p mesh, and the signature bound (cores x libsodium verifies/s / 7:
//    every message is checked once by each of the 7 receivers on this one machine);
//  - bootstrap of 16 nodes to one seed: until all are connected and identified and
//    the subscriptions are known both ways, ours beside js-libp2p.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "js_peer.hpp"
#include "log.hpp"
#include "vesk_core/random.hpp"
#include "vesk_p2p/host.hpp"
#include "vesk_p2p/network/manager.hpp"

using namespace vesk_p2p;
using namespace std::chrono_literals;
namespace net = vesk_p2p::network;

namespace {

constexpr int kMeshNodes = 8;
constexpr int kBootNodes = 16;
// SWARM_BENCH_MESSAGES shortens a run (profiling under callgrind).
const int kMessages = [] {
  const char* v = std::getenv("SWARM_BENCH_MESSAGES");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 2000;
}();
constexpr size_t kMessageSize = 1024;
const std::string kTopic = "/bench/swarm";
double g_mgr_mps = 0, g_host_mps = 0, g_js_mps = 0, g_verify_bound = 0, g_boot_ours_ms = 0, g_boot_js_ms = 0;

using Clock = std::chrono::steady_clock;
double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU seconds used by the whole process (every thread). Per message it tells the cost
// of the work itself, which the wall-clock rate on a shared, loaded machine hides.
double process_cpu_secs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
double g_mgr_cpu_us = 0, g_host_cpu_us = 0;

uint16_t free_port() {
  auto h = Host::create(HostConfig{});
  auto a = (*h)->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  return a ? a->tcp_target()->port : 0;
}

// N managers on one runtime; node i listens on its own port and is given `boot(i)`.
struct Managers {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{io.get_executor()};
  std::vector<std::thread> runners;
  std::vector<std::unique_ptr<net::NetworkManager>> nodes;
  std::vector<std::string> addrs;
  std::vector<std::string> ids;

  explicit Managers(int n) {
    // A node has its runtime to itself: as many runner threads as cores.
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
      runners.emplace_back([this] { io.run(); });
    for (int i = 0; i < n; ++i) {
      net::NetworkConfig cfg;
      cfg.node_id = "bench-node-" + std::to_string(i) + "-" + std::to_string(::getpid());
      cfg.listen_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(free_port());
      cfg.topics = {kTopic};
      cfg.bootstrap_peers.clear();
      addrs.push_back(cfg.listen_addr);
      ids.push_back(vesk_p2p::peer_id_string(vesk_core::as_bytes(cfg.node_id)));
      nodes.push_back(std::make_unique<net::NetworkManager>(cfg));
    }
  }
  void start(int i, std::vector<std::string> boot) {
    auto cfg = nodes[i]->config();
    cfg.bootstrap_peers = std::move(boot);
    nodes[i] = std::make_unique<net::NetworkManager>(cfg);
    (void)nodes[i]->start(io);
  }
  ~Managers() {
    for (auto& n : nodes) (void)n->stop();
    std::this_thread::sleep_for(200ms);
    nodes.clear();
    guard.reset();
    io.stop();
    for (auto& t : runners) t.join();
  }
};

// Drains one manager's events until `want` gossip messages arrived or `limit` passed.
int count_gossip(net::NetworkManager& m, int want, Clock::time_point limit) {
  int got = 0;
  while (got < want && Clock::now() < limit) {
    m.notifier()->wait_for(20ms);
    for (auto& e : m.drain_events()) got += std::holds_alternative<net::app::GossipMessage>(e);
  }
  return got;
}

void BM_Gossip8_Managers(benchmark::State& state) {
  Managers ms(kMeshNodes);
  for (int i = 0; i < kMeshNodes; ++i) {
    std::vector<std::string> boot;
    for (int j = 0; j < i; ++j) boot.push_back(ms.addrs[j] + "/p2p/" + ms.ids[j]);
    ms.start(i, boot);
  }
  auto deadline = Clock::now() + 20s;
  for (bool ok = false; !ok && Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    ok = true;
    for (auto& n : ms.nodes) ok = ok && n->peer_count() == kMeshNodes - 1;
  }
  std::this_thread::sleep_for(2s);  // meshes settle
  for (auto& n : ms.nodes) (void)n->drain_events();
  double msgs = 0, secs = 0, cpu = 0;
  for (auto _ : state) {
    std::vector<int> got(kMeshNodes, 0);
    auto t0 = Clock::now();
    double c0 = process_cpu_secs();
    std::vector<std::thread> counters;
    for (int i = 1; i < kMeshNodes; ++i)
      counters.emplace_back([&, i] { got[i] = count_gossip(*ms.nodes[i], kMessages, t0 + 60s); });
    Bytes payload(kMessageSize, 7);
    for (int k = 0; k < kMessages; ++k) {
      payload[0] = uint8_t(k);
      payload[1] = uint8_t(k >> 8);
      (void)ms.nodes[0]->publish(kTopic, payload);
    }
    for (auto& t : counters) t.join();
    secs += secs_since(t0);
    cpu += process_cpu_secs() - c0;
    msgs += kMessages;
    for (int i = 1; i < kMeshNodes; ++i)
      if (got[i] < kMessages) state.SkipWithError("messages lost");
  }
  g_mgr_mps = msgs / secs;
  g_mgr_cpu_us = cpu * 1e6 / msgs;
  state.counters["msg/s"] = g_mgr_mps;
  state.counters["cpu_us/msg"] = g_mgr_cpu_us;
}

void BM_Gossip8_Hosts(benchmark::State& state) {
  std::vector<std::unique_ptr<Host>> hs;
  std::vector<Multiaddr> addrs;
  for (int i = 0; i < kMeshNodes; ++i) {
    HostConfig cfg;
    cfg.identity_seed = vesk_core::os_random_array<32>();
    cfg.gossipsub = GossipsubConfig::from_env();
    hs.push_back(std::move(*Host::create(cfg)));
    (void)hs.back()->subscribe(kTopic);
    addrs.push_back(*hs.back()->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
    for (int j = 0; j < i; ++j) hs.back()->dial(addrs[j]);
  }
  std::this_thread::sleep_for(3s);
  for (auto& h : hs) (void)h->take_events();
  double msgs = 0, secs = 0, cpu = 0;
  for (auto _ : state) {
    std::vector<int> got(kMeshNodes, 0);
    auto t0 = Clock::now();
    double c0 = process_cpu_secs();
    std::vector<std::thread> counters;
    for (int i = 1; i < kMeshNodes; ++i)
      counters.emplace_back([&, i] {
        while (got[i] < kMessages && Clock::now() < t0 + 60s) {
          auto e = hs[i]->next_event(100ms);
          if (e && std::holds_alternative<event::GossipMessage>(*e)) ++got[i];
        }
      });
    Bytes payload(kMessageSize, 7);
    for (int k = 0; k < kMessages; ++k) {
      payload[0] = uint8_t(k);
      payload[1] = uint8_t(k >> 8);
      (void)hs[0]->publish(kTopic, payload);
    }
    for (auto& t : counters) t.join();
    secs += secs_since(t0);
    cpu += process_cpu_secs() - c0;
    msgs += kMessages;
    for (int i = 1; i < kMeshNodes; ++i)
      if (got[i] < kMessages) state.SkipWithError("messages lost");
  }
  g_host_mps = msgs / secs;
  g_host_cpu_us = cpu * 1e6 / msgs;
  state.counters["msg/s"] = g_host_mps;
  state.counters["cpu_us/msg"] = g_host_cpu_us;
}

std::vector<std::unique_ptr<testing::JsPeer>> js_peers(int n) {
  std::map<std::string, std::string> env = {{"PEER_GOSSIP", "1"}, {"PEER_QUIET", "1"}, {"PEER_MANY_INBOUND", "1"}};
  std::vector<std::unique_ptr<testing::JsPeer>> ps;
  for (int i = 0; i < n; ++i) ps.push_back(std::make_unique<testing::JsPeer>(env));
  return ps;
}

void BM_Gossip8_Js(benchmark::State& state) {
  if (!testing::install_js_peer()) return state.SkipWithError("npm ci failed");
  auto ps = js_peers(kMeshNodes);
  for (auto& p : ps)
    if (!p->ok()) return state.SkipWithError("js peer did not start");
  for (auto& p : ps) p->call("\"cmd\":\"subscribe\",\"topic\":\"" + kTopic + "\"");
  for (int i = 0; i < kMeshNodes; ++i)
    for (int j = 0; j < i; ++j) ps[i]->call("\"cmd\":\"dial\",\"addr\":\"" + ps[j]->addr + "\"");
  std::this_thread::sleep_for(3s);
  double msgs = 0, secs = 0;
  auto count_of = [&](testing::JsPeer& p) {
    auto r = p.call("\"cmd\":\"count\",\"topic\":\"" + kTopic + "\"");
    return r ? std::stol(testing::json_field(*r, "count").value_or("0")) : 0L;
  };
  for (auto _ : state) {
    std::vector<long> base(kMeshNodes, 0);
    for (int i = 1; i < kMeshNodes; ++i) base[i] = count_of(*ps[i]);
    auto t0 = Clock::now();
    ps[0]->command("{\"cmd\":\"flood\",\"topic\":\"" + kTopic + "\",\"n\":" + std::to_string(kMessages) +
                   ",\"size\":" + std::to_string(kMessageSize) + "}");
    // js-libp2p may drop messages under load: a peer that makes no progress for 2 s is
    // taken as done, and only what reached every peer counts, up to the last delivery.
    std::vector<long> have(kMeshNodes, 0);
    auto last_progress = t0;
    for (bool all = false; !all && Clock::now() < last_progress + 2s; std::this_thread::sleep_for(5ms)) {
      all = true;
      for (int i = 1; i < kMeshNodes; ++i) {
        long now_have = count_of(*ps[i]) - base[i];
        if (now_have != have[i]) last_progress = Clock::now();
        have[i] = now_have;
        all = all && have[i] >= kMessages;
      }
    }
    long least = kMessages;
    for (int i = 1; i < kMeshNodes; ++i) {
      least = std::min(least, have[i]);
      if (have[i] < kMessages) std::fprintf(stderr, "js peer %d got %ld of %d messages\n", i, have[i], kMessages);
    }
    secs += std::chrono::duration<double>(last_progress - t0).count();
    msgs += double(std::max(0L, least));
  }
  g_js_mps = msgs / secs;
  state.counters["msg/s"] = g_js_mps;
}

// The signed part of a gossip message is a little larger than its data.
void BM_VerifyBound(benchmark::State& state) {
  if (sodium_init() < 0) return state.SkipWithError("sodium_init");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  crypto_sign_keypair(pk, sk);
  std::vector<unsigned char> msg(kMessageSize + 96, 3);
  crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), sk);
  uint64_t n = 0;
  auto t0 = Clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, msg.data(), msg.size(), pk));
    ++n;
  }
  double per_core = double(n) / secs_since(t0);
  g_verify_bound = std::max(1u, std::thread::hardware_concurrency()) * per_core / (kMeshNodes - 1);
  state.counters["verifies/s/core"] = per_core;
}

// Ours: 15 managers started with the seed as their only bootstrap address. Ready when
// the seed holds 15 identified peers, each holds the identified seed, and a probe from
// the seed reached all 15 and one from each of them reached the seed (so both sides
// know the other's subscription).
void BM_Bootstrap16_Ours(benchmark::State& state) {
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    Managers ms(kBootNodes);
    ms.start(0, {});
    std::this_thread::sleep_for(300ms);
    std::string seed = ms.addrs[0] + "/p2p/" + ms.ids[0];
    auto t0 = Clock::now();
    for (int i = 1; i < kBootNodes; ++i) ms.start(i, {seed});
    std::vector<bool> heard_seed(kBootNodes, false), seed_heard(kBootNodes, false);
    bool ready = false;
    while (!ready && Clock::now() < t0 + 30s) {
      for (int i = 1; i < kBootNodes; ++i) {
        if (!seed_heard[i]) (void)ms.nodes[i]->publish(kTopic, vesk_core::to_bytes("probe " + std::to_string(i)));
      }
      (void)ms.nodes[0]->publish(kTopic, vesk_core::to_bytes("seed"));
      std::this_thread::sleep_for(5ms);
      for (int i = 0; i < kBootNodes; ++i)
        for (auto& e : ms.nodes[i]->drain_events())
          if (auto* g = std::get_if<net::app::GossipMessage>(&e)) {
            std::string text(vesk_core::as_chars(g->data));
            if (i > 0 && text == "seed") heard_seed[i] = true;
            if (i == 0 && text.rfind("probe ", 0) == 0) seed_heard[std::stoi(text.substr(6))] = true;
          }
      ready = true;
      auto seed_infos = ms.nodes[0]->connected_peer_infos();
      int identified = 0;
      for (auto& p : seed_infos) identified += !p.agent_version.empty();
      ready = identified == kBootNodes - 1;
      for (int i = 1; ready && i < kBootNodes; ++i) {
        bool seed_identified = false;
        for (auto& p : ms.nodes[i]->connected_peer_infos())
          seed_identified = seed_identified || (p.peer_id == ms.ids[0] && !p.agent_version.empty());
        ready = seed_identified && heard_seed[i] && seed_heard[i];
      }
    }
    if (!ready) return state.SkipWithError("bootstrap did not complete in 30 s");
    total += secs_since(t0) * 1000;
    ++runs;
  }
  g_boot_ours_ms = total / runs;
  state.counters["ms"] = g_boot_ours_ms;
}

// js-libp2p: 15 peers dial the seed (process start-up not counted). Ready when every
// peer lists the seed among the topic's subscribers and the seed lists all 15.
void BM_Bootstrap16_Js(benchmark::State& state) {
  if (!testing::install_js_peer()) return state.SkipWithError("npm ci failed");
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    auto ps = js_peers(kBootNodes);  // process start-up is outside t0
    for (auto& p : ps)
      if (!p->ok()) return state.SkipWithError("js peer did not start");
    for (auto& p : ps) p->call("\"cmd\":\"subscribe\",\"topic\":\"" + kTopic + "\"");
    auto t0 = Clock::now();
    std::vector<std::thread> dials;
    for (int i = 1; i < kBootNodes; ++i)
      dials.emplace_back([&, i] {
        auto r = ps[i]->call("\"cmd\":\"dial\",\"addr\":\"" + ps[0]->addr + "\"");
        if (!r || r->find("\"ok\":true") == std::string::npos)
          std::fprintf(stderr, "js peer %d dial: %s\n", i, r ? r->c_str() : "no answer");
      });
    for (auto& d : dials) d.join();
    auto count_peers = [&](testing::JsPeer& p) {
      auto r = p.call("\"cmd\":\"topicpeers\",\"topic\":\"" + kTopic + "\"");
      auto list = r ? testing::json_field(*r, "peers").value_or("[]") : "[]";
      return list == "[]" ? 0 : int(std::count(list.begin(), list.end(), ',')) + 1;
    };
    bool ready = false;
    while (!ready && Clock::now() < t0 + 30s) {
      ready = count_peers(*ps[0]) == kBootNodes - 1;
      for (int i = 1; ready && i < kBootNodes; ++i) ready = count_peers(*ps[i]) >= 1;
      if (!ready) std::this_thread::sleep_for(2ms);
    }
    if (!ready) {
      int lonely = 0;
      for (int i = 1; i < kBootNodes; ++i) lonely += count_peers(*ps[i]) == 0;
      std::fprintf(stderr, "js seed lists %d subscribers; %d peers list none\n", count_peers(*ps[0]), lonely);
      return state.SkipWithError("js bootstrap did not complete in 30 s");
    }
    total += secs_since(t0) * 1000;
    ++runs;
  }
  g_boot_js_ms = total / runs;
  state.counters["ms"] = g_boot_js_ms;
}

BENCHMARK(BM_VerifyBound)->MinTime(0.5);
BENCHMARK(BM_Gossip8_Managers)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gossip8_Hosts)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gossip8_Js)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bootstrap16_Ours)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bootstrap16_Js)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  net::log::set_level(spdlog::level::err);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("load average at the end: ");
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, f)) std::printf("%s", buf);
    std::fclose(f);
  }
  if (g_mgr_mps > 0 && g_host_mps > 0)
    std::printf("gossip 8 nodes, 1 KiB: managers %.0f msg/s, bare hosts %.0f msg/s, ratio %.2fx (goal >= 0.9x)\n",
                g_mgr_mps, g_host_mps, g_mgr_mps / g_host_mps);
  if (g_mgr_cpu_us > 0 && g_host_cpu_us > 0)
    std::printf("gossip 8 nodes, 1 KiB: CPU per message (all threads) managers %.0f us, bare hosts %.0f us, "
                "ratio %.2fx; the 7 signature checks alone %.0f us\n",
                g_mgr_cpu_us, g_host_cpu_us, g_mgr_cpu_us / g_host_cpu_us,
                g_verify_bound > 0 ? 1e6 * std::max(1u, std::thread::hardware_concurrency()) / g_verify_bound : 0.0);
  if (g_mgr_mps > 0 && g_js_mps > 0)
    std::printf("gossip 8 nodes, 1 KiB: managers %.0f msg/s, js-libp2p %.0f msg/s, ratio %.2fx (goal >= 2x)\n",
                g_mgr_mps, g_js_mps, g_mgr_mps / g_js_mps);
  if (g_mgr_mps > 0 && g_verify_bound > 0)
    std::printf("gossip 8 nodes, 1 KiB: managers %.0f msg/s, verify bound %.0f msg/s, ratio %.2fx (goal >= 0.5x)\n",
                g_mgr_mps, g_verify_bound, g_mgr_mps / g_verify_bound);
  if (g_boot_ours_ms > 0)
    std::printf("bootstrap 16 nodes: ours %.0f ms (goal <= 1000 ms)", g_boot_ours_ms);
  if (g_boot_ours_ms > 0 && g_boot_js_ms > 0)
    std::printf(", js-libp2p %.0f ms, ratio %.2fx (goal <= 0.5x)", g_boot_js_ms, g_boot_ours_ms / g_boot_js_ms);
  if (g_boot_ours_ms > 0) std::printf("\n");
  return 0;
}
