// The node swarm side by side with its peers, in one run, printing the ratios:
//  - 8 local nodes, 1 KiB gossip from one of them: messages per second that reach every
//    other subscriber, through NetworkManagers, through a bare Host mesh, through an
//    8-node js-libp2p mesh, and the signature bound (cores x libsodium verifies/s / 7:
//    every message is checked once by each of the 7 receivers on this one machine).
//    Managers and bare hosts are measured on a formed mesh (each receiver forwards every
//    message to its other mesh peers); bare hosts are measured a second time before any
//    mesh forms (every message goes straight from the publisher to each subscriber), the
//    reference as earlier runs took it. The copies forwarded per message show which,
//    and the two meshed kinds of a round are measured on meshes of the same shape (the
//    second draws its set again until its copies a message meet the first's).
//    The machine's all-core capacity, measured in the same run, stands beside the
//    bound's "cores": on a shared virtual machine all cores together give less.
//  - bootstrap of 16 nodes to one seed: until all are connected and identified and
//    the subscriptions are known both ways, ours beside js-libp2p.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <sys/resource.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "js_peer.hpp"
#include "log.hpp"
#include "vesk_core/random.hpp"
#include "vesk_core/thread_name.hpp"
#include "vesk_p2p/host.hpp"
#include "vesk_p2p/network/manager.hpp"
#include "vesk_p2p/network/swarm.hpp"

using namespace vesk_p2p;
using namespace std::chrono_literals;
namespace net = vesk_p2p::network;

namespace {

constexpr int kMeshNodes = 8;
constexpr int kBootNodes = 16;
// SWARM_BENCH_MESSAGES shortens a run (profiling under callgrind). The default makes a
// measured pass last well over 0.3 s, so that a short burst's penalty on the shared
// machine does not decide it.
const int kMessages = [] {
  const char* v = std::getenv("SWARM_BENCH_MESSAGES");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 6000;
}();
// SWARM_BENCH_ONLY=managers|hosts|flood runs that one kind alone in each round, so that
// a profiler's figures belong to it (the printed ratios are then meaningless).
const int kOnlyKind = [] {
  const char* v = std::getenv("SWARM_BENCH_ONLY");
  std::string k = v ? v : "";
  return k == "managers" ? 0 : k == "hosts" ? 1 : k == "flood" ? 2 : -1;
}();
constexpr size_t kMessageSize = 1024;
const std::string kTopic = "/bench/swarm";
double g_mgr_mps = 0, g_host_mps = 0, g_flood_mps = 0, g_js_mps = 0, g_verify_bound = 0, g_verify_per_core = 0,
       g_boot_ours_ms = 0, g_boot_js_ms = 0;
// All-core capacity in units of one core: what the machine's threads together give,
// measured in this run with a register-only loop.
double g_capacity_cores = 0;
// Copies of each message forwarded by the receivers, per published message.
double g_mgr_fwd = -1, g_host_fwd = -1, g_flood_fwd = -1;
// Medians over the rounds of each round's managers / bare hosts on a formed mesh.
double g_ratio = 0, g_cpu_ratio = 0, g_adjusted_cpu_ratio = 0;
// The same over the rounds whose two meshes had the same shape, and by that shape.
double g_same_ratio = 0, g_same_cpu_ratio = 0;
int g_same_rounds = 0;
std::string g_by_shape;
// A mesh has formed once every node's first heartbeat grafted peers up to D when its
// mesh held fewer than D_low (1 by default): which ones depends on who beat first, so
// the copies forwarded per message vary from run to run. A probe that gets forwarded
// at all shows the meshes are there.
constexpr uint64_t kMeshForwards = 1;

using Clock = std::chrono::steady_clock;
double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU seconds used by the whole process (every thread). Per message it tells the cost
// of the work itself, which the wall-clock rate on a shared, loaded machine hides.
double process_cpu_secs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
double g_mgr_cpu_us = 0, g_host_cpu_us = 0, g_flood_cpu_us = 0;

// CPU seconds of this process's threads by kind: the hosts' network threads
// ("vesk-p2p"), the signature-check pool ("vesk-p2p-check"), the managers' runtime
// ("bench-runtime"); the rest of the process (the publisher and the readers) is the
// remainder.
struct ThreadCpu {
  double network = 0, checks = 0, runtime = 0;
  // Every thread's CPU seconds by thread id, with its kind (0 network, 1 checks,
  // 2 runtime, 3 the rest), for the busiest thread of a pass, and its seconds spent
  // runnable but waiting for a core.
  struct Used {
    int kind = 3;
    double cpu = 0, waited = 0;
  };
  std::map<long, Used> by_thread;
};
ThreadCpu thread_cpu() {
  ThreadCpu r;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string base = std::string("/proc/self/task/") + e->d_name;
      char comm[64] = {};
      unsigned long long ns = 0, wait_ns = 0;
      if (FILE* f = std::fopen((base + "/comm").c_str(), "r")) {
        if (!std::fgets(comm, sizeof comm, f)) comm[0] = 0;
        std::fclose(f);
      }
      if (FILE* f = std::fopen((base + "/schedstat").c_str(), "r")) {
        if (std::fscanf(f, "%llu %llu", &ns, &wait_ns) != 2) ns = wait_ns = 0;
        std::fclose(f);
      }
      std::string c(comm);
      while (!c.empty() && c.back() == '\n') c.pop_back();
      int kind = 3;
      if (c == "vesk-p2p") r.network += double(ns) * 1e-9, kind = 0;
      else if (c == "vesk-p2p-check") r.checks += double(ns) * 1e-9, kind = 1;
      else if (c == "bench-runtime") r.runtime += double(ns) * 1e-9, kind = 2;
      r.by_thread[std::atol(e->d_name)] = {kind, double(ns) * 1e-9, double(wait_ns) * 1e-9};
    }
    ::closedir(d);
  }
  return r;
}

