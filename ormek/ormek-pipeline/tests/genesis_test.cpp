#include <gtest/gtest.h>

#include <cstdlib>

#include "producer_support.hpp"
#include "ormek_pipeline/chain_tip.hpp"
#include "ormek_pipeline/genesis.hpp"
#include "ormek_state/commit.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_pipeline {
namespace {

using ormek_chain_log::block::Block;
using vesk_core::Hash32;

Block genesis_block() {
  auto g = genesis::build_genesis();
  EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error());
  return g.ok() ? *g : Block{};
}

TEST(Genesis, SameBytesOnEveryCallWhateverTheEnvironment) {
  const Block a = genesis_block();
  ::setenv("ORMEK_COINBASE", "0", 1);
  ::setenv("ORMEK_PRODUCER_SIGNING_SEED_HEX", std::string(64, '7').c_str(), 1);
  const Block b = genesis_block();
  ::unsetenv("ORMEK_COINBASE");
  ::unsetenv("ORMEK_PRODUCER_SIGNING_SEED_HEX");
  EXPECT_EQ(ormek_chain_log::block::to_msgpack_named(a), ormek_chain_log::block::to_msgpack_named(b));
  EXPECT_EQ(a.hash(), b.hash());
  // The chain's identity: a change here makes every existing chain log foreign.
  EXPECT_EQ(hex_fmt::hex_full(a.hash()), "a2d7670dca361022a717b103dabde223ac414774ba75d12d1024d63704d409e1");
}

TEST(Genesis, HeaderConstants) {
  const Block g = genesis_block();
  const auto& h = g.header;
  EXPECT_FALSE(h.precheck().has_value());
  EXPECT_EQ(h.version, 0);
  EXPECT_EQ(std::string(h.network_id.begin(), h.network_id.end()), "ormek-g3");
  EXPECT_EQ(h.height, 0u);
  EXPECT_EQ(h.parent_hash, Hash32{});
  EXPECT_TRUE(h.merge_parents.empty());
  EXPECT_EQ(h.timestamp_ms, 1'787'777'640'000ull);
  EXPECT_EQ(h.nonce_sqisign.bytes, vesk_core::Bytes(292, 0));
  EXPECT_EQ(h.vdf_input, vesk_blake3::hash(vesk_core::ByteSpan(vesk_core::Bytes(324, 0))));
  EXPECT_EQ(h.vdf_proof, ormek_header::WesolowskiProof{});
  EXPECT_EQ(h.difficulty, 0u);
  EXPECT_EQ(h.state_transition_proof, ormek_header::StarkProof{});
  EXPECT_EQ(h.txs_merkle_root, Hash32{});
  EXPECT_EQ(h.tx_count, 0u);
  EXPECT_EQ(h.veskc_artifact_proof, ormek_header::ProofBundle{});
  EXPECT_EQ(h.sig_scheme, ormek_header::SigScheme::SqiSign5);
  EXPECT_EQ(h.producer, Hash32{});
  EXPECT_EQ(h.producer_sig.bytes, vesk_core::Bytes(292, 0));
  EXPECT_FALSE(h.topology_commitment.has_value());
  ASSERT_TRUE(h.shielded_pool_root.has_value());
  EXPECT_TRUE(h.extensions.empty());
  EXPECT_EQ(g.transition.at_height, 0u);
  ASSERT_EQ(g.transition.mutations.size(), 1u);
  EXPECT_EQ(g.transition.mutations[0],
            ormek_state::StateMutation(ormek_state::SetMasterWallet{ormek_state::GENESIS_MASTER_WALLET}));
  EXPECT_TRUE(g.events.empty());
}

TEST(Genesis, AppliesToAFreshTip) {
  const Block g = genesis_block();
  block::ChainTip tip;
  const chain::ProducerGate gate = testing::gate({}, g.hash());
  auto r = tip.apply_with_schedule(g, ormek_state::MASTER_WALLET_ROTATIONS, gate);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(tip.next_height(), 1u);
  EXPECT_EQ(tip.tip_hash, g.hash());
  EXPECT_EQ(tip.state.master_wallet, ormek_state::GENESIS_MASTER_WALLET);
  EXPECT_TRUE(tip.state.block_events.empty());
  EXPECT_EQ(g.header.shielded_pool_root, tip.state.shielded_pool_root());
  // A second genesis does not continue the chain.
  EXPECT_FALSE(tip.apply_with_schedule(g, ormek_state::MASTER_WALLET_ROTATIONS, gate).ok());
}

TEST(Genesis, ADevnetMasterChangesOnlyTheNamedMaster) {
  const Block built_in = genesis_block();
  auto same = genesis::build_genesis_with_master(ormek_state::GENESIS_MASTER_WALLET);
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(ormek_chain_log::block::to_msgpack_named(*same), ormek_chain_log::block::to_msgpack_named(built_in));

  Hash32 master{};
  for (size_t i = 0; i < 32; ++i) master[i] = uint8_t(0xA0 + i);
  auto devnet = genesis::build_genesis_with_master(master);
  ASSERT_TRUE(devnet.ok()) << devnet.error();
  // The header commits to no root the master is in: the hash stays, the body differs.
  EXPECT_EQ(devnet->hash(), built_in.hash());
  EXPECT_EQ(devnet->transition.mutations,
            std::vector<ormek_state::StateMutation>{ormek_state::StateMutation(ormek_state::SetMasterWallet{master})});
  EXPECT_NE(devnet->transition, built_in.transition);
  block::ChainTip tip;
  auto r = tip.apply_with_schedule(*devnet, ormek_state::MASTER_WALLET_ROTATIONS, testing::gate({}, devnet->hash()));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(tip.state.master_wallet, master);
}

TEST(HexFmt, ShortAndFull) {
  Hash32 h{};
  h[0] = 0x00, h[1] = 0x0a, h[2] = 0xff, h[3] = 0x10, h[4] = 0xee;
  EXPECT_EQ(hex_fmt::hex_short_block(h), "000aff10\xE2\x80\xA6");
  EXPECT_EQ(hex_fmt::hex_full(Hash32{}), std::string(64, '0'));
  Hash32 ramp{};
  for (size_t i = 0; i < 32; ++i) ramp[i] = uint8_t(i * 8 + 7);
  EXPECT_EQ(hex_fmt::hex_full(ramp), "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

}  // namespace
}  // namespace ormek_pipeline
