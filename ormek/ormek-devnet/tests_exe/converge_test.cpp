// Real processes: a producer and a follower started by the devnet library reach the same
// chain (equal block hashes at every common height of their chain logs), the follower
// catches up from the producer after a SIGKILL and restart, the producer mints on after
// its own SIGKILL and restart, and both stop cleanly on SIGINT with a shutdown snapshot.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "exe_support.hpp"
#include "ormek_devnet/devnet.hpp"
#include "ormek_node/chain_log.hpp"

namespace ormek_devnet {
namespace {

using test::free_base;
using test::port_free;
using test::slurp;

size_t count(const std::string& s, const std::string& text) {
  size_t c = 0;
  for (size_t p = s.find(text); p != std::string::npos; p = s.find(text, p + 1)) ++c;
  return c;
}

// Polls a child's log for the `times`-th copy of a line (the child writes it; nothing
// else tells us).
bool wait_for_text(const fs::path& log, const std::string& text, std::chrono::seconds limit, size_t times = 1) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count(slurp(log), text) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::vector<vesk_core::Hash32> chain_hashes(const fs::path& data_dir) {
  std::vector<vesk_core::Hash32> out;
  auto r = ormek_node::chain_log::ChainLog::replay(data_dir, [&](ormek_node::block::Block&& b) {
    if (b.height() == out.size()) out.push_back(b.hash());
  });
  EXPECT_TRUE(r.ok());
  return out;
}

TEST(DevnetConverge, ProducerAndFollowerReachEqualTipHashesAcrossKills) {
  std::mt19937 rng(std::random_device{}());
  Options o = test::devnet_options("ormek-devnet-test", 2, rng);
  ASSERT_TRUE(test::usable(o));
  const fs::path dir = o.dir;
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  auto up = net->wait_for_apis(std::chrono::seconds(60));
  ASSERT_TRUE(up.ok()) << up.error();
  const auto nodes = net->nodes();
  ASSERT_TRUE(wait_for_text(nodes[1].log, "\u2713 applied 100 blocks", std::chrono::seconds(60)))
      << slurp(nodes[0].log) << "\n----\n" << slurp(nodes[1].log);

  // The follower dies mid-run; restarted, it replays its log and catches up by range
  // requests to the producer (its counter starts again, so the line comes a second time).
  net->signal(1, SIGKILL);
  EXPECT_EQ(net->wait(1), 128 + SIGKILL);
  ASSERT_TRUE(net->restart(1).ok());
  ASSERT_TRUE(wait_for_text(nodes[1].log, "\u2713 applied 100 blocks", std::chrono::seconds(60), 2))
      << slurp(nodes[1].log);

  // The producer dies too; restarted, it replays its log and mints on where it stopped,
  // and the follower goes on applying its blocks.
  net->signal(0, SIGKILL);
  EXPECT_EQ(net->wait(0), 128 + SIGKILL);
  ASSERT_TRUE(net->restart(0).ok());
  ASSERT_TRUE(wait_for_text(nodes[1].log, "\u2713 applied 200 blocks", std::chrono::seconds(60))) << slurp(nodes[1].log);
  EXPECT_EQ(slurp(nodes[1].log).find("STATE DIVERGENCE"), std::string::npos);

  net->signal(0, SIGINT);
  EXPECT_EQ(net->wait(0), 0);
  net->signal(1, SIGINT);
  EXPECT_EQ(net->wait(1), 0);
  const auto producer_log = slurp(nodes[0].log);
  EXPECT_NE(producer_log.find("\u23f9 graceful shutdown: frontier fully settled at H="), std::string::npos);
  EXPECT_NE(producer_log.find("\U0001f4f8 shutdown snapshot @ H="), std::string::npos);

  const auto a = chain_hashes(nodes[0].data_dir);
  const auto b = chain_hashes(nodes[1].data_dir);
  const size_t common = std::min(a.size(), b.size());
  ASSERT_GE(common, 301u);
  for (size_t h = 0; h < common; ++h) ASSERT_EQ(a[h], b[h]) << "height " << h;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
