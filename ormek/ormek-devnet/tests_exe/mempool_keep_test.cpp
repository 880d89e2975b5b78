// Real processes: transactions accepted just before the producer stops are not lost.
// Thirty posted half a second before a SIGTERM, and six hundred posted across repeated
// SIGKILLs of the producer, are each applied exactly once after the restarts, and every
// node ends reporting them "applied": the producer keeps what waits and what its
// unsettled blocks held in its mempool file, and the followers re-announce what still
// waits. Transactions its API accepted right before each of ten SIGKILLs are kept by its
// mempool journal.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <random>
#include <thread>

#include "exe_support.hpp"
#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"
#include "scenario.hpp"

namespace ormek_devnet {
namespace {

using test::poll_until;

struct Net {
  fs::path dir;
  std::optional<Devnet> net;
};

void start(Net& n, const char* prefix, std::mt19937& rng) {
  Options o = test::devnet_options(prefix, 3, rng);
  ASSERT_TRUE(test::usable(o));
  n.dir = o.dir;
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  n.net.emplace(std::move(*net));
  ASSERT_TRUE(n.net->wait_for_apis(std::chrono::seconds(60)).ok());
}

void restart_producer(Devnet& net, test::Scenario& s) {
  ASSERT_TRUE(net.restart(0).ok());
  ASSERT_TRUE(net.wait_for_apis(std::chrono::seconds(60)).ok()) << s.logs();
}

TEST(DevnetMempoolKeep, TransactionsPostedJustBeforeASigtermAreAppliedAfterTheRestart) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  Net n;
  ASSERT_NO_FATAL_FAILURE(start(n, "ormek-devnet-mempool-term", rng));
  test::Scenario s(*n.net, rng);
  const std::vector<size_t> all{0, 1, 2};
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return s.all_at_least(all, 3); })) << s.logs();
  s.phase("every node applies blocks");

  for (int k = 0; k < 30; ++k) s.submit(all);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  n.net->signal(0, SIGTERM);
  EXPECT_EQ(n.net->wait(0), 0) << s.logs();
  s.phase("30 posted, producer stopped 0.5 s later");
  ASSERT_NO_FATAL_FAILURE(restart_producer(*n.net, s));
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return s.applied_on(all, 0, s.ids().size()); }))
      << "not applied everywhere:\n" << s.not_applied(all) << s.logs();
  s.phase("all 30 applied everywhere");
  s.stop_and_check_agreement();
  if (!HasFailure()) {
    std::error_code ec;
    fs::remove_all(n.dir, ec);
  }
}

TEST(DevnetMempoolKeep, TransactionsPostedAcrossRepeatedSigkillsAreAllAppliedOnce) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  Net n;
  ASSERT_NO_FATAL_FAILURE(start(n, "ormek-devnet-mempool-kill", rng));
  test::Scenario s(*n.net, rng);
  const std::vector<size_t> all{0, 1, 2};
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return s.all_at_least(all, 3); })) << s.logs();
  s.phase("every node applies blocks");

  constexpr int kRounds = 4, kPerRound = 150;
  for (int round = 0; round < kRounds; ++round) {
    // The producer mints again (its blocks hold what is posted next).
    const uint64_t from = s.height(0).value_or(0);
    ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return s.all_at_least({0}, from + 3); })) << s.logs();
    for (int k = 0; k < kPerRound; ++k) s.submit(all);
    // The kill lands anywhere in the second after the mempool file's next write was due.
    // The node writes the file at most once a second, so a transaction accepted by the
    // producer and killed with it before that write or its relay is lost by design; the
    // test asks that nothing the node had the chance to keep is lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(2'000 + std::uniform_int_distribution<int>(0, 1000)(rng)));
    n.net->signal(0, SIGKILL);
    EXPECT_EQ(n.net->wait(0), 128 + SIGKILL);
    ASSERT_NO_FATAL_FAILURE(restart_producer(*n.net, s));
    s.phase(fmt::format("round {}: {} posted, producer killed and restarted", round + 1, kPerRound));
  }
  ASSERT_TRUE(poll_until(std::chrono::seconds(150), [&] { return s.applied_on(all, 0, s.ids().size()); }))
      << "not applied everywhere:\n" << s.not_applied(all) << s.logs();
  s.phase(fmt::format("all {} applied everywhere", s.ids().size()));
  s.stop_and_check_agreement();
  if (!HasFailure()) {
    std::error_code ec;
    fs::remove_all(n.dir, ec);
  }
}

// Every answer "accepted" is durable: ten rounds of sixty posted to the producer's own API,
// each round ended by a SIGKILL the moment its last answer came, with no time for the
// mempool file's next write or the relay. The node's journal held each before its answer,
// so after the restarts every one is applied, exactly once.
TEST(DevnetMempoolKeep, EveryAcceptedTransactionOutlivesTenSigkillsRightAfterItsAnswer) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  Net n;
  ASSERT_NO_FATAL_FAILURE(start(n, "ormek-devnet-mempool-journal", rng));
  test::Scenario s(*n.net, rng);
  const std::vector<size_t> all{0, 1, 2};
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return s.all_at_least(all, 3); })) << s.logs();
  s.phase("every node applies blocks");

  constexpr int kRounds = 10, kPerRound = 60;
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < kPerRound; ++k) s.submit({0});
    n.net->signal(0, SIGKILL);
    EXPECT_EQ(n.net->wait(0), 128 + SIGKILL);
    ASSERT_NO_FATAL_FAILURE(restart_producer(*n.net, s));
    s.phase(fmt::format("round {}: {} accepted, producer killed at once and restarted", round + 1, kPerRound));
  }
  ASSERT_TRUE(poll_until(std::chrono::seconds(150), [&] { return s.applied_on(all, 0, s.ids().size()); }))
      << "not applied everywhere:\n" << s.not_applied(all) << s.logs();
  s.phase(fmt::format("all {} applied everywhere", s.ids().size()));
  s.stop_and_check_agreement();
  if (!HasFailure()) {
    std::error_code ec;
    fs::remove_all(n.dir, ec);
  }
}

}  // namespace
}  // namespace ormek_devnet
