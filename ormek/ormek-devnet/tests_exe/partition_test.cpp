// Real processes, four nodes, each in its own network namespace with every link through
// the test's relay: the devnet is split into {producer, A} | {B, C}. The split is shown
// real (B and C stop advancing while the producer's side mints on and applies the
// transactions posted there), then healed; all four converge on the producer's chain with
// equal roots, each transaction applied once.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <random>

#include "exe_support.hpp"
#include "fmt/format.h"
#include "loopback_relay.hpp"
#include "ormek_devnet/devnet.hpp"
#include "scenario.hpp"

extern char** environ;

namespace ormek_devnet {
namespace {

using test::poll_until;

constexpr size_t kNodes = 4;

// Whether this machine lets us make a user and network namespace (`unshare -rn true`).
bool namespaces_usable(const std::string& unshare) {
  if (::access(unshare.c_str(), X_OK) != 0) return false;
  const char* argv[] = {unshare.c_str(), "-rn", "/bin/true", nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, unshare.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Four nodes split {0, 1} | {2, 3} at will; every node applies blocks when a test starts.
class DevnetPartition : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint32_t seed = std::random_device{}();
    fmt::print(stderr, "seed {}\n", seed);
    rng.seed(seed);
    Options o = test::devnet_options("ormek-devnet-partition", kNodes, rng);
    ASSERT_TRUE(test::usable(o));
    dir = o.dir;

    // Each node runs in its own network namespace, where the other nodes' P2P ports are a
    // bridge's (see netns_bridge.cpp) to this test's relay: every connection node i makes
    // to node j, whatever address it learned, passes link (i, j). The APIs are forwarded too.
    const std::string unshare = "/usr/bin/unshare";
    if (!namespaces_usable(unshare)) GTEST_SKIP() << "no unprivileged network namespaces (" << unshare << " -rn)";
    const fs::path sockets = dir / "s";
    fs::create_directories(sockets);
    auto sock = [&](const std::string& name) { return (sockets / name).string(); };
    std::vector<test::LoopbackRelay::LinkPlan> links;
    for (size_t i = 0; i < kNodes; ++i)
      for (size_t j = 0; j < kNodes; ++j)
        if (i != j) {
          link_of[i][j] = links.size();
          links.push_back({test::Endpoint::unix_path(sock(fmt::format("l-{}-{}", i, j))),
                           test::Endpoint::unix_path(sock(fmt::format("p-{}", j)))});
        }
    for (size_t j = 0; j < kNodes; ++j)
      links.push_back({test::Endpoint::tcp(uint16_t(o.api_base + j)), test::Endpoint::unix_path(sock(fmt::format("a-{}", j)))});
    auto r = test::LoopbackRelay::start(links);
    ASSERT_TRUE(r.ok()) << r.error();
    relay = std::move(*r);
    // The swarm takes a bootstrap entry for connected when any connected peer has its IP
    // (one IP, one node), so on a single address a node still connected to one peer would
    // never dial the others again after the heal: inside the namespaces node j is reached
    // at 127.0.0.<j + 2> (the bridge listens on every address; inbound connections come
    // from 127.0.0.1).
    o.bootstrap.resize(kNodes);
    for (size_t i = 0; i < kNodes; ++i)
      for (size_t j = 0; j < kNodes; ++j)
        if (j != i) o.bootstrap[i].push_back(fmt::format("/ip4/127.0.0.{}/tcp/{}", j + 2, o.p2p_base + j));
    for (size_t i = 0; i < kNodes; ++i) {
      std::vector<std::string> cmd = {unshare, "-rn", ORMEK_DEVNET_BRIDGE_EXE};
      for (size_t j = 0; j < kNodes; ++j)
        if (j != i) {
          cmd.push_back("--tcp");
          cmd.push_back(fmt::format("{}={}", o.p2p_base + j, sock(fmt::format("l-{}-{}", i, j))));
        }
      cmd.insert(cmd.end(), {"--unix", fmt::format("{}={}", sock(fmt::format("p-{}", i)), o.p2p_base + i), "--unix",
                             fmt::format("{}={}", sock(fmt::format("a-{}", i)), o.api_base + i), "--"});
      o.launch.push_back(std::move(cmd));
    }

    auto started = Devnet::start(o);
    ASSERT_TRUE(started.ok()) << started.error();
    net.emplace(std::move(*started));
    ASSERT_TRUE(net->wait_for_apis(std::chrono::seconds(60)).ok());
    s.emplace(*net, rng);
    ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return s->all_at_least(all, 3); })) << s->logs();
    s->phase("every node applies blocks");
  }

  void TearDown() override {
    s.reset();
    net.reset();  // the nodes end before the relay that carries their links
    relay.reset();
    std::error_code ec;
    if (!dir.empty() && !HasFailure()) fs::remove_all(dir, ec);
  }

  // Cuts or heals every link between the two sides, both directions.
  void split(bool cut) {
    for (size_t a : majority)
      for (size_t b : minority)
        for (size_t l : {link_of[a][b], link_of[b][a]}) cut ? relay->cut(l) : relay->heal(l);
  }

  const std::vector<size_t> all{0, 1, 2, 3}, majority{0, 1}, minority{2, 3};
  fs::path dir;
  std::mt19937 rng;
  size_t link_of[kNodes][kNodes] = {};
  std::unique_ptr<test::LoopbackRelay> relay;
  std::optional<Devnet> net;
  std::optional<test::Scenario> s;
};

