// Time to finality across four processes on 127.0.0.1: N = 4, 16 and 64 voters spread
// evenly over four processes (one voter each at N = 4), every process one vesk_p2p::Host on
// gossipsub, its voters (real transports, held streams, environments, guards and runners)
// each on a Boost.Asio thread of its own, at gossip periods T = 250 ms and 20 ms. Votes
// between voters of one process are handed over in the process (the host does not deliver
// a node's own messages back to it); all others go over TCP. A new spine block arrives in
// every process at the same wall-clock moments, one every 4T; each block's time to finality
// is from its arrival to the first voter of process 0 reporting it final. Printed per
// configuration: p50 and p99 over the blocks that arrived 8T or more before the end (one
// never finalised counts as infinitely late) against 1.1 × 4T and 1.1 × 6T plus the verification floor (3N²
// signature checks at cores × libsodium's one-core rate, measured in the same run).
// Usage: ormek-grandpa-loopback-bench [seconds-per-configuration] [N...] (default 8 s; N = 4,
// 16, 64, each a multiple of 4). The binary starts copies of itself as the four processes.
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "finality_stats.hpp"
#include "ormek_grandpa/runner.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_p2p/host.hpp"

namespace {
using namespace ormek_grandpa;
using bench::percentiles;
using bench::Result;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::duration;

constexpr size_t kProcesses = 4;

using bench::B;
using bench::key;
using bench::sodium_rate;

uint64_t wall_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}


// ---------------------------------------------------------------- one process

struct ProcArgs {
  size_t index = 0;
  fs::path root;
  uint64_t epoch_ms = 0;  // block 1 arrives then
  uint64_t t_ms = 250;
  size_t voters = 4;  // in all processes together
  double seconds = 8;
};

