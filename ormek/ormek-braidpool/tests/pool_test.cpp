/*
 * Checks how the pool picks workers, counts outcomes, applies limits, orders pulls, remembers ids
 * and holds up under several threads, and ends with the committee's key scan. The tests of limits
 * and of remembered ids use a single worker, so that their transactions share one queue and one
 * set of counters. Expected outcomes list accepted, rejected, duplicates and over-limit in that
 * order. Building a transaction again from the same wallet and number gives the same id, which is
 * how a test names one it sent earlier.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ormek_braidpool/committee.hpp"
#include "pool_util.hpp"
#include "vesk_blake3/blake3.hpp"

namespace ormek_braidpool {
namespace {
using namespace test;
using ormek_tx::Ed25519Wallet;
using ormek_tx::SignedTx;

std::vector<SignedTx> txs(std::initializer_list<SignedTx> l) { return std::vector<SignedTx>(l); }

TEST(BraidPool, ShardChoiceIsKeyedBlake3) {
  Hash32 seed{};
  seed[0] = 7;
  ShardedMempool pool(5, seed);
  Hash32 sender{};
  sender.fill(0x41);
  // Feeding the three parts one after another gives the same digest as the single buffer hashed by
  // the pool, so this recomputes the choice independently.
  vesk_blake3::Hasher h;
  h.update(std::string_view("ORMEK/WORKER/V1"));
  h.update(seed);
  h.update(sender);
  Hash32 d = h.finalize();
  EXPECT_EQ(pool.shard_of(sender), vesk_core::load_le64(d.data()) % 5);
  // A request for no workers is raised to one, through either way of making a pool.
  EXPECT_EQ(ShardedMempool(0, Hash32{}).worker_count(), 1u);
  EXPECT_EQ(ShardedMempool::with_limits(0, Hash32{}, WorkerLimits{1, 2, 3}).worker_count(), 1u);
}

TEST(BraidPool, EmptyIngestAndPull) {
  ShardedMempool pool(3, Hash32{});
  EXPECT_EQ(pool.ingest({}), IngestOutcome{});
  EXPECT_TRUE(pool.pull(10).empty());
  EXPECT_EQ(pool.total_len(), 0u);
}

TEST(BraidPool, DuplicatesLimitsAndRejections) {
  Ed25519Wallet a = ormek_tx::ed25519_keygen();
  // Limits are written as transactions, bytes, per sender. In the over-limit case a limit of 1 is
  // already filled by number 9, so the first copy is refused by the limit and the second is a
  // duplicate. In the failed-first case the bad copy has the same id as the good one, and
  // duplicates are dropped before signatures are checked, so nothing is queued.
  struct Case {
    const char* name;
    WorkerLimits limits;
    std::vector<SignedTx> first;   // ingested first
    std::vector<SignedTx> second;  // then this
    IngestOutcome want;            // outcome of the second call
    uint64_t queued;               // queue length afterwards
    uint64_t sender_count;
  } cases[] = {
      {"twice in one call", {}, {}, txs({send(a, 1), send(a, 1)}), {1, 0, 1, 0}, 1, 1},
      {"already queued", {}, txs({send(a, 1)}), txs({send(a, 1), send(a, 2)}), {1, 0, 1, 0}, 2, 2},
      {"second copy after an over-limit first", {1, 1 << 20, 10}, txs({send(a, 9)}),
       txs({send(a, 1), send(a, 1)}), {0, 0, 1, 1}, 1, 1},
      {"second copy after a failed first", {}, {}, txs({bad_send(a, 1), send(a, 1)}), {0, 1, 1, 0}, 0, 0},
      {"one below the transaction limit", {3, 1 << 20, 10}, txs({send(a, 1), send(a, 2)}),
       txs({send(a, 3), send(a, 4)}), {1, 0, 0, 1}, 3, 3},
      {"sender limit", {100, 1 << 20, 2}, txs({send(a, 1), send(a, 2)}), txs({send(a, 3)}), {0, 0, 0, 1}, 2, 2},
      {"byte limit", {100, 1, 10}, {}, txs({send(a, 1)}), {0, 0, 0, 1}, 0, 0},
      {"failed signature leaves the count", {}, txs({send(a, 1)}), txs({bad_send(a, 2)}), {0, 1, 0, 0}, 1, 1},
  };
  for (auto& c : cases) {
    // Each case gets a fresh pool, so neither remembered ids nor counts carry over.
    ShardedMempool pool(1, Hash32{}, c.limits);
    pool.ingest(std::move(c.first));
    EXPECT_EQ(pool.ingest(std::move(c.second)), c.want) << c.name;
    EXPECT_EQ(pool.total_len(), c.queued) << c.name;
    EXPECT_EQ(pool.worker(0).sender_count(a.wallet_id), c.sender_count) << c.name;
  }
}

TEST(BraidPool, SenderLimitFreesOnPull) {
  Ed25519Wallet a = ormek_tx::ed25519_keygen();
  ShardedMempool pool(1, Hash32{}, WorkerLimits{100, 1 << 20, 3});
  EXPECT_EQ(pool.ingest(txs({send(a, 1), send(a, 2), send(a, 3), send(a, 4)})), (IngestOutcome{3, 0, 0, 1}));
  EXPECT_EQ(pool.pull(1).size(), 1u);
  // Number 4 was refused earlier by the limit and so never remembered; it is no duplicate now and
  // takes the slot freed by the pull. Number 5 finds the sender at 3 again.
  EXPECT_EQ(pool.ingest(txs({send(a, 4), send(a, 5)})), (IngestOutcome{1, 0, 0, 1}));
  EXPECT_GT(pool.worker(0).bytes(), 0u);
}

TEST(BraidPool, KindsWithoutSignerShareOneSender) {
  ormek_tx::SignedTx s1, s2;
  ormek_tx::ShieldedSend ss;
  ss.fee = 1;
  s1.tx = ormek_tx::OrmekTx(ss);
  ormek_tx::Unshield us;
  us.amount = 5;
  s2.tx = ormek_tx::OrmekTx(us);
  EXPECT_EQ(sender_key(s1), Hash32{});
  EXPECT_EQ(sender_key(s2), Hash32{});
  ShardedMempool pool(8, Hash32{});
  EXPECT_EQ(pool.shard_of(sender_key(s1)), pool.shard_of(sender_key(s2)));
  IngestOutcome o = pool.ingest(txs({s1, s2}));
  // Whether the signature check takes these kinds is left open; the test asks only that neither is
  // dropped as a duplicate or by a limit.
  EXPECT_EQ(o.accepted + o.rejected, 2u);
  // Rejected transactions return their slots, so the zero sender's count must equal the accepted
  // ones alone.
  EXPECT_EQ(pool.worker(pool.shard_of(Hash32{})).sender_count(Hash32{}), o.accepted);
}

TEST(BraidPool, PullIsFairAcrossWorkers) {
  ShardedMempool pool(3, Hash32{});
  // One wallet for each worker, so that queue lengths can be set separately.
  Ed25519Wallet w[3] = {wallet_on(pool, 0), wallet_on(pool, 1), wallet_on(pool, 2)};
  const uint64_t counts[3] = {5, 1, 20};
  std::vector<SignedTx> in;
  // Numbers start at 0, 1000 and 2000, and each wallet's run upwards in queue order.
  for (size_t k = 0; k < 3; ++k)
    for (uint64_t i = 0; i < counts[k]; ++i) in.push_back(send(w[k], 1000 * k + i));
  ASSERT_EQ(pool.ingest(in).accepted, 26u);
  auto from = [&](size_t k, uint64_t i) { return id_of(send(w[k], 1000 * k + i)); };
  // The share is 10 / 3 = 3. The fair round takes 3, 1 and 3, leaving 3 to fetch; the second round
  // takes the last 2 from worker 0, finds worker 1 empty and takes 1 from worker 2.
  std::vector<Hash32> want = {from(0, 0), from(0, 1), from(0, 2), from(1, 0), from(2, 0), from(2, 1),
                              from(2, 2), from(0, 3), from(0, 4), from(2, 3)};
  std::vector<SignedTx> got = pool.pull(10);
  ASSERT_EQ(got.size(), 10u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(id_of(got[i]), want[i]) << i;
  EXPECT_EQ(pool.total_len(), 16u);
  EXPECT_TRUE(pool.pull(0).empty());
  EXPECT_EQ(pool.total_len(), 16u);
  // max smaller than N: one from each of the first non-empty workers.
  got = pool.pull(2);
  ASSERT_EQ(got.size(), 2u);
  // Workers 0 and 1 are empty by now, so worker 2 supplies one in the fair round and one in the
  // second.
  EXPECT_EQ(id_of(got[0]), from(2, 4));
  EXPECT_EQ(id_of(got[1]), from(2, 5));
  // Pulled transactions stay known and come back as duplicates.
  EXPECT_TRUE(pool.contains(from(0, 0)));
  EXPECT_EQ(pool.ingest(txs({send(w[0], 0)})), (IngestOutcome{0, 0, 1, 0}));
}

TEST(BraidPool, SeenSetIsBoundedButKeepsQueuedIds) {
  Ed25519Wallet a = ormek_tx::ed25519_keygen();
  // A capacity of 4 is smaller than the six transactions queued next, which forces the set above
  // its bound.
  ShardedMempool pool(1, Hash32{}, WorkerLimits{}, 4);
  std::vector<SignedTx> batch;
  for (uint64_t i = 0; i < 6; ++i) batch.push_back(send(a, i));
  ASSERT_EQ(pool.ingest(batch).accepted, 6u);
  // All six are queued, so none may be forgotten yet.
  for (uint64_t i = 0; i < 6; ++i) EXPECT_TRUE(pool.contains(id_of(send(a, i))));
  pool.pull(6);
  // Queueing 10 makes seven ids and drops 0, 1 and 2; queueing 11 makes five and drops 3. What
  // remains is 4, 5, 10 and 11.
  ASSERT_EQ(pool.ingest(txs({send(a, 10), send(a, 11)})).accepted, 2u);
  // The capacity now forgets the oldest pulled ids.
  EXPECT_FALSE(pool.contains(id_of(send(a, 0))));
  EXPECT_TRUE(pool.contains(id_of(send(a, 11))));
}

TEST(BraidPool, ConcurrentIngestAndPull) {
  // The limits lie far above the load, so every refusal must be a duplicate.
  ShardedMempool pool(4, Hash32{}, WorkerLimits{100'000, 1 << 28, 10'000});
  constexpr int kThreads = 4, kPerThread = 60;
  std::vector<std::vector<SignedTx>> work(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    Ed25519Wallet w = ormek_tx::ed25519_keygen();
    for (int i = 0; i < kPerThread; ++i) work[t].push_back(send(w, uint64_t(i)));
    work[t].push_back(send(w, 0));  // a duplicate
  }
  std::atomic<bool> done{false};
  std::atomic<uint64_t> pulled{0}, accepted{0}, duplicates{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Six parts of 10 and a last part holding only the repeat. Its first copy went in with the
      // same thread's first part, so it is known by then, whether still queued or pulled.
      for (int i = 0; i <= kPerThread; i += 10) {
        std::vector<SignedTx> part(work[t].begin() + i, work[t].begin() + std::min(i + 10, kPerThread + 1));
        IngestOutcome o = pool.ingest(std::move(part));
        accepted += o.accepted;
        duplicates += o.duplicates;
      }
    });
  }
  std::thread puller([&] {
    while (!done) {
      pulled += pool.pull(7).size();
      (void)pool.total_len();
      (void)pool.contains(Hash32{});
    }
  });
  for (auto& t : threads) t.join();
  // Set only after all ingest threads have ended, so the puller overlaps with them throughout.
  done = true;
  puller.join();
  // Collects what the puller left, so that the sums can be compared exactly: 240 accepted and
  // pulled, 4 duplicates.
  pulled += pool.pull(1'000'000).size();
  EXPECT_EQ(accepted.load(), uint64_t(kThreads * kPerThread));
  EXPECT_EQ(duplicates.load(), uint64_t(kThreads));
  EXPECT_EQ(pulled.load(), accepted.load());
  EXPECT_EQ(pool.total_len(), 0u);
}

TEST(Committee, LinearKeyScan) {
  Committee c;
  std::array<uint8_t, 64> m{};
  m[0] = 5;
  // Byte 40 lies past the 32 key bytes and must not affect the match, while a change in byte 31,
  // the last of the key, must break it.
  m[40] = 9;
  c.members.push_back(m);
  Hash32 k{};
  k[0] = 5;
  EXPECT_TRUE(c.contains(k));
  k[31] = 1;
  EXPECT_FALSE(c.contains(k));
}

}  // namespace
}  // namespace ormek_braidpool
