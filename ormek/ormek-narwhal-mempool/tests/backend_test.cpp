/*
 * Drives the mempool backend through its public interface, from the choice of pool to admission,
 * the batch lane, use from several threads and the holding of transactions by final height. Wallet
 * helpers build correctly signed transactions and batches, and a test that wants a refusal flips
 * one bit of a signature. Where a behaviour belongs to both pools, the same body runs once for
 * each. The environment is shared by the whole process, so tests that set it use a fixture that
 * clears it again. The holding test is one timeline of heights, each step building on the state
 * the last one left.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "ormek_narwhal_mempool/backend.hpp"
#include "ormek_tx/tx.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_narwhal_mempool {
namespace {
using ormek_tx::Ed25519Wallet;

// Ed25519 signing is deterministic, so equal arguments give equal transactions. The tests rely on
// that to make duplicates and to compare what was pulled with a freshly built copy.
ormek_tx::SignedTx send(const Ed25519Wallet& w, uint64_t amount) {
  ormek_tx::Send s;
  s.from = w.wallet_id;
  s.amount = amount;
  return ormek_tx::ed25519_sign_tx(ormek_tx::OrmekTx(s), w.seed, w.public_key);
}

AuthorizedBatch batch(const Ed25519Wallet& w, uint64_t nonce, size_t ops) {
  AuthorizedBatch b;
  b.author = w.wallet_id;
  b.nonce = nonce;
  b.sig_scheme = ormek_tx::SigScheme::Ed25519Hot;
  b.pubkey.assign(w.public_key.begin(), w.public_key.end());
  for (size_t i = 0; i < ops; ++i) {
    ormek_tx::Send s;
    s.from = w.wallet_id;
    s.amount = i + 1;
    b.ops.push_back(ormek_tx::OrmekTx(s));
  }
  // The signed message covers author, nonce and operations, so it can be computed only once the
  // operations are complete. The lane uses the same message as its key for duplicates.
  Hash32 msg = ormek_tx::batch_auth_message(b.author, b.nonce, b.ops);
  auto kp = vesk_sqisign::ed25519::keypair_from_seed(w.seed);
  auto sig = vesk_sqisign::ed25519::sign(kp, msg);
  b.sig.assign(sig.begin(), sig.end());
  return b;
}

class BackendEnv : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT ends a test early, so no setting leaks into the next one.
  void TearDown() override {
    unsetenv("ORMEK_BRAIDPOOL");
    unsetenv("ORMEK_BRAIDPOOL_WORKERS");
  }
};

TEST_F(BackendEnv, SwitchAndWorkerCount) {
  struct Case {
    const char* value;
    MempoolBackend::Kind want;
  } cases[] = {{"1", MempoolBackend::Kind::BraidPool},
               {"true", MempoolBackend::Kind::Plain},
               {"01", MempoolBackend::Kind::Plain},
               {" 1", MempoolBackend::Kind::Plain},
               {"", MempoolBackend::Kind::Plain}};
  for (const auto& c : cases) {
    setenv("ORMEK_BRAIDPOOL", c.value, 1);
    EXPECT_EQ(MempoolBackend::from_env()->kind(), c.want) << c.value;
  }
  unsetenv("ORMEK_BRAIDPOOL");
  EXPECT_EQ(MempoolBackend::from_env()->kind(), MempoolBackend::Kind::Plain);

  // A value that does not parse or exceeds 65535 falls back to the processor count: "70000" with 6
  // processors gives 6. "0" does parse and stays 0, and 4 is used only when the processor count is
  // 0 as well.
  struct W {
    const char* raw;
    unsigned cpus;
    uint64_t want;
  } workers[] = {{"+8", 6, 8},  {"70000", 6, 6}, {"-1", 6, 6}, {"abc", 6, 6},
                 {"0", 6, 0},   {nullptr, 6, 6}, {"", 6, 6},   {nullptr, 0, 4}, {"65535", 2, 65535}};
  for (const auto& w : workers) EXPECT_EQ(MempoolBackend::workers_setting(w.raw, w.cpus), w.want) << (w.raw ? w.raw : "unset");

  setenv("ORMEK_BRAIDPOOL", "1", 1);
  setenv("ORMEK_BRAIDPOOL_WORKERS", "0", 1);
  testing::internal::CaptureStderr();
  auto b = MempoolBackend::from_env();
  std::string err = testing::internal::GetCapturedStderr();
  // The announcement shows the setting as read, 0, while the pool itself ends up with one worker.
  EXPECT_EQ(err, "\xF0\x9F\x95\xB8 ORMEK_BRAIDPOOL=1 \xE2\x80\x94 sharded mempool ACTIVE (0 workers)\n");
  ASSERT_TRUE(b->sharded());
  EXPECT_EQ(b->sharded()->worker_count(), 1u);
}

// The braid pool the node runs shards senders under a seed of its own: under a seed
// anyone knows (all zeros), a client grinds sender keys that all land on one worker and
// fills it, keeping out every honest sender that maps there.
TEST_F(BackendEnv, BraidPoolShardsUnderASecretSeed) {
  setenv("ORMEK_BRAIDPOOL", "1", 1);
  setenv("ORMEK_BRAIDPOOL_WORKERS", "8", 1);
  testing::internal::CaptureStderr();
  auto a = MempoolBackend::from_env();
  auto b = MempoolBackend::from_env();
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a->sharded() && b->sharded());
  // The worker count equals that of the two pools above, so a difference in mapping can come only
  // from the seed.
  const ormek_braidpool::ShardedMempool known(8, Hash32{});
  // 64 senders at one of 8 workers each: two independent seeds agree on all of them
  // with probability 8^-64.
  auto same_map = [](const ormek_braidpool::ShardedMempool& x, const ormek_braidpool::ShardedMempool& y) {
    for (uint8_t i = 0; i < 64; ++i) {
      Hash32 sender{};
      sender[0] = i;
      if (x.shard_of(sender) != y.shard_of(sender)) return false;
    }
    return true;
  };
  EXPECT_FALSE(same_map(*a->sharded(), known));
  // Both pools came from one process and one environment, so from_env has to draw a seed on each
  // call.
  EXPECT_FALSE(same_map(*a->sharded(), *b->sharded()));
}

TEST(Backend, TransactionsThroughBothBackends) {
  for (bool sharded : {false, true}) {
    auto b = sharded ? MempoolBackend::braid_pool(ormek_braidpool::ShardedMempool(3, Hash32{}))
                     : MempoolBackend::plain();
    Ed25519Wallet w = ormek_tx::ed25519_keygen();
    // Amount 3 occurs nowhere else in the call, so the damaged transaction counts as rejected and
    // cannot be mistaken for a duplicate.
    auto bad = send(w, 3);
    bad.sig[5] ^= 1;
    IngestOutcome o = b->ingest({send(w, 1), send(w, 2), send(w, 1), bad});
    // In order: accepted (amounts 1 and 2), rejected (the damaged one), duplicates (the second
    // amount 1), over the limit.
    EXPECT_EQ(o, (IngestOutcome{2, 1, 1, 0})) << sharded;
    EXPECT_EQ(b->len(), 2u);
    EXPECT_TRUE(b->contains(ormek_tx::OrmekTx::hash(send(w, 1).tx)));
    auto got = b->pull(5);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], send(w, 1));
    EXPECT_EQ(b->len(), 0u);
    EXPECT_EQ(b->batch_count(), 0u);  // pulls never touch the batch lane
  }
}

TEST(Backend, PlainMempoolNeverReportsOverLimit) {
  auto b = MempoolBackend::plain(ormek_tx::Mempool::Limits{1, 1'000'000});
  Ed25519Wallet w = ormek_tx::ed25519_keygen();
  IngestOutcome o = b->ingest({send(w, 1), send(w, 2), send(w, 3)});
  EXPECT_EQ(o.accepted, 1u);
  // The backend fills this field with a fixed 0 for the plain mempool, so a caller cannot learn
  // from it that valid transactions found no room.
  EXPECT_EQ(o.over_limit, 0u);
  EXPECT_EQ(b->len(), 1u);
}

TEST(Backend, BatchLane) {
  auto b = MempoolBackend::plain();
  Ed25519Wallet w = ormek_tx::ed25519_keygen();
  auto r = b->ingest_batch(batch(w, 1, 3));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3u);
  ASSERT_TRUE(b->ingest_batch(batch(w, 2, 2)));
  EXPECT_EQ(b->batch_count(), 2u);
  EXPECT_EQ(b->pending_batch_ops(), 5u);
  // The same batch again, even after transactions were pulled.
  b->pull(100);
  auto dup = b->ingest_batch(batch(w, 1, 3));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "duplicate batch: already in the mempool");
  // A batch that fails verification is not remembered.
  AuthorizedBatch bad = batch(w, 9, 1);
  // The duplicate key leaves out the signature. Were a failed batch remembered, the correctly
  // signed one with the same author, nonce and operations would be turned away, so verification
  // comes before the key is stored; the second try must repeat the signature error.
  bad.sig[0] ^= 1;
  auto e1 = b->ingest_batch(bad);
  auto e2 = b->ingest_batch(bad);
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e1.error(), e2.error());
  EXPECT_EQ(e1.error().display(), "signature invalid: did not verify under the carried pubkey");
  EXPECT_EQ(b->batch_count(), 2u);
  EXPECT_EQ(b->pending_batch_ops(), 5u);
}

TEST(Backend, ConcurrentUse) {
  for (bool sharded : {false, true}) {
    auto b = sharded ? MempoolBackend::braid_pool(ormek_braidpool::ShardedMempool(2, Hash32{}))
                     : MempoolBackend::plain();
    std::vector<std::vector<ormek_tx::SignedTx>> work(3);
    std::vector<Ed25519Wallet> wallets;
    for (auto& w : work) {
      wallets.push_back(ormek_tx::ed25519_keygen());
      // The amounts 0 to 39 make every transaction of a wallet distinct, so none is lost as a
      // duplicate and all 3 * 40 = 120 must be accepted.
      for (uint64_t i = 0; i < 40; ++i) w.push_back(send(wallets.back(), i));
    }
    std::atomic<uint64_t> accepted{0}, pulled{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < work.size(); ++t) {
      // The index is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t] {
        // 40 is a multiple of 8, so the end of each part stays within the list.
        for (size_t i = 0; i < work[t].size(); i += 8) {
          std::vector<ormek_tx::SignedTx> part(work[t].begin() + i, work[t].begin() + i + 8);
          accepted += b->ingest(std::move(part)).accepted;
        }
        EXPECT_TRUE(b->ingest_batch(batch(wallets[t], t, 2)));
      });
    }
    std::thread reader([&] {
      while (!done) {
        pulled += b->pull(5).size();
        (void)b->len();
        (void)b->pending_batch_ops();
        (void)b->contains(Hash32{});
      }
    });
    // The writers finish first, then the reader is stopped and joined, and only then is the rest
    // pulled. In another order, transactions could arrive after the last pull and the total would
    // fall short of 120.
    for (auto& t : threads) t.join();
    done = true;
    reader.join();
    pulled += b->pull(1000).size();
    EXPECT_EQ(accepted.load(), 120u) << sharded;
    EXPECT_EQ(pulled.load(), 120u) << sharded;
    EXPECT_EQ(b->batch_count(), 3u);
    // Three threads each queued one batch of two operations; the reader's pulls leave the lane
    // alone.
    EXPECT_EQ(b->pending_batch_ops(), 6u);
  }
}

}  // namespace
}  // namespace ormek_narwhal_mempool

namespace ormek_narwhal_mempool {
namespace {

TEST(BackendHolding, FirstSeenHeightsPutBackAndTheSweep) {
  auto b = MempoolBackend::plain();
  Ed25519Wallet w = ormek_tx::ed25519_keygen();
  std::vector<ormek_tx::SignedTx> txs;
  std::vector<Hash32> ids;
  for (uint64_t i = 1; i <= 4; ++i) {
    txs.push_back(send(w, i));
    ids.push_back(ormek_tx::OrmekTx::hash(txs.back().tx));
  }
  // Has to come before the ingest, since admission stamps transactions with the height noted last.
  b->note_final_height(10);
  ASSERT_EQ(b->ingest({txs[0], txs[1]}).accepted, 2u);
  b->note_final_height(12);
  ASSERT_EQ(b->ingest({txs[2], txs[3]}).accepted, 2u);
  EXPECT_EQ(b->first_seen_height(ids[0]), std::optional<uint64_t>(10));
  EXPECT_EQ(b->first_seen_height(ids[3]), std::optional<uint64_t>(12));
  EXPECT_EQ(b->first_seen_height(Hash32{}), std::nullopt);

  // Pulled into a block that was dropped: back in front, in order, still first seen at 10.
  const uint64_t before = b->changes();
  // Pulling with ids lets put_back use them as they are; without them it would hash each
  // transaction again.
  auto pulled = b->pull_with_ids(2);
  b->put_back(std::move(pulled));
  EXPECT_GT(b->changes(), before);
  ASSERT_EQ(b->pending_copy().size(), 4u);
  EXPECT_EQ(b->pending_copy()[0], txs[0]);
  // A pull leaves the first-seen entry in place, which is why the height outlives the round trip.
  EXPECT_EQ(b->first_seen_height(ids[0]), std::optional<uint64_t>(10));

  // The sweep lets the applied go and re-announces what waited kReannounceEvery heights.
  auto applied = [&](const Hash32& id) { return id == ids[1]; };
  // At height 73 nothing is due, as 10 + 64 = 74 is still ahead. The sweep nevertheless removes
  // the applied transaction and its entry, as the next checks show.
  EXPECT_TRUE(b->sweep(applied, 10 + MempoolBackend::kReannounceEvery - 1, 100).empty());
  EXPECT_EQ(b->len(), 3u);
  EXPECT_EQ(b->first_seen_height(ids[1]), std::nullopt);
  // At 74 only the first transaction is due; the two admitted at 12 have to wait until 76.
  auto due = b->sweep(applied, 10 + MempoolBackend::kReannounceEvery, 100);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], txs[0]);
  // Once per kReannounceEvery heights each, at most `max` a sweep.
  EXPECT_TRUE(b->sweep(applied, 10 + MempoolBackend::kReannounceEvery + 1, 100).empty());
  // At 140 all three are due: the first was announced at 74 and may go again from 138, the others
  // from 76. With `max` 1, those not returned keep their old announcement height, so three sweeps
  // at the same height hand out one each and the fourth finds none.
  EXPECT_EQ(b->sweep(applied, 12 + 2 * MempoolBackend::kReannounceEvery, 1).size(), 1u);
  EXPECT_EQ(b->sweep(applied, 12 + 2 * MempoolBackend::kReannounceEvery, 1).size(), 1u);
  EXPECT_EQ(b->sweep(applied, 12 + 2 * MempoolBackend::kReannounceEvery, 1).size(), 1u);
  EXPECT_TRUE(b->sweep(applied, 12 + 2 * MempoolBackend::kReannounceEvery, 1).empty());
  b->forget({ids[0]});
  EXPECT_EQ(b->first_seen_height(ids[0]), std::nullopt);
  // Forgetting drops only the first-seen entry; the transaction stays pending, and a later sweep
  // would start a new entry for it at that sweep's height.
  EXPECT_TRUE(b->contains(ids[0]));
}

}  // namespace
}  // namespace ormek_narwhal_mempool