int run_process(const ProcArgs& a) {
  vesk_p2p::HostConfig cfg;
  cfg.identity_seed.fill(uint8_t(0xA0 + a.index));
  vesk_p2p::GossipsubConfig g;
  g.heartbeat_initial_delay = 200ms;
  g.heartbeat_interval = 200ms;
  cfg.gossipsub = g;
  auto created = vesk_p2p::Host::create(cfg);
  if (!created.ok()) return 2;
  auto host = std::move(*created);
  auto bound = host->listen(vesk_p2p::Multiaddr::tcp("127.0.0.1", 0));
  if (!bound.ok()) return 2;
  const std::string addr = bound->with_peer_id(host->local_peer_id()).to_string();
  if (!vesk_core::write_file_atomic(a.root / ("addr-" + std::to_string(a.index)), std::string_view(addr)).ok()) return 2;
  if (!host->subscribe(gossip::kTopic).ok()) return 2;

  const auto T = std::chrono::milliseconds(a.t_ms);
  const size_t k = a.voters / kProcesses;
  std::vector<std::pair<VoterId, uint64_t>> e;
  for (size_t i = 0; i < a.voters; ++i) e.push_back({key(i).public_key, 1});
  auto set = std::make_shared<vesk_grandpa::VoterSet>(*vesk_grandpa::VoterSet::make(e));
  Hash context{};
  context.fill(0xC7);

  struct Voter {
    boost::asio::io_context io;
    std::unique_ptr<Scheduler> sched;
    std::shared_ptr<gossip::GossipTransport> transport;
    std::shared_ptr<OrmekEnv> env;
    std::shared_ptr<Runner> runner;
    // Payloads from the process's other voters, read in batches on this voter's thread: a
    // burst (a tick) wakes the thread once.
    std::mutex inbox_mu;
    std::vector<std::shared_ptr<const std::vector<uint8_t>>> inbox;
    void hand(std::shared_ptr<const std::vector<uint8_t>> m) {
      bool wake;
      {
        std::lock_guard lk(inbox_mu);
        wake = inbox.empty();
        inbox.push_back(std::move(m));
      }
      if (wake)
        boost::asio::post(io, [this] {
          std::vector<std::shared_ptr<const std::vector<uint8_t>>> batch;
          {
            std::lock_guard lk(inbox_mu);
            batch.swap(inbox);
          }
          for (const auto& b : batch) transport->on_wire(*b);
        });
    }
  };
  std::vector<std::unique_ptr<Voter>> local;
  for (size_t j = 0; j < k; ++j) {
    local.push_back(std::make_unique<Voter>());
    local.back()->sched = make_asio_scheduler(&local.back()->io);
  }
  std::mutex mu;  // arrived, latency_ms, final_seen
  std::map<uint64_t, Clock::time_point> arrived;
  std::map<uint64_t, double> latency_ms;  // per block finalised
  uint64_t final_seen = 0;

  for (size_t j = 0; j < k; ++j) {
    Voter& v = *local[j];
    const fs::path d = a.root / ("node-" + std::to_string(a.index * k + j));
    fs::create_directories(d);
    v.transport = gossip::GossipTransport::create(
        1,
        [&local, &host, j](std::vector<uint8_t> bytes) {
          if (local.size() > 1) {
            auto shared = std::make_shared<const std::vector<uint8_t>>(bytes);
            for (size_t to = 0; to < local.size(); ++to)
              if (to != j) local[to]->hand(shared);
          }
          (void)host->publish(gossip::kTopic, std::move(bytes));
        },
        {set, context}, *v.sched);
    v.transport->use_round_file(d / "grandpa-round.json");
    auto guard = std::make_shared<GuardBox>();
    guard->guard = SignerGuard::load(d / "grandpa-guard.json", 1, d / "grandpa-round.json");
    auto tree = std::make_shared<SharedTree>();
    tree->tree = SpineTree::with_root(B(0), 0);
    OrmekEnv::Params p{key(a.index * k + j), context, 1, Block{B(0), 0}, tree, v.transport, guard, T, v.sched.get()};
    v.env = std::make_shared<OrmekEnv>(std::move(p));
    v.runner = Runner::create(v.env, *set, *v.sched);
  }
  if (a.index == 0) {
    local[0]->env->set_on_finalized([&](const Hash&, uint64_t number, uint64_t) {
      const auto now = Clock::now();
      std::lock_guard lk(mu);
      for (uint64_t n = final_seen + 1; n <= number; ++n)
        if (auto it = arrived.find(n); it != arrived.end())
          latency_ms[n] = duration<double, std::milli>(now - it->second).count();
      final_seen = std::max(final_seen, number);
    });
  }

  // Dials every other process not connected (before voting starts, and again whenever a
  // link drops).
  auto dial_missing = [&] {
    const auto peers = host->connected_peers();
    for (size_t i = 0; i < kProcesses; ++i) {
      if (i == a.index) continue;
      auto text = vesk_core::read_file(a.root / ("addr-" + std::to_string(i)));
      if (!text.ok()) continue;
      auto m = vesk_p2p::Multiaddr::parse(std::string(text->begin(), text->end()));
      if (m.ok() && m->peer_id() && std::find(peers.begin(), peers.end(), *m->peer_id()) == peers.end()) host->dial(*m);
    }
  };
  const auto connect_by = Clock::now() + 20s;
  while (host->connected_peers().size() < kProcesses - 1 && Clock::now() < connect_by) {
    dial_missing();
    while (host->next_event(50ms)) {
    }
  }

  // The voters start when block 1 arrives (as in the one-process run, so rounds and blocks
  // keep the same phase); until then the host only settles its mesh.
  const auto steady_at = [&](uint64_t ms) {
    const int64_t d = int64_t(ms) - int64_t(wall_ms());
    return Clock::now() + std::chrono::milliseconds(d);
  };
  const auto start = steady_at(a.epoch_ms);
  while (Clock::now() < start)
    while (host->next_event(std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(start - Clock::now()), 0ms, 20ms))) {
    }
  std::vector<std::thread> threads;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> works;
  for (auto& v : local) {
    works.push_back(boost::asio::make_work_guard(v->io));
    Voter* raw = v.get();
    boost::asio::post(raw->io, [raw] { raw->runner->start(); });
    threads.emplace_back([raw] { raw->io.run(); });
  }

  // The network loop: gossip in, blocks at their moments, each voter's tick every 4T (the
  // voters' ticks spread over the 4T).
  const Duration tick_every = std::max<Duration>(4 * T, 10ms);
  const auto stop = start + std::chrono::duration_cast<Duration>(duration<double>(a.seconds));
  std::vector<Clock::time_point> next_tick;
  for (size_t j = 0; j < k; ++j) next_tick.push_back(start + tick_every * (a.index * k + j) / a.voters);
  uint32_t next_block = 1;
  auto next_dial = start + 300ms;
  auto block_at = [&](uint32_t h) { return start + 4 * T * (h - 1); };
  while (Clock::now() < stop) {
    const auto now = Clock::now();
    if (now >= next_dial) {
      if (host->connected_peers().size() < kProcesses - 1) dial_missing();
      next_dial = now + 300ms;
    }
    if (now >= block_at(next_block)) {
      const uint32_t h = next_block++;
      {
        std::lock_guard lk(mu);
        arrived[h] = now;
      }
      for (auto& v : local) {
        {
          std::lock_guard lk(v->env->tree()->mu);
          v->env->tree()->tree.insert_or_park(B(h), B(h - 1), h);
        }
        v->env->set_preferred(Block{B(h), h});
      }
    }
    // Each voter stands for a node of its own, whose tick thread encodes and publishes its
    // buffers: the ticks run on the voters' threads, not on this network loop.
    for (size_t j = 0; j < k; ++j)
      if (now >= next_tick[j]) {
        boost::asio::post(local[j]->io, [t = local[j]->transport] { t->tick(); });
        next_tick[j] = now + tick_every;  // the node's tick thread sleeps 4T between calls
      }
    Clock::time_point wake = block_at(next_block);
    for (auto t : next_tick) wake = std::min(wake, t);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
    auto ev = host->next_event(std::clamp(wait, 0ms, 5ms));
    // A bounded batch, so that a steady stream of gossip cannot hold back blocks and ticks.
    for (int taken = 0; ev && taken < 256; ev = ++taken < 256 ? host->next_event(0ms) : std::nullopt) {
      auto* m = std::get_if<vesk_p2p::event::GossipMessage>(&*ev);
      if (!m || m->topic != gossip::kTopic) continue;
      // Every voter reads the payload on its own thread, as each node's main loop would:
      // one loop reading for sixteen nodes would fall behind the host's event budget.
      auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(m->data));
      for (auto& v : local) v->hand(shared);
    }
  }
  for (auto& v : local) {
    Voter* raw = v.get();
    boost::asio::post(raw->io, [raw] { raw->runner->stop(); });
  }
  works.clear();
  for (auto& v : local) v->io.stop();
  for (auto& t : threads) t.join();
  if (a.index == 0) {
    std::lock_guard lk(mu);
    Result r;
    percentiles(r, arrived, latency_ms, stop - 8 * T);
    std::ofstream out(a.root / "result");
    out << r.due << " " << r.final << " " << r.p50_ms << " " << r.p99_ms << "\n";
  }
  if (const auto st = host->stats(); st.peers_over_budget > 0 || st.events_dropped > 0)
    std::fprintf(stderr, "process %zu: %llu peers disconnected over budget, %llu events dropped\n", a.index,
                 (unsigned long long)st.peers_over_budget, (unsigned long long)st.events_dropped);
  return 0;
}

