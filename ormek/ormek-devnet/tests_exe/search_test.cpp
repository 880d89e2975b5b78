// Real processes: the chain search walked on a producing node (ormek-devnet-search-walk).
// The first phase finds the block documents by a fuzzy query and the producer's blocks
// by its hex after 300 blocks; the node is then killed with SIGKILL and started again,
// and the replay phase finds every height once, no gaps, the producer's answers as
// before; then its index file is cut in half while it is stopped: started again it
// indexes from 0 and the replay phase holds again. The node stops with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <random>

#include "exe_support.hpp"
#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"

namespace ormek_devnet {
namespace {

TEST(DevnetSearch, BlocksFoundAcrossAKillAndALostIndex) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  Options o = test::devnet_options("ormek-devnet-search", 1, rng);
  ASSERT_TRUE(test::usable(o));
  // The first phase waits on 300 blocks, the replays on the index passing a height again.
  o.extra_env.push_back({"ORMEK_PRODUCE_MS", "25"});
  const fs::path dir = o.dir;
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  const auto& node = net->nodes()[0];
  auto logs = [&] { return test::slurp(node.log); };
  auto up = [&] { return net->wait_for_apis(std::chrono::seconds(60)).ok(); };
  ASSERT_TRUE(up()) << logs();

  auto walk = [&](const char* phase, const char* name) {
    const fs::path out = dir / fmt::format("walk-{}.log", name);
    const std::string cmd = fmt::format("'{}' --devnet '{}' --api-base {} --nodes 1 --phase {} > '{}' 2>&1",
                                        ORMEK_SEARCH_WALK_EXE, dir.string(), o.api_base, phase, out.string());
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << "\n" << test::slurp(out) << logs();
    EXPECT_NE(test::slurp(out).find("walk done: every check held"), std::string::npos) << test::slurp(out);
  };
  walk("first", "first");
  if (::testing::Test::HasFailure()) return;
  EXPECT_NE(logs().find("\U0001f50e search index: indexed "), std::string::npos);

  net->signal(0, SIGKILL);
  EXPECT_EQ(net->wait(0), 128 + SIGKILL);
  ASSERT_TRUE(net->restart(0).ok());
  ASSERT_TRUE(up()) << logs();
  walk("replay", "killed");

  net->signal(0, SIGTERM);
  EXPECT_EQ(net->wait(0), 0) << logs();
  const fs::path idx = node.data_dir / "search-index" / "vesk-search.idx";
  ASSERT_TRUE(fs::exists(idx));
  fs::resize_file(idx, fs::file_size(idx) / 2);
  ASSERT_TRUE(net->restart(0).ok());
  ASSERT_TRUE(up()) << logs();
  walk("replay", "truncated");

  net->signal_all(SIGTERM);
  for (int s : net->wait_all()) EXPECT_EQ(s, 0) << logs();
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
