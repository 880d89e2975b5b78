// Time to finality in one process: N = 4, 16 and 64 voters (real transports, held streams,
// environments, guards and runners), each on a Boost.Asio thread of its own, gossiping over
// an in-memory bus, at gossip periods T = 250 ms and 20 ms. A new spine block arrives every 4T (one per
// round); each block's time to finality is from its arrival to voter 0 reporting it final.
// Printed per configuration: p50 and p99 over the blocks that arrived 8T or more before the end
// (one never finalised counts as infinitely late) against 1.1 × 4T and 1.1 × 6T plus the
// verification floor (3N² signature checks at cores × libsodium's one-core rate, measured
// in the same run). Not a Google Benchmark: each configuration is one real-time run.
// Usage: ormek-grandpa-finality-bench [--every-copy] [seconds-per-configuration] [N...] (default
// 8 s; N = 4, 16, 64; naming N reruns only those voter counts, both periods; --every-copy: see
// Bus). Guard and round
// files go to /dev/shm when it exists (the disk's fsync is not what this measures).
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <span>
#include <string_view>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "finality_stats.hpp"
#include "ormek_grandpa/runner.hpp"

namespace {
using namespace ormek_grandpa;
using bench::percentiles;
using bench::Result;
namespace fs = std::filesystem;
using std::chrono::duration;

using bench::B;
using bench::key;
using bench::sodium_rate;

// The in-memory network. Each node has an inbox; a publish appends the payload to every
// other node's inbox and wakes that node only when its inbox was empty, so a burst (a
// tick's re-gossip) costs one wake-up per receiver, not one per message. By default a
// receiver is handed each distinct payload once, as a gossip network whose message ids
// are content hashes would: a tick's re-sends of votes a node already has then stop at
// the bus. With `every_copy` every published payload reaches every other node, N³ per
// tick over the N nodes of this one process.
class Bus {
 public:
  using Post = std::function<void(size_t, std::function<void()>)>;
  using Deliver = std::function<void(size_t, std::span<const uint8_t>)>;
  Bus(size_t n, bool every_copy, Post post, Deliver deliver)
      : n_(n), every_copy_(every_copy), post_(std::move(post)), deliver_(std::move(deliver)), boxes_(n) {}

  void publish(size_t from, std::vector<uint8_t> bytes) {
    published_.fetch_add(1, std::memory_order_relaxed);
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    std::vector<size_t> to;
    to.reserve(n_);
    if (every_copy_) {
      for (size_t j = 0; j < n_; ++j)
        if (j != from) to.push_back(j);
    } else {
      // Which nodes hold this payload already (the publisher among them), in one place per
      // payload: a re-send that everybody has costs one look-up, not one per peer.
      const std::string_view key(reinterpret_cast<const char*>(shared->data()), shared->size());
      const size_t digest = std::hash<std::string_view>{}(key);
      Shard& sh = shards_[digest % shards_.size()];
      std::lock_guard lk(sh.mu);
      auto& has = sh.holders[digest];
      if (has.empty()) has.resize((n_ + 63) / 64);
      has[from / 64] |= uint64_t(1) << (from % 64);
      for (size_t j = 0; j < n_; ++j) {
        const uint64_t bit = uint64_t(1) << (j % 64);
        if (has[j / 64] & bit) continue;
        has[j / 64] |= bit;
        to.push_back(j);
      }
    }
    for (size_t j : to) {
      Box& b = boxes_[j];
      bool wake;
      {
        std::lock_guard lk(b.mu);
        wake = b.queue.empty();
        b.queue.push_back(shared);
      }
      if (wake) post_(j, [this, j] { drain(j); });
    }
  }
  uint64_t published() const { return published_.load(); }
  uint64_t delivered() const { return delivered_.load(); }

 private:
  struct Box {
    std::mutex mu;
    std::vector<std::shared_ptr<const std::vector<uint8_t>>> queue;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<size_t, std::vector<uint64_t>> holders;  // payload digest → bit per node
  };
  void drain(size_t to) {
    std::vector<std::shared_ptr<const std::vector<uint8_t>>> batch;
    {
      std::lock_guard lk(boxes_[to].mu);
      batch.swap(boxes_[to].queue);
    }
    for (const auto& m : batch) deliver_(to, *m);
    delivered_.fetch_add(batch.size(), std::memory_order_relaxed);
  }