TEST_F(DevnetPartition, MinorityStallsWhileCutThenEveryNodeConvergesAfterTheHeal) {
  for (int k = 0; k < 6; ++k) s->submit(all);
  // Stems stalled at a peer are fluffed by Dandelion's 30 s fail-safe at the latest.
  ASSERT_TRUE(poll_until(std::chrono::seconds(50), [&] { return s->applied_on(all, 0, 6); })) << s->logs();
  s->phase("first 6 applied everywhere");

  split(true);
  const uint64_t cut_at = s->height(0).value_or(0);
  s->phase(fmt::format("partition {{0, 1}} | {{2, 3}} at producer height {}", cut_at));

  // Transactions posted on the producer's side during the split.
  for (int k = 0; k < 6; ++k) s->submit(majority);
  ASSERT_TRUE(poll_until(std::chrono::seconds(50), [&] { return s->applied_on(majority, 6, 12); })) << s->logs();

  // Real: blocks minted in flight at the cut may still land, so the minority's heights are
  // taken once the producer is 30 blocks on, and must not move while it mints 30 more
  // (which A applies); the transactions stay unapplied there.
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return s->all_at_least(majority, cut_at + 30); })) << s->logs();
  const auto b1 = s->height(2), c1 = s->height(3);
  ASSERT_TRUE(b1 && c1);
  const uint64_t p1 = s->height(0).value_or(0);
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return s->all_at_least(majority, p1 + 30); })) << s->logs();
  EXPECT_EQ(s->height(2), b1) << s->logs();
  EXPECT_EQ(s->height(3), c1) << s->logs();
  EXPECT_TRUE(s->applied_nowhere(minority, 6, 12));
  const uint64_t healed_at = s->height(0).value_or(0);
  ASSERT_GT(healed_at, std::max(*b1, *c1) + 30);
  s->phase(fmt::format("minority stalled at {} and {} while the producer reached {}", *b1, *c1, healed_at));

  split(false);
  // Healed: the minority catches up past the producer's height at the heal and applies
  // what was posted during the split; more transactions at any node apply everywhere.
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return s->all_at_least(minority, healed_at); })) << s->logs();
  s->phase("minority caught up");
  for (int k = 0; k < 6; ++k) s->submit(all);
  ASSERT_TRUE(poll_until(std::chrono::seconds(50), [&] { return s->applied_on(all, 0, s->ids().size()); })) << s->logs();
  s->phase("all 18 applied everywhere");

  s->stop_and_check_agreement();
}

// Transactions a minority node accepts during the split must reach the producer once
// the split heals. Disabled: they are lost. The Dandelion relay on B/C keeps stemming
// them towards a peer across the cut, force-fluffs them after 30 s into the gossip of its
// own side only, and nothing announces them again after the heal, so the producer never
// sees them although the API answered "accepted": true (seen with 2 such transactions:
// still unapplied on every node 90 s after the heal).
TEST_F(DevnetPartition, DISABLED_TransactionsAcceptedOnTheMinoritySideApplyAfterTheHeal) {
  split(true);
  s->phase("partition {0, 1} | {2, 3}");
  for (int k = 0; k < 2; ++k) s->submit(minority);
  // Past the fail-safe fluff, which can only reach the minority's own side.
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] {
    return s->all_at_least(majority, s->height(2).value_or(0) + 350);
  })) << s->logs();
  EXPECT_TRUE(s->applied_nowhere(all, 0, 2));
  split(false);
  s->phase("healed");
  ASSERT_TRUE(poll_until(std::chrono::seconds(90), [&] { return s->applied_on(all, 0, 2); })) << s->logs();
  s->stop_and_check_agreement();
}

}  // namespace
}  // namespace ormek_devnet
