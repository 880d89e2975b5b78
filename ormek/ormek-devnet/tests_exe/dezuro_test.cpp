// Real processes: the artifact store's routes on three nodes, node 1 read-only. The walk
// program (ormek-devnet-dezuro-walk) writes, lists, reads, damages a shard set on disk and
// reads it rebuilt, recovers, and meets the write gate; node 0 is then stopped and started
// again and the replay phase finds the same root. Every node stops with status 0.
#include "walk_test.hpp"

namespace ormek_devnet {
namespace {

TEST(DevnetDezuro, WritesReadsRebuildsAndKeepsItsRootAcrossARestart) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  Options o = test::devnet_options("ormek-devnet-dezuro", 3, rng);
  ASSERT_TRUE(test::usable(o));
  o.node_env = {{}, {{"ORMEK_DEZURO_READONLY", "1"}}, {}};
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
    return test::poll_until(std::chrono::seconds(60), [&] {
      for (const auto& n : ns)
        if (!test::http(n.api_port, "GET", "/v1/health")) return false;
      return true;
    });
  };
  ASSERT_TRUE(apis_up()) << logs();
  auto walk = [&](const char* phase) {
    const fs::path out = dir / fmt::format("walk-{}.log", phase);
    const std::string cmd = fmt::format("'{}' --devnet '{}' --api-base {} --nodes 3 --phase {} > '{}' 2>&1",
                                        ORMEK_DEZURO_WALK_EXE, dir.string(), o.api_base, phase, out.string());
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
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
