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
#include "vesk_core/hex.hpp"
#include "ormek_devnet/devnet.hpp"
#include "ormek_chain_log/chain_log.hpp"

namespace ormek_devnet {
namespace {

using test::free_base;
using test::port_free;
using test::chain_hashes;
using test::slurp;

TEST(DevnetConverge, ProducerAndFollowerReachEqualTipHashesAcrossKills) {
  std::mt19937 rng(std::random_device{}());
  Options o = test::devnet_options("ormek-devnet-test", 2, rng);
  ASSERT_TRUE(test::usable(o));
  // Each step waits on a hundred blocks, not on time: a block every 25 ms instead of the
  // default 100 spends a quarter of the nodes' running time on them.
  o.extra_env.emplace_back("ORMEK_PRODUCE_MS", "25");
  const fs::path dir = o.dir;
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  auto up = net->wait_for_apis(std::chrono::seconds(60));
  ASSERT_TRUE(up.ok()) << up.error();
  const auto nodes = net->nodes();
  const auto logs = [&] { return slurp(nodes[0].log) + "\n----\n" + slurp(nodes[1].log); };
  // The applied height a node's API reports (0 while it does not answer).
  const auto height = [&](size_t i) {
    auto h = test::integrity(nodes[i].api_port);
    return h ? h->height : 0;
  };
  const auto follower_reaches = [&](uint64_t h) {
    return test::poll_until(std::chrono::seconds(60), [&] { return height(1) >= h; });
  };
  ASSERT_TRUE(follower_reaches(100)) << logs();

  // The follower dies mid-run; restarted, it replays its log and catches up by range
  // requests to the producer, then follows its blocks again.
  net->signal(1, SIGKILL);
  EXPECT_EQ(net->wait(1), 128 + SIGKILL);
  ASSERT_TRUE(net->restart(1).ok());
  ASSERT_TRUE(follower_reaches(height(0) + 100)) << logs();

  // The producer dies too; restarted, it replays its log and mints on where it stopped,
  // and the follower goes on applying its blocks.
  const uint64_t killed_at = height(0);
  net->signal(0, SIGKILL);
  EXPECT_EQ(net->wait(0), 128 + SIGKILL);
  ASSERT_TRUE(net->restart(0).ok());
  ASSERT_TRUE(follower_reaches(killed_at + 100)) << logs();
  const uint64_t reached = height(1);
  EXPECT_EQ(slurp(nodes[1].log).find("STATE DIVERGENCE"), std::string::npos);
  // Each node's newest applied blocks, newest first, as the dashboard's feed reads them.
  std::vector<std::vector<std::pair<uint64_t, std::string>>> recent;
  for (size_t i = 0; i < 2; ++i) {
    const auto body = test::http(nodes[i].api_port, "GET", "/v1/blocks/recent?limit=14");
    ASSERT_TRUE(body.has_value());
    auto& rows = recent.emplace_back();
    const std::string open = R"({"height":)", hash_key = R"(,"hash":")";
    for (size_t p = 0; (p = body->find(open, p)) != std::string::npos;) {
      p += open.size();
      size_t used = 0;
      const uint64_t h = std::stoull(body->substr(p), &used);
      ASSERT_EQ(body->compare(p + used, hash_key.size(), hash_key), 0) << *body;
      rows.emplace_back(h, body->substr(p + used + hash_key.size(), 64));
    }
    ASSERT_EQ(rows.size(), 14u) << *body;
    for (size_t k = 1; k < rows.size(); ++k) EXPECT_EQ(rows[k].first + 1, rows[k - 1].first) << *body;
  }

  net->signal(0, SIGINT);
  EXPECT_EQ(net->wait(0), 0);
  net->signal(1, SIGINT);
  EXPECT_EQ(net->wait(1), 0);
  const auto producer_log = slurp(nodes[0].log);
  // A lone producer's newest blocks have nothing minted above them: its settle step
  // names them once the grace is over (a straight-line producer is settled at once).
  EXPECT_NE(producer_log.find("\u23f9 graceful shutdown: "), std::string::npos);
  EXPECT_NE(producer_log.find("\U0001f4f8 shutdown snapshot @ H="), std::string::npos);

  const auto a = chain_hashes(nodes[0].data_dir);
  const auto b = chain_hashes(nodes[1].data_dir);
  const size_t common = std::min(a.size(), b.size());
  ASSERT_GE(common, reached + 1);
  for (size_t h = 0; h < common; ++h) ASSERT_EQ(a[h], b[h]) << "height " << h;
  size_t compared = 0;
  for (const auto& rows : recent)
    for (const auto& [h, hash] : rows)
      if (h < common) {
        EXPECT_EQ(hash, vesk_core::hex_encode(a[h])) << "height " << h;
        ++compared;
      }
  EXPECT_GT(compared, 0u);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
