// Real processes, four nodes: the producer is killed with SIGKILL mid-run, right after it
// applied transactions posted at random nodes, and restarted; it replays its log and
// mints on, the followers continue on its chain, and nothing is lost: every transaction
// posted before the kill is applied once on every node, and all converge.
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

TEST(DevnetProducerKill, FollowersContinueAfterTheProducerIsKilledAndRestarted) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  Options o = test::devnet_options("ormek-devnet-producer-kill", 4, rng);
  ASSERT_TRUE(test::usable(o));
  const fs::path dir = o.dir;
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  ASSERT_TRUE(net->wait_for_apis(std::chrono::seconds(60)).ok());
  test::Scenario s(*net, rng);
  const std::vector<size_t> all{0, 1, 2, 3}, followers{1, 2, 3};
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return s.all_at_least(all, 3); })) << s.logs();
  s.phase("every node applies blocks");

  for (int k = 0; k < 6; ++k) s.submit(all);
  ASSERT_TRUE(poll_until(std::chrono::seconds(50), [&] { return s.applied_on(all, 0, 6); })) << s.logs();
  s.phase("first 6 applied everywhere");

  // Six more; the producer dies the moment it has applied them (the followers may not
  // have their blocks yet).
  for (int k = 0; k < 6; ++k) s.submit(all);
  ASSERT_TRUE(poll_until(std::chrono::seconds(50), [&] { return s.applied_on({0}, 6, 12); })) << s.logs();
  const uint64_t killed_at = s.height(0).value_or(0);
  net->signal(0, SIGKILL);
  EXPECT_EQ(net->wait(0), 128 + SIGKILL);
  s.phase(fmt::format("producer killed at height {}", killed_at));

  ASSERT_TRUE(net->restart(0).ok());
  ASSERT_TRUE(net->wait_for_apis(std::chrono::seconds(60)).ok()) << s.logs();
  s.phase("producer restarted");
  // It mints on where its log ends, and the followers go on applying its blocks.
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return s.all_at_least(all, killed_at + 30); })) << s.logs();
  s.phase("followers 30 blocks past the kill");
  ASSERT_TRUE(poll_until(std::chrono::seconds(50), [&] { return s.applied_on(all, 0, 12); })) << s.logs();
  for (int k = 0; k < 6; ++k) s.submit(all);
  ASSERT_TRUE(poll_until(std::chrono::seconds(50), [&] { return s.applied_on(all, 0, s.ids().size()); })) << s.logs();
  s.phase("all 18 applied everywhere");

  s.stop_and_check_agreement();
  if (!HasFailure()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

}  // namespace
}  // namespace ormek_devnet