// ---------------------------------------------------------------- the driver


Result run(size_t n, uint64_t t_ms, double seconds, const fs::path& root) {
  fs::create_directories(root);
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const uint64_t epoch = wall_ms() + 3000;  // time to connect and form the mesh
  std::vector<pid_t> pids;
  for (size_t i = 0; i < kProcesses; ++i) {
    const std::string idx = std::to_string(i), r = root.string(), ep = std::to_string(epoch), t = std::to_string(t_ms),
                      nv = std::to_string(n), s = std::to_string(seconds);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(exe.c_str(), exe.c_str(), "process", idx.c_str(), r.c_str(), ep.c_str(), t.c_str(), nv.c_str(), s.c_str(),
              nullptr);
      ::_exit(127);
    }
    pids.push_back(pid);
  }
  for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  Result r;
  std::ifstream in(root / "result");
  std::string p50, p99;  // "inf" when a due block was never final
  in >> r.due >> r.final >> p50 >> p99;
  r.p50_ms = std::strtod(p50.c_str(), nullptr);
  r.p99_ms = std::strtod(p99.c_str(), nullptr);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "process") {
    ProcArgs a;
    a.index = std::stoul(argv[2]);
    a.root = argv[3];
    a.epoch_ms = std::stoull(argv[4]);
    a.t_ms = std::stoull(argv[5]);
    a.voters = std::stoul(argv[6]);
    a.seconds = std::atof(argv[7]);
    return run_process(a);
  }
  if (sodium_init() < 0) return 1;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
  std::vector<size_t> counts;
  for (int i = 2; i < argc; ++i)
    if (const long n = std::atol(argv[i]); n >= 4 && n <= 1024 && n % 4 == 0) counts.push_back(size_t(n));
  if (counts.empty()) counts = {4, 16, 64};
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = base / ("ormek-grandpa-loopback-" + std::to_string(::getpid()));
  const double rate = sodium_rate();
  const double cores = double(std::max(1u, std::thread::hardware_concurrency()));
  std::printf("libsodium verify: %.0f/s on one core, %.0f cores; 4 processes on 127.0.0.1\n", rate, cores);
  std::printf("%4s %6s %9s %10s %10s %12s %12s %s\n", "N", "T ms", "final/due", "p50 ms", "p99 ms", "p50 bound",
              "p99 bound", "verdict");
  for (uint64_t t : {250u, 20u}) {
    for (size_t n : counts) {
      const fs::path d = dir / (std::to_string(n) + "-" + std::to_string(t));
      const Result r = run(n, t, seconds, d);
      const double floor_ms = 3.0 * double(n * n) / (cores * rate) * 1e3;
      const double b50 = 1.1 * 4 * double(t) + floor_ms;
      const double b99 = 1.1 * 6 * double(t) + floor_ms;
      const std::string fd = std::to_string(r.final) + "/" + std::to_string(r.due);
      std::printf("%4zu %6llu %9s %10.1f %10.1f %12.1f %12.1f %s\n", n, (unsigned long long)t, fd.c_str(), r.p50_ms,
                  r.p99_ms, b50, b99, r.due > 0 && r.p50_ms <= b50 && r.p99_ms <= b99 ? "within" : "OUTSIDE");
      std::fflush(stdout);
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
