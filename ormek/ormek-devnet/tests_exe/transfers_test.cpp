// Real processes: four nodes started by the devnet library take signed transactions at
// random nodes' APIs; each reaches the producer (a follower's API relays it), is carried
// by exactly one block and shows as applied on every node; the nodes agree on the state
// roots and the native supply (against the reward model) at equal heights; a follower
// killed with SIGKILL and restarted catches up without losing anything; SIGTERM stops
// every node with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <random>

#include "exe_support.hpp"
#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"
#include "scenario.hpp"

namespace ormek_devnet {
namespace {

using test::poll_until;

TEST(DevnetTransfers, TransactionsAtRandomNodesApplyOnceEverywhereAcrossAFollowerKill) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  Options o = test::devnet_options("ormek-devnet-transfers", 4, rng);
  ASSERT_TRUE(test::usable(o));
  const fs::path dir = o.dir;
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  auto up = net->wait_for_apis(std::chrono::seconds(60));
  ASSERT_TRUE(up.ok()) << up.error();
  test::Scenario s(*net, rng);
  const std::vector<size_t> all{0, 1, 2, 3};
  // Every follower is applying the producer's blocks.
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return s.all_at_least(all, 3); })) << s.logs();
  s.phase("every node applies blocks");

  for (size_t k = 0; k < 12; ++k) s.submit(all);
  // Stems stalled at a peer are fluffed by the Dandelion relay's 30 s fail-safe at the latest.
  ASSERT_TRUE(poll_until(std::chrono::seconds(50), [&] { return s.applied_on(all, 0, s.ids().size()); })) << s.logs();

  s.phase("first 12 applied everywhere");
  // A follower dies while transactions keep coming in at the others; restarted, it
  // replays its log and catches up, and sees every transaction applied.
  const size_t victim = std::uniform_int_distribution<size_t>(1, 3)(rng);
  net->signal(victim, SIGKILL);
  EXPECT_EQ(net->wait(victim), 128 + SIGKILL);
  std::vector<size_t> alive;
  for (size_t n : all)
    if (n != victim) alive.push_back(n);
  for (size_t k = 12; k < 18; ++k) s.submit(alive);
  ASSERT_TRUE(net->restart(victim).ok());
  ASSERT_TRUE(net->wait_for_apis(std::chrono::seconds(60)).ok());
  for (size_t k = 18; k < 24; ++k) s.submit(all);
  ASSERT_TRUE(poll_until(std::chrono::seconds(50), [&] { return s.applied_on(all, 0, s.ids().size()); })) << s.logs();

  s.phase("all 24 applied everywhere");
  // Equal heights, equal roots, the modelled supply; clean stops; the chain logs agree
  // and the producer's blocks carry exactly these 24 transactions.
  s.stop_and_check_agreement();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
