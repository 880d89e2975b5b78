// Time to finality in one process: N = 4, 16 and 64 voters (real transports, held streams,
// environments, guards and runners), each on a Boost.Asio thread of its own, gossiping over
// an in-memory bus, at gossip periods T = 250 ms and 20 ms. A new spine block arrives every 4T (one per
// round); each block's time to finality is from its arrival to voter 0 reporting it final.
// Printed per configuration: p50 and p99 against 1.1 × 4T and 1.1 × 6T plus the
// verification floor (3N² signature checks at cores × libsodium's one-core rate, measured
// in the same run). Not a Google Benchmark: each configuration is one real-time run.
// Usage: ormek-grandpa-finality-bench [seconds-per-configuration] [N...] (default 8 s; N = 4, 16,
// 64; naming N reruns only those voter counts, both periods). Guard and round
// files go to /dev/shm when it exists (the disk's fsync is not what this measures).
#include <sodium.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ormek_grandpa/runner.hpp"

namespace {
using namespace ormek_grandpa;
namespace fs = std::filesystem;
using std::chrono::duration;

Hash B(uint32_t n) {
  Hash h{};
  h[0] = 0xB5;
  h[28] = uint8_t(n >> 24);
  h[29] = uint8_t(n >> 16);
  h[30] = uint8_t(n >> 8);
  h[31] = uint8_t(n);
  return h;
}
SigningKey key(size_t i) {
  vesk_sqisign::ed25519::Seed s{};
  s[0] = uint8_t(i);
  s[1] = uint8_t(i >> 8);
  s[2] = 0x5A;
  return vesk_sqisign::ed25519::keypair_from_seed(s);
}

// libsodium verifications per second on one core.
double sodium_rate() {
  std::array<uint8_t, 32> seed{}, pk{};
  std::array<uint8_t, 64> sk{}, sig{};
  seed.fill(0x5A);
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  std::vector<uint8_t> msg(105, 0x42);
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
  const auto start = Clock::now();
  uint64_t n = 0;
  while (Clock::now() - start < std::chrono::milliseconds(500))
    for (int i = 0; i < 64; ++i) n += crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()) == 0;
  return double(n) / duration<double>(Clock::now() - start).count();
}

struct Result {
  double p50_ms = 0, p99_ms = 0;
  size_t blocks = 0;
};