double process_switches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_nvcsw) + double(u.ru_nivcsw);
}

// Publishes a probe every 100 ms until one gets the forwarding of a formed mesh.
template <class Publish>
bool wait_for_forwarding(Publish publish, Clock::time_point deadline) {
  const uint64_t first = Host::gossip_forwards_in_process();
  int probes = 0;
  while (Clock::now() < deadline) {
    uint64_t f0 = Host::gossip_forwards_in_process();
    publish();
    ++probes;
    std::this_thread::sleep_for(100ms);
    if (Host::gossip_forwards_in_process() - f0 >= kMeshForwards) return true;
  }
  std::fprintf(stderr, "%d probes forwarded %llu times in all\n", probes,
               static_cast<unsigned long long>(Host::gossip_forwards_in_process() - first));
  return false;
}

uint16_t free_port(const std::string& ip = "127.0.0.1") {
  auto h = Host::create(HostConfig{});
  auto a = (*h)->listen(*Multiaddr::parse("/ip4/" + ip + "/tcp/0"));
  return a ? a->tcp_target()->port : 0;
}

// The gossip sets give each node its own loopback address: the re-dial takes an
// endpoint as connected while any peer shares its address, so on one shared address a
// dial refused under load would never be repeated and the mesh would miss a link.
std::string node_ip(int base, int i) { return base == 1 ? "127.0.0.1" : "127.0.0." + std::to_string(base + i); }

// N managers on one runtime; node i listens on its own port and is given `boot(i)`.
struct Managers {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{io.get_executor()};
  std::vector<std::thread> runners;
  std::vector<std::unique_ptr<net::NetworkManager>> nodes;
  std::vector<std::string> addrs;
  std::vector<std::string> ids;

