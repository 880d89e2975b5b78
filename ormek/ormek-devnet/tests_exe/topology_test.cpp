// Honest blocks pass every follower's topology check: on a devnet of three DAG nodes, one
// follower restarted early (so its braid prunes on a different beat than the producer's),
// no node logs a topology mismatch over 2,000 blocks.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <string>

#include "exe_support.hpp"
#include "ormek_devnet/devnet.hpp"

namespace ormek_devnet {
namespace {

using test::slurp;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

TEST(DevnetTopology, NoHonestBlockMismatchesOverTwoThousandBlocks) {
  std::mt19937 rng(std::random_device{}());
  Options o = test::devnet_options("ormek-devnet-topology", 3, rng);
  ASSERT_TRUE(test::usable(o));
  // Blocks four times as often as a devnet's default: 2,000 of them in well under a minute
  // of minting on a quiet machine.
  o.extra_env.emplace_back("ORMEK_PRODUCE_MS", "25");
  const fs::path dir = o.dir;
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  ASSERT_TRUE(net->wait_for_apis(std::chrono::seconds(60)).ok());
  const auto nodes = net->nodes();
  const auto height = [&](size_t i) {
    auto g = test::integrity(nodes[i].api_port);
    return g ? g->height : 0;
  };
  const auto logs = [&] {
    std::string all;
    for (size_t i = 0; i < nodes.size(); ++i) all += fmt::format("\n---- node {}\n{}", i, slurp(nodes[i].log));
    return all;
  };

  // A follower stopped and started again prunes its braid from its own first final height
  // on: its beat differs from the producer's, which is where honest windows used to differ.
  ASSERT_TRUE(test::poll_until(std::chrono::seconds(90), [&] { return height(2) >= 100; })) << logs();
  net->signal(2, SIGINT);
  EXPECT_EQ(net->wait(2), 0);
  ASSERT_TRUE(net->restart(2).ok());
  const uint64_t from = height(0);
  const bool reached = test::poll_until(std::chrono::seconds(240), [&] {
    for (size_t i = 0; i < nodes.size(); ++i)
      if (height(i) < from + 2000) return false;
    return true;
  });
  EXPECT_TRUE(reached) << "heights " << height(0) << "/" << height(1) << "/" << height(2) << logs();

  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::string l = slurp(nodes[i].log);
    EXPECT_NE(l.find("🧶 QTFT topology verification: observe-only"), std::string::npos) << "node " << i;
    EXPECT_EQ(count_of(l, "QTFT topology MISMATCH"), 0u) << "node " << i << logs();
  }
  net->signal_all(SIGINT);
  const auto codes = net->wait_all();
  for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(codes[i], 0) << "node " << i;
  std::error_code ec;
  if (!HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
