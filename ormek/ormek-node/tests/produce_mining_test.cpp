// The produce tick's mining steps on fakes: the frontier published to the mining bridge
// (and the tip event once per height), a mining-gated producer that mints only on a
// verified solve, the solve's proof and payee in the block, and the attribution row of
// each block by its source.
#include <gtest/gtest.h>

#include "ormek_api/attribution.hpp"
#include "ormek_api/mining.hpp"
#include "runtime_support.hpp"
#include "test_support.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_miner/client.hpp"
#include "vesk_miner/miner.hpp"
#include "vesk_miner/pow.hpp"

namespace ormek_node {
namespace {

using namespace runtime_testing;
using ormek_chain_log::testing::ScopedEnv;
using pipeline_testing::TestChain;
namespace at = ormek_api::attribution;

struct TipPorts : FakePorts {
  std::vector<uint64_t> tips;
  void tip_published(uint64_t height, uint64_t) override { tips.push_back(height); }
};

struct Rig {
  ScopedEnv bits{"ORMEK_MINING_BLAKE4_BITS", "4"};
  ScopedEnv vdf{"ORMEK_MINING_VDF_T", "8"};
  TestChain c;
  FakeLog log;
  Console out, err;
  TipPorts ports;
  arms::ChainLogAppend append{log.fn(), err.f};
  arms::ProduceTick tick;
  ormek_pipeline::block::ChainTip tip;
  bool open = false;
  std::shared_ptr<ormek_api::mining::MiningBridge> bridge = std::make_shared<ormek_api::mining::MiningBridge>(
      [] { return pipeline_testing::kNowMs; });

  explicit Rig(bool gated) : tick(config(gated), c.gate, ports.t, &append, out.f, err.f), tip(c.tip) {
    pipeline_testing::use_producer(0);
    ports.solo = true;
    tick.attach_mining(bridge);
  }
  static arms::ProduceConfig config(bool gated) {
    arms::ProduceConfig cfg;
    cfg.mining_gated = gated;
    return cfg;
  }
  std::optional<uint64_t> run() { return tick.tick(tip, open, ports); }

  // A block solve for the bridge's current challenge, paid to `wallet`.
  ormek_api::mining::SubmitOutcome solve(const std::string& wallet) {
    auto ch = bridge->challenge_for(std::nullopt, std::nullopt, pipeline_testing::kNowMs);
    EXPECT_TRUE(ch.has_value());
    const auto header = vesk_miner::client::build_header(*ch, wallet);
    uint64_t nonce = 0;
    while (!vesk_miner::pow::meets(vesk_miner::pow::lane_a_word(header, nonce), ch->blake4_target)) ++nonce;
    static const vesk_vdf::ModSquaring group = vesk_vdf::ModSquaring::bench_2048();
    vesk_miner::client::Submission s;
    s.height = ch->height;
    s.wallet = wallet;
    s.block = vesk_miner::block_for_nonce(header, nonce, group, ch->vdf_t);
    return bridge->submit(s);
  }
};

TEST(ProduceMining, GatedProducerMintsOnlyOnASolveAndPaysItsWallet) {
  Rig r(true);
  // No solve: no block, but the frontier is published, its tip event sent once.
  EXPECT_FALSE(r.run());
  EXPECT_FALSE(r.run());
  ASSERT_TRUE(r.bridge->current_tip().has_value());
  EXPECT_EQ(r.bridge->current_tip()->height, r.tip.next_height());
  EXPECT_EQ(r.bridge->current_tip()->frontier, r.tip.expected_parent());
  EXPECT_EQ(r.ports.tips, std::vector<uint64_t>{r.tip.next_height()});
  EXPECT_TRUE(r.ports.published.empty());

  const std::string wallet(64, 'b');
  ASSERT_TRUE(std::holds_alternative<ormek_api::mining::BlockSolve>(r.solve(wallet)));
  const uint64_t h = r.tip.next_height();
  ASSERT_EQ(r.run(), std::optional<uint64_t>(h));
  // The block carries the solve: its difficulty and its VDF proof, and it paid the solver.
  const auto& header = r.tip.blocks.back().header;
  EXPECT_EQ(header.difficulty, 4u);
  EXPECT_FALSE(header.vdf_proof.y.empty());
  auto w = vesk_core::hex_decode(wallet);
  vesk_core::Hash32 payee{};
  std::copy(w->begin(), w->end(), payee.begin());
  EXPECT_TRUE(r.tip.state.wallets.contains({payee, ormek_state::NATIVE}));
  const auto row = at::summary(1);
  EXPECT_EQ(row.height_hi, h);
  EXPECT_EQ(row.real_solve_blocks, 1u);
  EXPECT_TRUE(row.real_solve_value > 0);  // the value the coinbase paid, the scheduled reward here
  // The next height has no solve yet: nothing more, and its tip event went out.
  EXPECT_FALSE(r.run());
  EXPECT_EQ(r.ports.tips.back(), h + 1);
}

TEST(ProduceMining, UngatedProducerMintsAloneAndAttributesTheFallback) {
  Rig r(false);
  const uint64_t h = r.tip.next_height();
  ASSERT_EQ(r.run(), std::optional<uint64_t>(h));
  const auto row = at::summary(1);
  EXPECT_EQ(row.height_hi, h);
  EXPECT_EQ(row.producer_fallback_blocks, 1u);
  EXPECT_TRUE(row.producer_fallback_value > 0);
  EXPECT_EQ(r.bridge->current_tip()->height, h);
}

}  // namespace
}  // namespace ormek_node
