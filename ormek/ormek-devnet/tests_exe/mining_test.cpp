// Real processes: a mining-gated producer. Node 0 mints only on verified dual-lane solves
// (12 bits, a short VDF, shares on); the test is the miner: it fetches challenges from
// node 0, scans nonces, builds each solution with its VDF proof and submits it. The
// chain grows only on solves and each block pays its solver (the same balance on every
// node); the rig is listed with its kind; a share sent twice and a height past the tip
// get their exact answers; the history store holds a point and the gauge is ready on
// its second call. Node 0 restarted: an old solution is stale, the history is kept.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>

#include "exe_support.hpp"
#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_miner/client.hpp"
#include "vesk_miner/miner.hpp"
#include "vesk_miner/pow.hpp"

namespace ormek_devnet {
namespace {

using test::poll_until;
using vesk_miner::client::Challenge;
using vesk_miner::client::Submission;

constexpr uint64_t kVdfT = 64;

std::optional<Challenge> challenge(uint16_t api, const std::string& wallet) {
  auto body = test::http(api, "GET", fmt::format("/api/v1/mining/challenge?wallet={}&rig=devnet-rig&kind=cpu&hps=5000", wallet));
  if (!body) return std::nullopt;
  auto c = vesk_codec::from_json<Challenge>(std::string_view(*body));
  if (!c.ok()) return std::nullopt;
  return *c;
}

// A solution for `ch` with a VDF of `vdf_t` squarings whose lane-A word meets `target` (and, with `above`, does not meet
// `above`: a share that is no block solve).
Submission solve(const Challenge& ch, const std::string& wallet, uint64_t target, uint64_t vdf_t,
                 std::mt19937_64& rng, std::optional<uint64_t> above = std::nullopt) {
  static const vesk_vdf::ModSquaring group = vesk_vdf::ModSquaring::bench_2048();
  const auto header = vesk_miner::client::build_header(ch, wallet);
  uint64_t nonce = rng();
  for (;; ++nonce) {
    const uint64_t w = vesk_miner::pow::lane_a_word(header, nonce);
    if (vesk_miner::pow::meets(w, target) && !(above && vesk_miner::pow::meets(w, *above))) break;
  }
  Submission s;
  s.height = ch.height;
  s.wallet = wallet;
  s.block = vesk_miner::block_for_nonce(header, nonce, group, vdf_t);
  return s;
}

std::string submit(uint16_t api, const Submission& s) {
  const auto body = vesk_codec::to_json(s);
  return test::http(api, "POST", "/api/v1/mining/submit", std::string(body.begin(), body.end())).value_or("");
}

TEST(DevnetMining, GatedProducerMintsOnlyOnSolvesAndPaysTheSolver) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  std::mt19937_64 nonces(seed);
  Options o = test::devnet_options("ormek-devnet-mining", 3, rng);
  ASSERT_TRUE(test::usable(o));
  o.node_env = {{{"ORMEK_MINING_GATED", "1"},
                 {"ORMEK_MINING_BLAKE4_BITS", "12"},
                 {"ORMEK_MINING_VDF_T", std::to_string(kVdfT)},
                 {"ORMEK_SHARE_EASE_BITS", "4"},
                 {"ORMEK_SHARE_VDF_T", "8"}},
                {},
                {}};
  const fs::path dir = o.dir;
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  const auto& ns = net->nodes();
  auto logs = [&] {
    std::string s;
    for (const auto& n : ns) s += fmt::format("---- node {}\n{}\n", n.index, test::slurp(n.log));
    return s;
  };
  ASSERT_TRUE(net->wait_for_apis(std::chrono::seconds(60)).ok()) << logs();
  const uint16_t api0 = ns[0].api_port;
  EXPECT_NE(test::slurp(ns[0].log).find("\u26cf MINING-GATED production"), std::string::npos) << logs();
  const std::string wallet = "7a" + std::string(62, '3');

