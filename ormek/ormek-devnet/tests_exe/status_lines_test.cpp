// The nodes' status lines on a real devnet of two DAG nodes with GRANDPA (each a
// committee member): the topology and DAG-mode lines at boot, then within a minute of the
// start on both nodes the committee verdict, the parked report and GRANDPA's status, and
// on the producer the frontier its minting ticks built.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <string>

#include "exe_support.hpp"
#include "ormek_devnet/devnet.hpp"

namespace ormek_devnet {
namespace {

using test::slurp;

TEST(DevnetStatusLines, BootLinesThenTheVerdictFrontierAndReportsWithinAMinute) {
  std::mt19937 rng(std::random_device{}());
  Options o = test::devnet_options("ormek-devnet-status", 2, rng);
  ASSERT_TRUE(test::usable(o));
  o.grandpa = true;  // Devnet::start makes both nodes committee members
  const fs::path dir = o.dir;
  const auto started = std::chrono::steady_clock::now();
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  const auto nodes = net->nodes();
  const auto log = [&](size_t i) { return slurp(nodes[i].log); };
  const auto logs = [&] { return fmt::format("\n---- node 0\n{}\n---- node 1\n{}", log(0), log(1)); };
  const auto has = [&](size_t i, const std::string& text) { return log(i).find(text) != std::string::npos; };

  // Every line within 60 s of the start: the first heartbeat (about 5 s after boot) carries
  // the long reports, and the producer mints from 1 s after boot.
  const std::string every[] = {
      "🧶 QTFT topology verification: observe-only (logs mismatches, never rejects) (ORMEK_TOPOLOGY_ENFORCE=0)\n",
      "🕸 DAG mode — real braid ordering: deterministic braid linearization v1 (NOT GHOSTDAG, NOT "
      "DerUvarav-the-paper — docs/ORMEK_DERUVARAV_LANE_v0.md §1)\n",
      "🔗 finality: ",
      "🧩 parked ",
      "🏁 grandpa status: round ",
  };
  const auto all_there = [&] {
    for (size_t i = 0; i < 2; ++i)
      for (const auto& t : every)
        if (!has(i, t)) return false;
    return has(0, "🧭 frontier: selected tip H=");
  };
  const auto limit = std::chrono::seconds(60) - std::chrono::duration_cast<std::chrono::seconds>(
                                                    std::chrono::steady_clock::now() - started);
  EXPECT_TRUE(test::poll_until(limit, all_there)) << logs();

  // The lines as a whole, on the producer: the frontier's stop reason or a complete path,
  // the verdict of a two-member committee, GRANDPA's round state.
  const std::string l0 = log(0);
  const auto line_of = [&](const std::string& l, const std::string& head) {
    const size_t p = l.find(head);
    return p == std::string::npos ? std::string() : l.substr(p, l.find('\n', p) - p);
  };
  const std::string frontier = line_of(l0, "🧭 frontier: ");
  EXPECT_NE(frontier.find(" · walked "), std::string::npos) << frontier;
  EXPECT_NE(frontier.find(" · next block H="), std::string::npos) << frontier;
  const std::string verdict = line_of(l0, "🔗 finality: ");
  EXPECT_NE(verdict.find("committee=2 "), std::string::npos) << verdict;
  EXPECT_NE(verdict.find("NO-BFT (n<4)"), std::string::npos) << verdict;
  const std::string grandpa = line_of(l0, "🏁 grandpa status: ");
  EXPECT_NE(grandpa.find(" · last completed "), std::string::npos) << grandpa;
  EXPECT_NE(grandpa.find(" · votes held this round ["), std::string::npos) << grandpa;
  EXPECT_NE(grandpa.find(" · blocks asked "), std::string::npos) << grandpa;
  // The follower builds no frontier.
  EXPECT_FALSE(has(1, "🧭 frontier"));

  net->signal_all(SIGINT);
  const auto codes = net->wait_all();
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(codes[i], 0) << "node " << i << logs();
  std::error_code ec;
  if (!HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