  explicit Managers(int n, int ip_base = 1) {
    // A node has its runtime to itself: as many runner threads as cores
    // (SWARM_BENCH_RUNNERS=<n> sets another count, for experiments only).
    unsigned count = std::max(2u, std::thread::hardware_concurrency());
    if (const char* v = std::getenv("SWARM_BENCH_RUNNERS"); v && std::atoi(v) > 0) count = unsigned(std::atoi(v));
    for (unsigned i = 0; i < count; ++i)
      runners.emplace_back([this] {
        vesk_core::set_current_thread_name("bench-runtime");
        io.run();
      });
    for (int i = 0; i < n; ++i) {
      net::NetworkConfig cfg;
      cfg.node_id = "bench-node-" + std::to_string(i) + "-" + std::to_string(::getpid());
      cfg.listen_addr = "/ip4/" + node_ip(ip_base, i) + "/tcp/" + std::to_string(free_port(node_ip(ip_base, i)));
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

// One measured pass: kMessages published by node 0 as fast as it takes them, until
// every other node holds all of them.
struct Pass {
  double mps = 0, cpu_us = 0, fwd = 0, mesh_peers = -1;  // mesh_peers: per node, bare hosts only
  double switches = 0;  // context switches of all threads per message (mostly wake-ups)
  double net_us = 0, check_us = 0, runtime_us = 0, rest_us = 0;  // CPU per message by kind of thread
  // The busiest single thread of the pass: its CPU per message, its kind, and the share
  // of the pass it ran (1.0: it never left its core, so it alone set the rate). A
  // runtime thread is no one task: the swarm tasks move between its threads.
  double top_us[4] = {}, top_share[4] = {};  // by kind: network, checks, runtime, the rest
  double top_waited[4] = {};  // the share of the pass that thread was runnable but off its core
  double busy_cores = 0;  // CPU seconds of all threads over the pass's seconds
  bool lost = false;
  int draws = 1;  // sets drawn and measured to meet another kind's mesh shape
  // Seconds from the pass's start: the publish calls returned, the first and the last
  // reader had every message (and which node the last was).
  double published_at = 0, first_done = 0, last_done = 0;
  int slowest = 0;
  int publisher_mesh = -1, largest_mesh = -1;  // bare hosts only: the publisher's mesh peers, the largest mesh
};
template <class Publish, class Count>
Pass measure(Publish publish, Count count) {
  Pass r;

  std::vector<int> got(kMeshNodes, 0);
  const uint64_t f0 = Host::gossip_forwards_in_process();
  auto t0 = Clock::now();
  double c0 = process_cpu_secs();
  double s0 = process_switches();
  ThreadCpu k0 = thread_cpu();
  std::vector<std::thread> counters;
  std::vector<double> done_at(kMeshNodes, 0);
  for (int i = 1; i < kMeshNodes; ++i)
    counters.emplace_back([&, i] {
      got[i] = count(i, t0 + 60s);
      done_at[i] = secs_since(t0);
    });
  Bytes payload(kMessageSize, 7);
  for (int k = 0; k < kMessages; ++k) {
    payload[0] = uint8_t(k);
    payload[1] = uint8_t(k >> 8);
    publish(payload);
  }
  r.published_at = secs_since(t0);
  for (auto& t : counters) t.join();
  double secs = secs_since(t0);

  r.first_done = secs;
  for (int i = 1; i < kMeshNodes; ++i) {
    r.first_done = std::min(r.first_done, done_at[i]);
    if (done_at[i] >= r.last_done) r.last_done = done_at[i], r.slowest = i;
  }
  r.mps = kMessages / secs;
  r.cpu_us = (process_cpu_secs() - c0) * 1e6 / kMessages;
  r.fwd = double(Host::gossip_forwards_in_process() - f0) / kMessages;
  r.switches = (process_switches() - s0) / kMessages;
  ThreadCpu k1 = thread_cpu();
  r.net_us = (k1.network - k0.network) * 1e6 / kMessages;
  r.check_us = (k1.checks - k0.checks) * 1e6 / kMessages;
  r.runtime_us = (k1.runtime - k0.runtime) * 1e6 / kMessages;
  r.rest_us = r.cpu_us - r.net_us - r.check_us - r.runtime_us;
  for (auto& [tid, v] : k1.by_thread) {
    auto it = k0.by_thread.find(tid);
    bool seen = it != k0.by_thread.end();
    double used = v.cpu - (seen ? it->second.cpu : 0.0);
    double waited = v.waited - (seen ? it->second.waited : 0.0);
    int k = v.kind;
    if (used * 1e6 / kMessages > r.top_us[k])
      r.top_us[k] = used * 1e6 / kMessages, r.top_share[k] = used / secs, r.top_waited[k] = waited / secs;
  }
  r.busy_cores = r.cpu_us * kMessages * 1e-6 / secs;
  for (int i = 1; i < kMeshNodes; ++i) r.lost = r.lost || got[i] < kMessages;
  return r;
}

// Meshes are drawn at random (who grafts whom at the first heartbeats). The copies the
// receivers forward per message follow the mesh drawn: with flood publishing each
// receiver gets a message from the publisher and forwards it to its other mesh peers,
// so a star whose hub is the publisher forwards fewer than one whose hub is a receiver
// (bare hosts print the publisher's mesh peers and the largest mesh). A pass that
// should meet another kind's shape (`want` copies a message, < 0: any) draws and
// measures its set again until its copies are within kSameShape of it, up to kDraws
// passes in all, and keeps the closest. SWARM_BENCH_DRAWS=<n> sets it (1: the first).
const int kDraws = [] {
  const char* v = std::getenv("SWARM_BENCH_DRAWS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 4;
}();
constexpr double kSameShape = 0.5;  // copies a message within which two meshes count as alike
bool same_shape(double a, double b) { return a >= 0 && b >= 0 && std::abs(a - b) <= kSameShape; }

template <class Build>
std::optional<Pass> drawn_pass(double want, Build build) {
  std::optional<Pass> best;
  int draws = 0;
  while (draws < kDraws) {
    std::optional<Pass> r;
    {
      auto set = build();
      if (!set) return std::nullopt;
      r = set->measure();
    }
    ++draws;
    if (r->lost) return r;
    if (!best || std::abs(r->fwd - want) < std::abs(best->fwd - want)) best = r;
    if (want < 0 || same_shape(best->fwd, want)) break;
  }
  best->draws = draws;
  return best;
}

// 8 managers, node i bootstrapped with nodes 0..i-1, measured once their meshes formed.
struct ManagerSet {
  Managers ms{kMeshNodes, 30};
  Pass measure() {
    return ::measure([&](const Bytes& b) { (void)ms.nodes[0]->publish(kTopic, b); },
                     [&](int i, Clock::time_point limit) { return count_gossip(*ms.nodes[i], kMessages, limit); });
  }
  static std::unique_ptr<ManagerSet> build() {
    auto set = std::make_unique<ManagerSet>();
    auto& ms = set->ms;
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
    for (int i = 0; i < kMeshNodes; ++i)
      if (ms.nodes[i]->peer_count() != kMeshNodes - 1)
        std::fprintf(stderr, "manager %d holds %u peers after 20 s\n", i, ms.nodes[i]->peer_count());
    if (!wait_for_forwarding([&] { (void)ms.nodes[0]->publish(kTopic, vesk_core::to_bytes("probe")); },
                             Clock::now() + 20s))
      return nullptr;
    std::this_thread::sleep_for(300ms);
    for (auto& n : ms.nodes) (void)n->drain_events();
    return set;
  }
};
std::optional<Pass> managers_pass(double want) { return drawn_pass(want, &ManagerSet::build); }

// 8 bare hosts dialled the same way. mesh: measured once their meshes formed; otherwise
// no heartbeat ever runs, so no mesh forms.
struct HostSet {
  std::vector<std::unique_ptr<Host>> hs;
  bool mesh = false;
  size_t mesh_peers = 0, publisher_mesh = 0, largest_mesh = 0;
  Pass measure() {
    auto r = ::measure([&](const Bytes& b) { (void)hs[0]->publish(kTopic, b); },
                       [&](int i, Clock::time_point limit) {
                         int got = 0;
                         while (got < kMessages && Clock::now() < limit) {
                           auto e = hs[i]->next_event(100ms);
                           if (e && std::holds_alternative<event::GossipMessage>(*e)) ++got;
                         }
                         return got;
                       });
    r.mesh_peers = double(mesh_peers) / kMeshNodes;
    r.publisher_mesh = int(publisher_mesh), r.largest_mesh = int(largest_mesh);
    return r;
  }
  static std::unique_ptr<HostSet> build(bool mesh) {
    auto set = std::make_unique<HostSet>();
    set->mesh = mesh;
    auto& hs = set->hs;
    std::vector<Multiaddr> addrs;
    auto gossip = GossipsubConfig::from_env();
    if (!mesh) gossip.heartbeat_initial_delay = std::chrono::hours(1);
    for (int i = 0; i < kMeshNodes; ++i) {
      HostConfig cfg;
      cfg.identity_seed = vesk_core::os_random_array<32>();
      cfg.gossipsub = gossip;
      hs.push_back(std::move(*Host::create(cfg)));
      (void)hs.back()->subscribe(kTopic);
      addrs.push_back(*hs.back()->listen(*Multiaddr::parse("/ip4/" + node_ip(40, i) + "/tcp/0")));
      for (int j = 0; j < i; ++j) hs.back()->dial(addrs[j]);
    }
    auto deadline = Clock::now() + 20s;
    for (bool ok = false; !ok && Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      ok = true;
      for (auto& h : hs) ok = ok && h->connected_peers().size() == size_t(kMeshNodes - 1);
      for (auto& h : hs) ok = ok && (!mesh || h->gossip_mesh_peers(kTopic).size() >= gossip.mesh_n_low);
    }
    for (int i = 0; i < kMeshNodes; ++i)
      if (hs[i]->connected_peers().size() != size_t(kMeshNodes - 1))
        std::fprintf(stderr, "host %d holds %zu peers after 20 s\n", i, hs[i]->connected_peers().size());
    if (mesh && !wait_for_forwarding([&] { (void)hs[0]->publish(kTopic, vesk_core::to_bytes("probe")); },
                                     Clock::now() + 20s))
      return nullptr;
    std::this_thread::sleep_for(mesh ? 300ms : 1s);  // without a mesh: the subscriptions arrive
    for (auto& h : hs) {
      size_t n = h->gossip_mesh_peers(kTopic).size();
      set->mesh_peers += n, set->largest_mesh = std::max(set->largest_mesh, n);
    }
    set->publisher_mesh = hs[0]->gossip_mesh_peers(kTopic).size();
    for (auto& h : hs) (void)h->take_events();
    return set;
  }
};
std::optional<Pass> hosts_pass(bool mesh, double want) {
  return drawn_pass(mesh ? want : -1, [mesh] { return HostSet::build(mesh); });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Managers, bare hosts on a formed mesh and bare hosts before any mesh, one pass each
// per round, every set built afresh (its mesh is drawn anew), the order turned each
// round so no kind always meets the same moment of the machine's load. Per-round lines
// go to stdout; the medians feed the summary.
void BM_Gossip8_InTurn(benchmark::State& state) {
  std::vector<double> mgr, host, flood, mgr_cpu, host_cpu, flood_cpu, ratio, cpu_ratio, mgr_fwd, host_fwd, flood_fwd,
      adjusted, same_ratio, same_cpu_ratio;
  std::map<int, std::vector<double>> by_shape;  // rounds of alike meshes by the hosts' forwarded copies
  int round = 0;
  // One unmeasured pass of each meshed kind first: the process's first pass pays for
  // its thread pools starting and its allocator growing, which no later pass sees.
  if (kOnlyKind < 0 || kOnlyKind == 0) (void)managers_pass(-1);
  if (kOnlyKind < 0 || kOnlyKind == 1) (void)hosts_pass(true, -1);
  for (auto _ : state) {
    Pass p[3];
    // The first of the two meshed kinds measured in the round sets the shape; the
    // other draws its set again until it meets it (or kDraws sets were drawn).
    double want = -1;
    for (int k = 0; k < 3; ++k) {
      int kind = (k + round) % 3;
      if (kOnlyKind >= 0 && kind != kOnlyKind) {
        p[kind].mps = p[kind].cpu_us = 1;  // not measured: keeps the ratios finite
        continue;
      }
      auto r = kind == 0 ? managers_pass(want) : hosts_pass(kind == 1, want);
      if (r && kind != 2 && want < 0) want = r->fwd;
      if (!r) return state.SkipWithError("no mesh formed in 20 s");
      if (r->lost) return state.SkipWithError("messages lost");
      p[kind] = *r;
    }
    std::printf("round %d: managers %.0f msg/s %.0f us/msg %.1f fwd/msg %.1f cs/msg | hosts, mesh %.0f msg/s %.0f us/msg "
                "%.1f fwd/msg %.1f cs/msg (%.2f mesh peers/node) | hosts, no mesh %.0f msg/s %.0f us/msg %.1f cs/msg | "
                "managers/hosts %.2fx, cpu %.2fx\n",
                round, p[0].mps, p[0].cpu_us, p[0].fwd, p[0].switches, p[1].mps, p[1].cpu_us, p[1].fwd, p[1].switches,
                p[1].mesh_peers, p[2].mps, p[2].cpu_us, p[2].switches, p[0].mps / p[1].mps, p[0].cpu_us / p[1].cpu_us);
    std::printf("round %d: CPU per message by thread, network / checks / runtime / publisher and readers: managers "
                "%.0f / %.0f / %.0f / %.0f us, hosts, mesh %.0f / %.0f / - / %.0f us\n",
                round, p[0].net_us, p[0].check_us, p[0].runtime_us, p[0].rest_us, p[1].net_us, p[1].check_us,
                p[1].rest_us);
    for (int k = 0; k < 3; ++k)
      std::printf("round %d: %s: publish calls returned at %.3f s, readers done at %.3f-%.3f s (the last node %d)\n",
                  round, k == 0 ? "managers" : k == 1 ? "hosts, mesh" : "hosts, no mesh", p[k].published_at,
                  p[k].first_done, p[k].last_done, p[k].slowest);
    for (int k = 0; k < 3; ++k)
      std::printf("round %d: %s: busy cores %.1f; busiest thread, us a message (share of the pass running, "
                  "waiting for a core): network %.0f (%.2f, %.2f), check pool %.0f (%.2f, %.2f), runtime %.0f "
                  "(%.2f, %.2f), publisher or reader %.0f (%.2f, %.2f)\n",
                  round, k == 0 ? "managers" : k == 1 ? "hosts, mesh" : "hosts, no mesh", p[k].busy_cores,
                  p[k].top_us[0], p[k].top_share[0], p[k].top_waited[0], p[k].top_us[1], p[k].top_share[1],
                  p[k].top_waited[1], p[k].top_us[2], p[k].top_share[2], p[k].top_waited[2], p[k].top_us[3],
                  p[k].top_share[3], p[k].top_waited[3]);
    // The meshes are drawn at random, so the managers' may forward more or fewer
    // copies than the hosts'. One forwarded copy costs what the hosts' mesh pass spent
    // over their pass before any mesh, per copy; the managers' CPU per message at the
    // hosts' forwarding follows.
    double per_copy = p[1].fwd > 0 ? (p[1].cpu_us - p[2].cpu_us) / p[1].fwd : 0;
    double mgr_at_host_fwd = p[0].cpu_us - (p[0].fwd - p[1].fwd) * per_copy;
    std::printf("round %d: one forwarded copy %.1f us; managers at the hosts' forwarding %.0f us/msg, over the hosts' "
                "%.2fx\n",
                round, per_copy, mgr_at_host_fwd, mgr_at_host_fwd / p[1].cpu_us);
    const bool alike = same_shape(p[0].fwd, p[1].fwd);
    std::printf("round %d: mesh shape, copies forwarded a message: managers %.1f (%d draws), hosts %.1f (%d draws; "
                "publisher's mesh %d peers, largest %d): %s; managers/hosts %.2fx\n",
                round, p[0].fwd, p[0].draws, p[1].fwd, p[1].draws, p[1].publisher_mesh, p[1].largest_mesh,
                alike ? "same shape" : "shapes differ",
                p[0].mps / p[1].mps);
    std::fflush(stdout);
    if (alike) {
      same_ratio.push_back(p[0].mps / p[1].mps), same_cpu_ratio.push_back(p[0].cpu_us / p[1].cpu_us);
      by_shape[int(std::lround(p[1].fwd))].push_back(p[0].mps / p[1].mps);
    }
    adjusted.push_back(mgr_at_host_fwd / p[1].cpu_us);
    mgr.push_back(p[0].mps), host.push_back(p[1].mps), flood.push_back(p[2].mps);
    mgr_cpu.push_back(p[0].cpu_us), host_cpu.push_back(p[1].cpu_us), flood_cpu.push_back(p[2].cpu_us);
    mgr_fwd.push_back(p[0].fwd), host_fwd.push_back(p[1].fwd), flood_fwd.push_back(p[2].fwd);
    ratio.push_back(p[0].mps / p[1].mps), cpu_ratio.push_back(p[0].cpu_us / p[1].cpu_us);
    ++round;
  }
  g_mgr_mps = median(mgr), g_host_mps = median(host), g_flood_mps = median(flood);
  g_mgr_cpu_us = median(mgr_cpu), g_host_cpu_us = median(host_cpu), g_flood_cpu_us = median(flood_cpu);
  g_mgr_fwd = median(mgr_fwd), g_host_fwd = median(host_fwd), g_flood_fwd = median(flood_fwd);
  g_ratio = median(ratio), g_cpu_ratio = median(cpu_ratio), g_adjusted_cpu_ratio = median(adjusted);
  g_same_rounds = int(same_ratio.size()), g_same_ratio = median(same_ratio), g_same_cpu_ratio = median(same_cpu_ratio);
  g_by_shape.clear();
  for (auto& [shape, v] : by_shape) {
    char line[96];
    std::snprintf(line, sizeof line, "%s%d copies: %.2fx (%zu)", g_by_shape.empty() ? "" : ", ", shape, median(v),
                  v.size());
    g_by_shape += line;
  }
  state.counters["mgr_msg/s"] = g_mgr_mps;
  state.counters["host_msg/s"] = g_host_mps;
  state.counters["ratio"] = g_ratio;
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
  g_verify_per_core = per_core;
  g_verify_bound = std::max(1u, std::thread::hardware_concurrency()) * per_core / (kMeshNodes - 1);
  state.counters["verifies/s/core"] = per_core;
}

// The machine's all-core capacity in units of one core: a register-only loop for 0.5 s
// on one thread, then on as many threads as cores for as long (the length of a measured
// gossip pass), each pass's steps per second summed over its threads.
void BM_CoreCapacity(benchmark::State& state) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  auto pass = [](unsigned threads) {
    std::atomic<uint64_t> steps{0};
    std::vector<std::thread> pool;
    auto t0 = Clock::now();
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        uint64_t x = 0x9E3779B97F4A7C15ull + t, n = 0;
        while (Clock::now() < t0 + 500ms) {
          for (int i = 0; i < 100'000; ++i) x = x * 6364136223846793005ull + 1;
          benchmark::DoNotOptimize(x);
          n += 100'000;
        }
        steps += n;
      });
    for (auto& t : pool) t.join();
    return double(steps.load()) / secs_since(t0);
  };
  double one = 0, all = 0;
  for (auto _ : state) {
    one += pass(1);
    all += pass(cores);
  }
  g_capacity_cores = all / one;
  state.counters["cores"] = g_capacity_cores;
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

// The managers' own work per received message, alone on one thread: the swarm
// manager handles 1 KiB gossip events from 7 authors as the host queues them, in runs
// of 32, each run drained by the reader afterwards. CPU time per event, free of the
// machine's load and of the hops between threads that the gossip passes include.
class NullBackend final : public net::SwarmBackend {
 public:
  vesk_core::Result<Multiaddr, std::string> listen(const Multiaddr& a) override { return a; }
  void dial(const Multiaddr&) override {}
  void disconnect(const PeerId&) override {}
  vesk_core::Result<std::string, std::string> publish(const std::string&, Bytes) override { return std::string(); }
  RequestId send_request(const PeerId&, Bytes) override { return 0; }
  bool respond(RequestId, vesk_core::SharedBytes) override { return true; }
  void kad_bootstrap() override {}
  std::optional<Event> next_event() override { return std::nullopt; }
  void set_event_notifier(std::function<void()>) override {}
};

void BM_ManagerGossipEvent(benchmark::State& state) {
  net::SwarmSettings settings;
  settings.node_id = "bench-events";
  settings.topics = {kTopic};
  settings.listen = *Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
  auto created = net::VeskSwarmManager::with_backend(settings, std::make_unique<NullBackend>(),
                                                     PeerId::random());
  if (!created) return state.SkipWithError(created.error().c_str());
  auto& m = *created->manager;
  m.set_started();
  std::vector<PeerId> authors;
  for (int i = 0; i < kMeshNodes - 1; ++i) authors.push_back(PeerId::random());
  constexpr size_t kRun = 32;
  std::vector<Event> run;
  uint64_t seq = 0, handled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    run.clear();
    for (size_t i = 0; i < kRun; ++i, ++seq) {
      event::GossipMessage g;
      g.propagation_source = authors[seq % authors.size()];
      g.author = authors[(seq / 3) % authors.size()];
      g.topic = kTopic;
      g.data.assign(kMessageSize, uint8_t(seq));
      g.seqno.resize(8);
      vesk_core::store_le64(g.seqno.data(), seq);
      g.message_id = g.author->to_base58() + std::to_string(seq);
      run.emplace_back(std::move(g));
    }
    state.ResumeTiming();
    for (auto& ev : run) m.handle_swarm_event(std::move(ev));
    benchmark::DoNotOptimize(created->app_events->drain());
    handled += kRun;
  }
  state.SetItemsProcessed(int64_t(handled));
}

BENCHMARK(BM_VerifyBound)->MinTime(0.5);
BENCHMARK(BM_ManagerGossipEvent);
BENCHMARK(BM_CoreCapacity)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gossip8_InTurn)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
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
    std::printf("gossip 8 nodes, 1 KiB (medians of the rounds): managers %.0f msg/s, bare hosts on a formed mesh %.0f "
                "msg/s, ratio %.2fx (goal >= 0.9x); before any mesh %.0f msg/s, managers over that %.2fx\n",
                g_mgr_mps, g_host_mps, g_ratio, g_flood_mps, g_flood_mps > 0 ? g_mgr_mps / g_flood_mps : 0.0);
  if (g_mgr_mps > 0 && g_host_mps > 0)
    std::printf("gossip 8 nodes, 1 KiB: rounds whose meshes had the same shape: %d, managers/hosts %.2fx, cpu %.2fx "
                "(medians); by the copies forwarded a message: %s\n",
                g_same_rounds, g_same_ratio, g_same_cpu_ratio, g_by_shape.empty() ? "none" : g_by_shape.c_str());
  if (g_mgr_mps > 0 && g_host_mps > 0)
    std::printf("gossip 8 nodes, 1 KiB: copies forwarded per message: managers %.1f, bare hosts on a formed mesh %.1f, "
                "before any mesh %.1f\n",
                g_mgr_fwd, g_host_fwd, g_flood_fwd);
  if (g_mgr_cpu_us > 0 && g_host_cpu_us > 0)
    std::printf("gossip 8 nodes, 1 KiB: CPU per message (all threads) managers %.0f us, bare hosts on a formed mesh "
                "%.0f us (ratio %.2fx), before any mesh %.0f us; the 7 signature checks alone %.0f us\n",
                g_mgr_cpu_us, g_host_cpu_us, g_cpu_ratio, g_flood_cpu_us,
                g_verify_per_core > 0 ? 1e6 * (kMeshNodes - 1) / g_verify_per_core : 0.0);
  if (g_adjusted_cpu_ratio > 0)
    std::printf("gossip 8 nodes, 1 KiB: CPU per message, managers at the bare hosts' forwarding over the bare hosts "
                "%.2fx (median of the rounds)\n",
                g_adjusted_cpu_ratio);
  if (g_mgr_mps > 0 && g_js_mps > 0)
    std::printf("gossip 8 nodes, 1 KiB: managers %.0f msg/s, js-libp2p %.0f msg/s, ratio %.2fx (goal >= 2x)\n",
                g_mgr_mps, g_js_mps, g_mgr_mps / g_js_mps);
  if (g_mgr_mps > 0 && g_verify_bound > 0)
    std::printf("gossip 8 nodes, 1 KiB: managers %.0f msg/s, verify bound %.0f msg/s (%u cores x %.0f verifies/s / 7), "
                "ratio %.2fx (goal >= 0.5x)\n",
                g_mgr_mps, g_verify_bound, std::max(1u, std::thread::hardware_concurrency()), g_verify_per_core,
                g_mgr_mps / g_verify_bound);
  if (g_mgr_mps > 0 && g_verify_per_core > 0 && g_capacity_cores > 0) {
    double bound = g_capacity_cores * g_verify_per_core / (kMeshNodes - 1);
    std::printf("gossip 8 nodes, 1 KiB: all-core capacity measured now %.1f cores' worth; the bound at that capacity "
                "%.0f msg/s, ratio %.2fx\n",
                g_capacity_cores, bound, g_mgr_mps / bound);
  }
  if (g_boot_ours_ms > 0)
    std::printf("bootstrap 16 nodes: ours %.0f ms (goal <= 1000 ms)", g_boot_ours_ms);
  if (g_boot_ours_ms > 0 && g_boot_js_ms > 0)
    std::printf(", js-libp2p %.0f ms, ratio %.2fx (goal <= 0.5x)", g_boot_js_ms, g_boot_ours_ms / g_boot_js_ms);
  if (g_boot_ours_ms > 0) std::printf("\n");
  return 0;
}
