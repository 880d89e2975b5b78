// Real processes: the nation routes on three nodes, node 0 the producer. The walk program
// (ormek-devnet-nation-walk) has the master price the coin, delegate a feeder, attest a
// citizen and bootstrap the cover contract by signed transactions; the citizen claims the
// stipend and meets the cooldown, the feeder pushes a price and a gauge reading, a wallet
// stakes and buys cover, each seen on every API node; node 0 is then stopped and started
// again, and the replay phase sends every request again, to node 0 and to another node:
// none lands twice. Every node stops with status 0 and no log shows a divergence.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <random>

#include "exe_support.hpp"
#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"

namespace ormek_devnet {
namespace {

using test::poll_until;

TEST(DevnetNation, CitizenFeedsCoverAndReplayAcrossARestart) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  Options o = test::devnet_options("ormek-devnet-vuzozu", 3, rng);
  ASSERT_TRUE(test::usable(o));
  const fs::path dir = o.dir;
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  const auto& ns = net->nodes();
  auto logs = [&] {
    std::string s;
    for (const auto& n : ns) s += fmt::format("---- node {}\n{}\n", n.index, test::slurp(n.log));
    return s;
  };
  auto apis_up = [&] {
    return poll_until(std::chrono::seconds(60), [&] {
      for (const auto& n : ns)
        if (!test::http(n.api_port, "GET", "/v1/health")) return false;
      return true;
    });
  };
  ASSERT_TRUE(apis_up()) << logs();
  auto walk = [&](const char* phase) {
    const fs::path out = dir / fmt::format("walk-{}.log", phase);
    const std::string cmd = fmt::format("'{}' --devnet '{}' --api-base {} --nodes 3 --phase {} > '{}' 2>&1",
                                        ORMEK_NATION_WALK_EXE, dir.string(), o.api_base, phase, out.string());
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::slurp(out) << logs();
    EXPECT_NE(test::slurp(out).find("walk done: every check held"), std::string::npos) << test::slurp(out);
  };
  walk("first");
  if (::testing::Test::HasFailure()) return;

  net->signal(0, SIGTERM);
  EXPECT_EQ(net->wait(0), 0) << logs();
  ASSERT_TRUE(net->restart(0).ok());
  ASSERT_TRUE(apis_up()) << logs();
  walk("replay");

  net->signal_all(SIGTERM);
  for (int s : net->wait_all()) EXPECT_EQ(s, 0) << logs();
  EXPECT_EQ(logs().find("STATE DIVERGENCE"), std::string::npos);
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
