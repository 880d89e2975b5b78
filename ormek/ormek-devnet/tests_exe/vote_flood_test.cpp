// Block requests are answered while the finality topic is flooded: four DAG nodes, every
// one a committee member; the fourth starts empty once the producer is 1,200 blocks up,
// while a flooder on the node's own libp2p stack publishes votes of the right shape (a
// member's id, a signature that fails) to the other three at thousands a second, which
// their meshes carry on to the newcomer over the same connections its block requests and
// their answers use. The newcomer must reach the producer's height of its start within
// two minutes with no request of its backfill timing out, and the flood must really flow: the three nodes' kernels
// acknowledged its bytes, and the newcomer's took in at least half as much again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fcntl.h>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exe_support.hpp"
#include "finality_peer.hpp"
#include "ormek_devnet/devnet.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_devnet {
namespace {

using test::slurp;

constexpr size_t kNodes = 4;
constexpr size_t kNewcomer = 3;
constexpr uint64_t kHeadStart = 1200;  // blocks the producer is up when the newcomer starts
constexpr uint64_t kFloodPerSecond = 3000;

TEST(DevnetVoteFlood, BackfillRequestsAnsweredWhileVotesFlood) {
  std::mt19937 rng(std::random_device{}());
  Options o = test::devnet_options("ormek-devnet-flood", kNodes, rng);
  ASSERT_TRUE(test::usable(o));
  o.grandpa = true;
  // Blocks four times as often as a devnet's default: the head start in well under a minute.
  o.extra_env.emplace_back("ORMEK_PRODUCE_MS", "25");
  // The newcomer's process waits on a pipe before it becomes the node: it starts empty
  // when the test writes a line (3 of 4 members finalise meanwhile).
  const fs::path go = fs::path(o.dir) / "newcomer-go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  o.launch.resize(kNodes);
  o.launch[kNewcomer] = {"/bin/sh", "-c", "read -r _ < \"$0\" && exec \"$@\"", go.string()};
  const fs::path dir = o.dir;
  const auto t0 = std::chrono::steady_clock::now();
  const auto phase = [&](const std::string& what) {
    fmt::print(stderr, "[{:6.1f}s] {}\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
               what);
  };
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  const auto nodes = net->nodes();
  const auto logs = [&] {
    std::string all;
    for (size_t i = 0; i < nodes.size(); ++i) all += fmt::format("\n---- node {}\n{}", i, slurp(nodes[i].log).substr(0, 8000));
    return all;
  };
  const auto height = [&](size_t i) {
    auto g = test::integrity(nodes[i].api_port);
    return g ? g->height : 0;
  };
  ASSERT_TRUE(test::poll_until(std::chrono::seconds(120), [&] { return height(0) >= kHeadStart; })) << logs();
  phase(fmt::format("producer at {}", height(0)));

  // The flood, on nodes 0 to 2, for as long as the newcomer catches up.
  const auto key = vesk_sqisign::ed25519::keypair_from_seed(
      *vesk_core::hex_decode_array<32>(net->options().committee_seeds[1]));
  std::vector<uint16_t> flooded;
  for (size_t i = 0; i < kNodes; ++i)
    if (i != kNewcomer) flooded.push_back(nodes[i].p2p_port);
  test::VoteFlooder flood(rng, flooded, key.public_key);
  ASSERT_TRUE(flood.ok());
  std::atomic<bool> done{false};
  std::thread flooding([&] { flood.run(std::chrono::seconds(200), kFloodPerSecond, [&] { return done.load(); }); });
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done = true;
      if (t.joinable()) t.join();
    }
  } join{done, flooding};

  // A second's worth of flood before the newcomer starts.
  ASSERT_TRUE(test::poll_until(std::chrono::seconds(30), [&] { return flood.sent.load() >= kFloodPerSecond; }));
  const uint64_t target = height(0);
  {
    // Without waiting: a newcomer's shell that is gone (no reader) fails the test at once.
    const int fd = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }
  phase(fmt::format("newcomer started; target height {}", target));
  const uint64_t flood_before = flood.bytes.load();
  test::ProcessWireBytes newcomer_wire(net->pid(kNewcomer));
  const auto started = std::chrono::steady_clock::now();
  const bool reached = test::poll_until(std::chrono::seconds(120), [&] {
    newcomer_wire.sample();
    return height(kNewcomer) >= target;
  });
  const double catch_up_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const uint64_t flood_during = flood.bytes.load() - flood_before;
  done = true;
  flooding.join();
  phase(fmt::format("newcomer at {} after {:.1f} s", height(kNewcomer), catch_up_s));
  EXPECT_TRUE(reached) << "newcomer at " << height(kNewcomer) << " of " << target << logs();

  // No request of the backfill timed out: a windowed or peer-heights request whose send
  // failed names the swarm's "Timeout", one the swarm never resolved is "no answer in 12s",
  // a gap fill's names its send_request. (Other failures are counted and printed: an answer
  // refused for its sender's held-bytes share, and the requests on the connection that
  // refusal closed, come with or without the flood.)
  const std::string newcomer = slurp(nodes[kNewcomer].log);
  size_t timed_out = 0, other_failures = 0, lines = 0;
  for (size_t at = 0, end; at < newcomer.size(); at = end + 1) {
    end = newcomer.find('\n', at);
    if (end == std::string::npos) end = newcomer.size();
    const std::string_view line(newcomer.data() + at, end - at);
    if (line.find("rr-backfill") == std::string_view::npos) continue;
    ++lines;
    if (line.find(": Timeout") != std::string_view::npos || line.find("no answer in 12s") != std::string_view::npos ||
        line.find("send_request: Timeout") != std::string_view::npos)
      ++timed_out;
    else if (line.find("failed") != std::string_view::npos)
      ++other_failures;
  }
  std::printf("newcomer: %zu backfill lines, %zu name a timed-out request, %zu another failure\n", lines, timed_out,
              other_failures);
  EXPECT_EQ(timed_out, 0u) << newcomer.substr(0, 30000);

  // The flood flowed: the three nodes' kernels acknowledged the flooder's bytes, and the
  // newcomer's took in at least half of what it published during the catch-up (the
  // newcomer's blocks are a few hundred bytes each), carried on by their meshes.
  const auto acked = flood.wire_by_node();
  const uint64_t newcomer_in = newcomer_wire.total().received;
  std::printf("flood: %llu votes sent (%llu refused), %.1f MB of payload, %.1f MB of it during the %.1f s of the "
              "catch-up; the newcomer took in %.1f MB over TCP\n",
              (unsigned long long)flood.sent.load(), (unsigned long long)flood.refused.load(),
              double(flood.bytes.load()) / 1e6, double(flood_during) / 1e6, catch_up_s, double(newcomer_in) / 1e6);
  for (uint16_t p : flooded) {
    const uint64_t a = acked.count(p) ? acked.at(p).acked : 0;
    std::printf("node on port %u acknowledged %.1f MB of the flooder's\n", unsigned(p), double(a) / 1e6);
    EXPECT_GT(a, flood.bytes.load() / 2) << "port " << p;
  }
  EXPECT_GT(flood.sent.load(), uint64_t(kFloodPerSecond * catch_up_s / 2));
  EXPECT_GT(newcomer_in, flood_during / 2);

  // The producer kept minting; every node stops cleanly and the chains agree.
  EXPECT_GT(height(0), target);
  net->signal_all(SIGINT);
  std::vector<std::optional<int>> codes(kNodes);
  (void)test::poll_until(std::chrono::seconds(45), [&] {
    bool all = true;
    for (size_t i = 0; i < kNodes; ++i) {
      if (!codes[i]) codes[i] = net->poll(i);
      all = all && codes[i].has_value();
    }
    return all;
  });
  for (size_t i = 0; i < kNodes; ++i) {
    ASSERT_TRUE(codes[i].has_value()) << "node " << i << " did not stop within 45 s of SIGINT";
    EXPECT_EQ(*codes[i], 0) << "node " << i;
  }
  const auto reference = test::chain_hashes(nodes[0].data_dir);
  for (size_t i = 1; i < kNodes; ++i) {
    const auto other = test::chain_hashes(nodes[i].data_dir);
    const size_t common = std::min(reference.size(), other.size());
    EXPECT_GE(common, target) << "node " << i;
    for (size_t h = 0; h < common; ++h) ASSERT_EQ(reference[h], other[h]) << "node " << i << " height " << h;
  }
  std::error_code ec;
  if (!HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