  const size_t n_;
  const bool every_copy_;
  Post post_;
  Deliver deliver_;
  std::vector<Box> boxes_;
  std::array<Shard, 64> shards_;
  std::atomic<uint64_t> published_{0}, delivered_{0};
};

// One voter per thread (each on its own io_context), as separate nodes would run.
Result run(size_t n, std::chrono::milliseconds T, double seconds, const fs::path& dir, bool every_copy) {
  struct Node {
    boost::asio::io_context io;
    std::unique_ptr<Scheduler> sched;
    std::shared_ptr<gossip::GossipTransport> transport;
    std::shared_ptr<OrmekEnv> env;
    std::shared_ptr<Runner> runner;
  };
  std::vector<std::unique_ptr<Node>> nodes;
  Bus bus(n, every_copy, [&nodes](size_t to, std::function<void()> fn) { boost::asio::post(nodes[to]->io, std::move(fn)); },
          [&nodes](size_t to, std::span<const uint8_t> bytes) { nodes[to]->transport->on_wire(bytes); });
  for (size_t i = 0; i < n; ++i) {
    nodes.push_back(std::make_unique<Node>());
    nodes.back()->sched = make_asio_scheduler(&nodes.back()->io);
  }
  std::vector<std::pair<VoterId, uint64_t>> e;
  for (size_t i = 0; i < n; ++i) e.push_back({key(i).public_key, 1});
  auto set = std::make_shared<vesk_grandpa::VoterSet>(*vesk_grandpa::VoterSet::make(e));
  Hash context{};
  context.fill(0xC7);

  std::mutex mu;  // arrived, latency_ms, final_seen
  std::map<uint64_t, Clock::time_point> arrived;
  std::map<uint64_t, double> latency_ms;  // per block finalised
  uint64_t final_seen = 0;

  for (size_t i = 0; i < n; ++i) {
    Node& node = *nodes[i];
    const fs::path d = dir / std::to_string(i);
    fs::create_directories(d);
    node.transport = gossip::GossipTransport::create(
        1, [&bus, i](std::vector<uint8_t> bytes) { bus.publish(i, std::move(bytes)); },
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
      if (it != arrived.end()) latency_ms[k] = duration<double, std::milli>(now - it->second).count();
    }
    final_seen = std::max(final_seen, number);
  });

  // Blocks are driven from node 0's thread; trees and transports lock themselves. Each node
  // ticks on its own thread, every 4T, the nodes' ticks spread evenly over the 4T as
  // independent machines' would be.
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
  const Duration tick_every = std::max<Duration>(4 * T, std::chrono::milliseconds(10));
  std::function<void(size_t)> tick = [&](size_t i) {
    nodes[i]->transport->tick();
    nodes[i]->sched->at(Clock::now() + tick_every, [&tick, i] { tick(i); });
  };
  for (auto& node : nodes) {
    Node* raw = node.get();
    boost::asio::post(raw->io, [raw] { raw->runner->start(); });
  }
  boost::asio::post(nodes[0]->io, [&] {
    grow();
  });
  for (size_t i = 0; i < n; ++i) {
    const auto first = Clock::now() + tick_every + tick_every * i / n;
    boost::asio::post(nodes[i]->io, [&tick, &nodes, i, first] { nodes[i]->sched->at(first, [&tick, i] { tick(i); }); });
  }
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>> works;
  for (auto& node : nodes) {
    works.push_back(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        node->io.get_executor()));
    Node* raw = node.get();
    threads.emplace_back([raw] { raw->io.run(); });
  }
  std::this_thread::sleep_for(duration<double>(seconds));
  const auto end = Clock::now();
  for (auto& node : nodes) {
    Node* raw = node.get();
    boost::asio::post(raw->io, [raw] { raw->runner->stop(); });
  }
  for (auto& node : nodes) node->io.stop();
  for (auto& t : threads) t.join();

  Result r;
  r.published = bus.published();
  r.delivered = bus.delivered();
  std::lock_guard lk(mu);
  percentiles(r, arrived, latency_ms, end - 8 * T);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  bool every_copy = false;
  std::vector<const char*> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--every-copy") every_copy = true;
    else args.push_back(argv[i]);
  }
  const double seconds = !args.empty() ? std::atof(args[0]) : 8.0;
  std::vector<size_t> counts;
  for (size_t i = 1; i < args.size(); ++i)
    if (const long n = std::atol(args[i]); n > 0 && n <= 1024) counts.push_back(size_t(n));
  if (counts.empty()) counts = {4, 16, 64};
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = base / ("ormek-grandpa-finality-" + std::to_string(::getpid()));
  const double rate = sodium_rate();
  const double cores = double(std::max(1u, std::thread::hardware_concurrency()));
  std::printf("libsodium verify: %.0f/s on one core, %.0f cores; bus: %s\n", rate, cores,
              every_copy ? "every copy to every peer" : "each distinct payload once to each peer");
  std::printf("%4s %6s %9s %10s %10s %12s %12s %9s %11s %s\n", "N", "T ms", "final/due", "p50 ms", "p99 ms",
              "p50 bound", "p99 bound", "published", "delivered", "verdict");
  for (long t : {250L, 20L}) {
    for (size_t n : counts) {
      const fs::path d = dir / (std::to_string(n) + "-" + std::to_string(t));
      const Result r = run(n, std::chrono::milliseconds(t), seconds, d, every_copy);
      const double floor_ms = 3.0 * double(n * n) / (cores * rate) * 1e3;
      const double b50 = 1.1 * 4 * double(t) + floor_ms;
      const double b99 = 1.1 * 6 * double(t) + floor_ms;
      const std::string fd = std::to_string(r.final) + "/" + std::to_string(r.due);
      std::printf("%4zu %6ld %9s %10.1f %10.1f %12.1f %12.1f %9llu %11llu %s\n", n, t, fd.c_str(), r.p50_ms, r.p99_ms, b50,
                  b99, (unsigned long long)r.published, (unsigned long long)r.delivered,
                  r.due > 0 && r.p50_ms <= b50 && r.p99_ms <= b99 ? "within" : "OUTSIDE");
      std::fflush(stdout);
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