// One voter per thread (each on its own io_context), as separate nodes would run.
Result run(size_t n, std::chrono::milliseconds T, double seconds, const fs::path& dir) {
  struct Node {
    boost::asio::io_context io;
    std::unique_ptr<Scheduler> sched;
    std::shared_ptr<gossip::GossipTransport> transport;
    std::shared_ptr<OrmekEnv> env;
    std::shared_ptr<Runner> runner;
  };
  std::vector<std::unique_ptr<Node>> nodes;
  for (size_t i = 0; i < n; ++i) {
    nodes.push_back(std::make_unique<Node>());
    nodes.back()->sched = make_asio_scheduler(&nodes.back()->io);
  }
  std::vector<std::pair<VoterId, uint64_t>> e;
  for (size_t i = 0; i < n; ++i) e.push_back({key(i).public_key, 1});
  auto set = std::make_shared<vesk_grandpa::VoterSet>(*vesk_grandpa::VoterSet::make(e));
  Hash context{};
  context.fill(0xC7);

  std::mutex mu;  // arrived, latencies, final_seen
  std::map<uint64_t, Clock::time_point> arrived;
  std::vector<double> latencies_ms;
  uint64_t final_seen = 0;

  for (size_t i = 0; i < n; ++i) {
    Node& node = *nodes[i];
    const fs::path d = dir / std::to_string(i);
    fs::create_directories(d);
    node.transport = gossip::GossipTransport::create(
        1,
        [&nodes, i](std::vector<uint8_t> bytes) {
          auto shared = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
          for (size_t to = 0; to < nodes.size(); ++to) {
            if (to == i) continue;
            Node* target = nodes[to].get();
            boost::asio::post(target->io, [target, shared] { target->transport->on_wire(*shared); });
          }
        },
        {set, context}, *node.sched);
    node.transport->use_round_file(d / "grandpa-round.json");
    auto guard = std::make_shared<GuardBox>();
    guard->guard = SignerGuard::load(d / "grandpa-guard.json", 1, d / "grandpa-round.json");
    auto tree = std::make_shared<SharedTree>();
    tree->tree = SpineTree::with_root(B(0), 0);
    OrmekEnv::Params p{key(i), context, 1, Block{B(0), 0}, tree, node.transport, guard, T, node.sched.get()};
    node.env = std::make_shared<OrmekEnv>(std::move(p));
    node.runner = Runner::create(node.env, *set, *node.sched);
  }
  nodes[0]->env->set_on_finalized([&](const Hash&, uint64_t number, uint64_t) {
    const auto now = Clock::now();
    std::lock_guard lk(mu);
    for (uint64_t k = final_seen + 1; k <= number; ++k) {
      auto it = arrived.find(k);
      if (it != arrived.end()) latencies_ms.push_back(duration<double, std::milli>(now - it->second).count());
    }
    final_seen = std::max(final_seen, number);
  });

  // Blocks and ticks are driven from node 0's thread; trees and transports lock themselves.
  Scheduler& clock = *nodes[0]->sched;
  uint32_t next = 1;
  std::function<void()> grow = [&] {
    const uint32_t h = next++;
    {
      std::lock_guard lk(mu);
      arrived[h] = Clock::now();
    }
    for (auto& node : nodes) {
      {
        std::lock_guard lk(node->env->tree()->mu);
        node->env->tree()->tree.insert_or_park(B(h), B(h - 1), h);
      }
      node->env->set_preferred(Block{B(h), h});
    }
    clock.at(Clock::now() + 4 * T, grow);
  };
  std::function<void()> tick = [&] {
    for (auto& node : nodes) node->transport->tick();
    clock.at(Clock::now() + std::max<Duration>(4 * T, std::chrono::milliseconds(10)), tick);
  };
  for (auto& node : nodes) {
    Node* raw = node.get();
    boost::asio::post(raw->io, [raw] { raw->runner->start(); });
  }
  boost::asio::post(nodes[0]->io, [&] {
    grow();
    clock.at(Clock::now() + 4 * T, tick);
  });
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>> works;
  for (auto& node : nodes) {
    works.push_back(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        node->io.get_executor()));
    Node* raw = node.get();
    threads.emplace_back([raw] { raw->io.run(); });
  }
  std::this_thread::sleep_for(duration<double>(seconds));
  for (auto& node : nodes) {
    Node* raw = node.get();
    boost::asio::post(raw->io, [raw] { raw->runner->stop(); });
  }
  for (auto& node : nodes) node->io.stop();
  for (auto& t : threads) t.join();

  Result r;
  std::lock_guard lk(mu);
  r.blocks = latencies_ms.size();
  if (!latencies_ms.empty()) {
    std::sort(latencies_ms.begin(), latencies_ms.end());
    auto pct = [&](double q) { return latencies_ms[std::min(latencies_ms.size() - 1, size_t(q * double(latencies_ms.size())))]; };
    r.p50_ms = pct(0.50);
    r.p99_ms = pct(0.99);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
  std::vector<size_t> counts;
  for (int i = 2; i < argc; ++i)
    if (const long n = std::atol(argv[i]); n > 0 && n <= 1024) counts.push_back(size_t(n));
  if (counts.empty()) counts = {4, 16, 64};
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = base / ("ormek-grandpa-finality-" + std::to_string(::getpid()));
  const double rate = sodium_rate();
  const double cores = double(std::max(1u, std::thread::hardware_concurrency()));
  std::printf("libsodium verify: %.0f/s on one core, %.0f cores\n", rate, cores);
  std::printf("%4s %6s %7s %10s %10s %12s %12s %s\n", "N", "T ms", "blocks", "p50 ms", "p99 ms", "p50 bound", "p99 bound",
              "verdict");
  for (long t : {250L, 20L}) {
    for (size_t n : counts) {
      const fs::path d = dir / (std::to_string(n) + "-" + std::to_string(t));
      const Result r = run(n, std::chrono::milliseconds(t), seconds, d);
      const double floor_ms = 3.0 * double(n * n) / (cores * rate) * 1e3;
      const double b50 = 1.1 * 4 * double(t) + floor_ms;
      const double b99 = 1.1 * 6 * double(t) + floor_ms;
      std::printf("%4zu %6ld %7zu %10.1f %10.1f %12.1f %12.1f %s\n", n, t, r.blocks, r.p50_ms, r.p99_ms, b50, b99,
                  r.blocks > 0 && r.p50_ms <= b50 && r.p99_ms <= b99 ? "within" : "OUTSIDE");
      std::fflush(stdout);
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
