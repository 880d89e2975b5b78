// Real processes, the devnet as scripts/run makes it: three nodes, every one a GRANDPA
// committee member (seeds kept in the data directories). The whole devnet is stopped with
// SIGINT and started again on the same directory, twice; then one node is killed with
// SIGKILL and restarted. After each restart /v1/integrity's finalized_height must rise above
// what it was before the stop within 30 s: the voters resume from their guard and round
// files on blocks that every one of them still holds. No node may report a conflicting
// finalisation or a blocked signer.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <random>
#include <string>

#include "exe_support.hpp"
#include "ormek_devnet/devnet.hpp"

namespace ormek_devnet {
namespace {

using test::slurp;

constexpr size_t kNodes = 3;
constexpr auto kRise = std::chrono::seconds(30);

// A node's GRANDPA-finalised height as its API reports it (nothing while null or down).
std::optional<uint64_t> finalized(uint16_t api) {
  auto body = test::http(api, "GET", "/v1/integrity");
  if (!body) return std::nullopt;
  auto f = test::member(*body, "finalized_height");
  if (!f || f->empty() || (*f)[0] < '0' || (*f)[0] > '9') return std::nullopt;
  return std::stoull(*f);
}

TEST(DevnetFinalityRestart, FinalizedHeightRisesAfterEveryRestart) {
  std::mt19937 rng(std::random_device{}());
  Options o = test::devnet_options("ormek-devnet-finality-restart", kNodes, rng);
  ASSERT_TRUE(test::usable(o));
  o.grandpa = true;  // the devnet's own committee, as scripts/run starts it
  const fs::path dir = o.dir;

  std::optional<Devnet> net;
  std::vector<NodePlan> nodes;
  std::vector<size_t> log_from(kNodes, 0);
  const auto logs = [&] {
    std::string all;
    for (size_t i = 0; i < nodes.size(); ++i)
    {
      const std::string l = slurp(nodes[i].log);
      all += fmt::format("\n---- node {} (from byte {})\n{}", i, log_from[i], l.substr(std::min(log_from[i], l.size())));
    }
    return all;
  };
  // The lowest finalised height over the nodes (nothing while any node has none).
  const auto lowest = [&]() -> std::optional<uint64_t> {
    std::optional<uint64_t> low;
    for (const auto& n : nodes) {
      auto f = finalized(n.api_port);
      if (!f) return std::nullopt;
      low = low ? std::min(*low, *f) : *f;
    }
    return low;
  };
  const auto highest = [&] {
    uint64_t high = 0;
    for (const auto& n : nodes) high = std::max(high, finalized(n.api_port).value_or(0));
    return high;
  };
  const auto start = [&] {
    for (size_t i = 0; i < nodes.size(); ++i) log_from[i] = slurp(nodes[i].log).size();
    auto d = Devnet::start(o);
    if (!d.ok()) return testing::AssertionFailure() << d.error();
    net.emplace(std::move(*d));
    nodes = net->nodes();
    auto up = net->wait_for_apis(std::chrono::seconds(60));
    if (!up.ok()) return testing::AssertionFailure() << up.error();
    return testing::AssertionSuccess();
  };
  // Every node's finalised height passes `above` within kRise.
  const auto rises_above = [&](uint64_t above) {
    return test::poll_until(kRise, [&] {
      auto low = lowest();
      return low && *low > above;
    });
  };
  const auto stop_all = [&] {
    net->signal_all(SIGINT);
    const auto codes = net->wait_all();
    for (size_t i = 0; i < kNodes; ++i) EXPECT_EQ(codes[i], 0) << "node " << i;
    net.reset();  // releases the devnet's lock on the directory
  };

  ASSERT_TRUE(start());
  ASSERT_TRUE(test::poll_until(std::chrono::seconds(60), [&] {
    auto low = lowest();
    return low && *low >= 10;
  })) << logs();

  for (int round = 1; round <= 2; ++round) {
    const uint64_t before = highest();
    stop_all();
    ASSERT_TRUE(start()) << "restart " << round;
    EXPECT_TRUE(rises_above(before)) << "restart " << round << ": finalized stayed at or below " << before
                                     << logs();
    if (HasFailure()) break;
  }

  if (!HasFailure()) {
    // One node dies without its shutdown; the two others alone are below the threshold of
    // three, so finality waits for it and resumes once it is back.
    const size_t victim = 0;  // the producer: its unfinalised frontier dies with it
    const uint64_t before = highest();
    log_from[victim] = slurp(nodes[victim].log).size();
    net->signal(victim, SIGKILL);
    EXPECT_EQ(net->wait(victim), 128 + SIGKILL);
    ASSERT_TRUE(net->restart(victim).ok());
    EXPECT_TRUE(rises_above(before)) << "after the SIGKILL: finalized stayed at or below " << before << logs();
  }

  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::string l = slurp(nodes[i].log);
    EXPECT_EQ(l.find("CONFLICTS with this node's finalized prefix"), std::string::npos) << "node " << i;
    EXPECT_EQ(l.find("\U0001f6d1 grandpa"), std::string::npos) << "node " << i;
    EXPECT_EQ(l.find("STATE DIVERGENCE"), std::string::npos) << "node " << i;
  }
  if (net) stop_all();
  std::error_code ec;
  if (!HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
