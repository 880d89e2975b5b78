// The test-transaction generator: how a top-up sizes, slices and numbers its
// transactions, which key signs each, and that every one verifies and is one the chain
// applies without a balance.
#include <gtest/gtest.h>

#include <set>

#include "ormek_narwhal_mempool/backend.hpp"
#include "ormek_node/runtime/txgen.hpp"
#include "ormek_tx/tx.hpp"

namespace ormek_node::runtime::txgen {
namespace {

const ormek_tx::TokenDeploy& deploy(const ormek_tx::SignedTx& s) { return std::get<ormek_tx::TokenDeploy>(s.tx); }

TEST(Txgen, TopUpFillsThreeBlocksThenOnlyTheDeficit) {
  auto pool = std::shared_ptr<ormek_narwhal_mempool::MempoolBackend>(ormek_narwhal_mempool::MempoolBackend::plain());
  Feeder f{pool, 100, 8, fresh_keys(), 1};
  EXPECT_EQ(top_up(f), 300u);
  EXPECT_EQ(pool->len(), 300u);
  EXPECT_EQ(top_up(f), 0u);  // stocked: nothing signed
  // Fifty packed into a block: the next top-up makes exactly those fifty, numbered on.
  auto pulled = pool->pull(50);
  ASSERT_EQ(pulled.size(), 50u);
  EXPECT_EQ(top_up(f), 50u);
  EXPECT_EQ(pool->len(), 300u);
  auto all = pool->pull(1000);
  std::set<uint64_t> supplies;
  for (const auto& s : pulled) supplies.insert(uint64_t(deploy(s).initial_supply));
  for (const auto& s : all) supplies.insert(uint64_t(deploy(s).initial_supply));
  ASSERT_EQ(supplies.size(), 350u);  // every transaction distinct
  EXPECT_EQ(*supplies.begin(), 1u);
  EXPECT_EQ(*supplies.rbegin(), 350u);
}

// ORMEK_TXGEN takes any u64: three blocks of the largest would be a batch no vector holds.
TEST(Txgen, AHugePackIsSignedInBoundedTopUps) {
  auto pool = std::shared_ptr<ormek_narwhal_mempool::MempoolBackend>(ormek_narwhal_mempool::MempoolBackend::plain());
  Feeder f{pool, UINT64_MAX, 8, fresh_keys(), 1};
  EXPECT_EQ(top_up(f), kMaxTopUp);
  EXPECT_EQ(pool->len(), kMaxTopUp);
  EXPECT_EQ(f.next, kMaxTopUp + 1);
}

TEST(Txgen, SlicesKeepIndexOrderAndSkipEmptyOnes) {
  const auto keys = fresh_keys();
  // A deficit of 5 over 8 threads: share 1, five slices; joined in order they are 1..5.
  auto pool = std::shared_ptr<ormek_narwhal_mempool::MempoolBackend>(ormek_narwhal_mempool::MempoolBackend::plain());
  Feeder f{pool, 0, 8, keys, 1};
  f.pack = 2;  // target 6
  (void)pool->ingest({make_tx(*keys, 1000)});
  EXPECT_EQ(top_up(f), 5u);
  EXPECT_EQ(f.next, 6u);
  const auto slice = txgen_worker({10, 2, 5, keys});
  ASSERT_EQ(slice.size(), 3u);
  for (size_t i = 0; i < slice.size(); ++i) EXPECT_EQ(uint64_t(deploy(slice[i]).initial_supply), 12 + i);
  EXPECT_TRUE(txgen_worker({10, 4, 4, keys}).empty());
}

TEST(Txgen, KeyOfEachSequenceNumberAndWhatItSigns) {
  const auto keys = fresh_keys();
  ASSERT_EQ(keys->size(), kKeys);
  const auto a = make_tx(*keys, 7), b = make_tx(*keys, 7 + 256), c = make_tx(*keys, 8);
  EXPECT_EQ(a.pubkey, b.pubkey);
  EXPECT_NE(a.pubkey, c.pubkey);
  EXPECT_EQ(deploy(a).creator, (*keys)[7].wallet_id);
  EXPECT_EQ(deploy(a).ticker, "TXGEN7");
  EXPECT_EQ(deploy(a).fee, 0u);  // no balance needed: fresh keys hold nothing
  EXPECT_EQ(deploy(make_tx(*keys, (unsigned __int128)UINT64_MAX + 1)).ticker, "TXGEN18446744073709551616");
  for (const auto& s : {a, b, c}) EXPECT_TRUE(ormek_tx::SignedTx::verify_signature(s).ok());
}

}  // namespace
}  // namespace ormek_node::runtime::txgen