  // Without solves the producer mints nothing: the tip the miners see stays put.
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return challenge(api0, wallet).has_value(); })) << logs();
  const uint64_t start = challenge(api0, wallet)->height;
  std::this_thread::sleep_for(std::chrono::seconds(6));
  ASSERT_EQ(challenge(api0, wallet)->height, start) << logs();

  // A share, then the same share again, then a height past the tip.
  const auto ch = *challenge(api0, wallet);
  ASSERT_GT(ch.share_target, ch.blake4_target);
  const Submission share = solve(ch, wallet, ch.share_target, ch.share_vdf_t, nonces, ch.blake4_target);
  EXPECT_EQ(submit(api0, share), R"({"accepted":true,"reason":null,"share":true})");
  EXPECT_EQ(submit(api0, share),
            R"({"accepted":false,"reason":"duplicate: this (wallet, nonce) already credited at this height","share":false})");
  Submission ahead = share;
  ahead.height = ch.height + 1;
  const std::string past_tip =
      fmt::format(R"({{"accepted":false,"reason":"stale_height: stale height: submitted {} but the mineable )"
                  R"j(frontier is {} (outside the 20-block credit window)","share":false}})j",
                  ch.height + 1, ch.height);
  EXPECT_EQ(submit(api0, ahead), past_tip);

  // A block solve for each block: enough blocks that the first ones become final (the
  // devnet's final depth is 16) and their payouts show in every node's ledger.
  constexpr int kBlocks = 22;
  Submission first_solve;
  for (int k = 0; k < kBlocks; ++k) {
    const auto c = *challenge(api0, wallet);
    const Submission s = solve(c, wallet, c.blake4_target, c.vdf_t, nonces);
    if (k == 0) first_solve = s;
    ASSERT_EQ(submit(api0, s), R"({"accepted":true,"reason":null,"share":false})") << logs();
    ASSERT_TRUE(poll_until(std::chrono::seconds(30), [&] {
      auto n = challenge(api0, wallet);
      return n && n->height > c.height;
    })) << "no block on solve " << k << "\n" << logs();
  }
  const uint64_t end = challenge(api0, wallet)->height;
  EXPECT_EQ(end, start + kBlocks);
  // No block without a solve: the tip stays where the last one left it.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(challenge(api0, wallet)->height, end);

  // Every block paid the solver: the attribution counts the solves, and once the blocks
  // are final every node holds the same balance for the wallet.
  auto attribution = test::http(api0, "GET", "/v1/mining/attribution").value_or("");
  EXPECT_EQ(test::member(attribution, "real_solve_blocks").value_or(""), std::to_string(kBlocks)) << attribution;
  std::string balance0;
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] {
    std::vector<std::string> seen;
    for (size_t i = 0; i < ns.size(); ++i) {
      auto b = test::http(ns[i].api_port, "GET", "/v1/balance?wallet=" + wallet);
      if (!b) return false;
      seen.push_back(test::member(*b, "balance").value_or(""));
    }
    balance0 = seen[0];
    return !seen[0].empty() && seen[0] != "\"0\"" && seen[0] == seen[1] && seen[1] == seen[2];
  })) << balance0 << "\n" << logs();

  // The rig is listed with its kind while it keeps asking (a rig silent for 30 s is not).
  ASSERT_TRUE(challenge(api0, wallet).has_value());
  auto miners = test::http(api0, "GET", "/v1/mining/miners").value_or("");
  EXPECT_NE(miners.find(R"("rig":"devnet-rig")"), std::string::npos) << miners;
  EXPECT_NE(miners.find(R"("kind":"cpu")"), std::string::npos) << miners;

  // The gauge is ready on its second call.
  (void)test::http(api0, "GET", "/v1/kgauge");
  auto gauge = test::http(api0, "GET", "/v1/kgauge").value_or("");
  EXPECT_EQ(gauge.find("not_ready"), std::string::npos) << gauge;
  EXPECT_NE(gauge, "");

  // The sampler writes a point a minute.
  ASSERT_TRUE(poll_until(std::chrono::seconds(90), [&] {
    auto h = test::http(api0, "GET", "/v1/mining/hashrate/history");
    return h && h->find("\"timestamp\"") != std::string::npos;
  })) << logs();
  const std::string history_before = test::http(api0, "GET", "/v1/mining/hashrate/history").value_or("");

  // Restarted, node 0 knows none of the tips it handed out before: the first solve is
  // stale now, and the history is still there.
  net->signal(0, SIGTERM);
  EXPECT_EQ(net->wait(0), 0) << logs();
  ASSERT_TRUE(net->restart(0).ok());
  ASSERT_TRUE(net->wait_for_apis(std::chrono::seconds(60)).ok()) << logs();
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return challenge(api0, wallet).has_value(); })) << logs();
  const std::string aged_out =
      fmt::format(R"({{"accepted":false,"reason":"stale_height: height {} is within the credit window but its )"
                  R"(challenge already aged out of history — genuinely too stale","share":false}})",
                  first_solve.height);
  EXPECT_EQ(submit(api0, first_solve), aged_out);
  auto history_after = test::http(api0, "GET", "/v1/mining/hashrate/history").value_or("");
  EXPECT_NE(history_after.find("\"timestamp\""), std::string::npos) << history_before << "\n" << history_after;

  net->signal_all(SIGTERM);
  for (int s : net->wait_all()) EXPECT_EQ(s, 0) << logs();
  EXPECT_EQ(logs().find("STATE DIVERGENCE"), std::string::npos);
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
