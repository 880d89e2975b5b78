#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "ormek_tx/mempool.hpp"
#include "samples.hpp"

namespace ormek_tx {
namespace {

using test::B;

struct Keys {
  Ed25519Wallet w = ed25519_keygen();
  SignedTx sign(u128 amount) const {
    return ed25519_sign_tx(Send{w.wallet_id, B(2), amount, B(0), 1}, w.seed, w.public_key);
  }
};

// Admission input whose verdicts are given (the signature check is exercised elsewhere):
// cheap transactions with distinct ids, for filling the lane.
CheckedTxs fake_checked(uint64_t first, size_t n, bool valid = true) {
  CheckedTxs c;
  for (size_t i = 0; i < n; ++i) {
    Hash32 id{};
    vesk_core::store_le64(id.data(), first + i);
    id[31] = 0xee;
    c.txs.push_back(SignedTx());
    c.ids.push_back(id);
    c.valid.push_back(valid);
  }
  return c;
}

TEST(Mempool, EmptyInputsAndPulls) {
  Mempool m;
  EXPECT_EQ(m.ingest({}), IngestOutcome{});
  EXPECT_TRUE(m.pull(0).empty());
  EXPECT_TRUE(m.pull(10).empty());
  EXPECT_FALSE(m.contains(B(1)));
  EXPECT_EQ(m.admitted_total(), 0u);
}

TEST(Mempool, PullWithIdsHandsEachTransactionsIdInLaneOrder) {
  // The ids a pull hands over are the transactions' own (as a minting tick would hash
  // them), in the order pull gives the transactions, whichever of the two pulls takes
  // them from the lane.
  Keys k;
  Mempool m, plain;
  std::vector<SignedTx> txs;
  for (int i = 1; i <= 7; ++i) txs.push_back(k.sign(u128(i)));
  ASSERT_EQ(m.ingest(txs, 2).accepted, 7u);
  ASSERT_EQ(plain.ingest(txs, 2).accepted, 7u);
  struct Step {
    size_t max;
    bool with_ids;
  };
  const Step steps[] = {{0, true}, {3, true}, {1, false}, {10, true}, {5, true}};
  size_t at = 0;
  for (const auto& s : steps) {
    std::vector<SignedTx> want = plain.pull(s.max);
    if (!s.with_ids) {
      EXPECT_EQ(m.pull(s.max), want);
    } else {
      PulledTxs got = m.pull_with_ids(s.max);
      EXPECT_EQ(got.txs, want) << "at " << at;
      ASSERT_EQ(got.ids.size(), got.txs.size()) << "at " << at;
      for (size_t i = 0; i < got.txs.size(); ++i) EXPECT_EQ(got.ids[i], OrmekTx::hash(got.txs[i].tx)) << at + i;
    }
    at += want.size();
  }
  EXPECT_EQ(at, 7u);
  EXPECT_EQ(m.pending_len(), 0u);
}

// Admissions and pulls of uneven sizes, so that the lane's front runs round its storage
// and the lane grows while its transactions lie on both sides of the wrap: every pull
// hands the transactions and ids in admission order, and the lane's length follows.
TEST(Mempool, LaneKeepsAdmissionOrderThroughWrapsAndGrowth) {
  Mempool m;
  std::deque<Hash32> model;
  uint64_t next = 0;
  struct Step {
    size_t admit, pull;
  };
  const Step steps[] = {{50, 40}, {30, 30}, {60, 0},  {10, 75},  {200, 5},  {0, 100},
                        {300, 0}, {1, 999}, {64, 64}, {129, 10}, {500, 0}, {0, 2000}};
  for (const auto& st : steps) {
    CheckedTxs c = fake_checked(next, st.admit);
    for (size_t i = 0; i < st.admit; ++i) c.txs[i].nonce = next + i;  // tells the transactions apart
    for (const Hash32& id : c.ids) model.push_back(id);
    next += st.admit;
    ASSERT_EQ(m.admit(std::move(c)).accepted, st.admit);
    PulledTxs got = m.pull_with_ids(st.pull);
    ASSERT_EQ(got.ids.size(), std::min(st.pull, model.size()));
    ASSERT_EQ(got.txs.size(), got.ids.size());
    for (size_t i = 0; i < got.ids.size(); ++i) {
      ASSERT_EQ(got.ids[i], model.front());
      EXPECT_EQ(got.txs[i].nonce, vesk_core::load_le64(model.front().data()));
      model.pop_front();
    }
    ASSERT_EQ(m.pending_len(), model.size());
  }
  EXPECT_EQ(m.pending_len(), 0u);
}

TEST(Mempool, AdmitsDeduplicatesAndRemembersPulledIds) {
  Keys k;
  Mempool m;
  SignedTx a = k.sign(1), b = k.sign(2), bad = k.sign(3);
  bad.sig[5] ^= 1;
  IngestOutcome o = m.ingest({a, b, bad}, 2);
  EXPECT_EQ(o, (IngestOutcome{2, 1, 0, 0}));
  EXPECT_FALSE(o.refusal());
  EXPECT_TRUE(m.contains(OrmekTx::hash(a.tx)));
  EXPECT_FALSE(m.contains(OrmekTx::hash(bad.tx)));

  // Same transaction, other nonce and signature bytes: one id, so a duplicate.
  SignedTx a2 = a;
  a2.nonce = 77;
  EXPECT_EQ(m.ingest({a2}), (IngestOutcome{0, 0, 1, 0}));

  std::vector<SignedTx> pulled = m.pull(1);
  ASSERT_EQ(pulled.size(), 1u);
  EXPECT_EQ(pulled[0], a);
  EXPECT_TRUE(m.contains(OrmekTx::hash(a.tx)));  // pulled, still remembered
  EXPECT_EQ(m.ingest({a}), (IngestOutcome{0, 0, 1, 0}));
  EXPECT_EQ(m.pull(5), std::vector<SignedTx>{b});

  // Refused for its signature, it is judged afresh when it comes again correctly signed.
  SignedTx good_again = k.sign(3);
  EXPECT_EQ(m.ingest({good_again}), (IngestOutcome{1, 0, 0, 0}));
  EXPECT_EQ(m.admitted_total(), 3u);
}

TEST(Mempool, SecondCopyWithinOneCallIsADuplicate) {
  Keys k;
  Mempool m;
  SignedTx a = k.sign(1);
  SignedTx a_other_nonce = a;
  a_other_nonce.nonce = 5;
  EXPECT_EQ(m.ingest({a, a_other_nonce, a}), (IngestOutcome{1, 0, 2, 0}));
  EXPECT_EQ(m.pending_len(), 1u);
}

TEST(Mempool, DuplicateTestComesBeforeTheSignatureVerdict) {
  Keys k;
  Mempool m;
  SignedTx a = k.sign(1);
  ASSERT_EQ(m.ingest({a}).accepted, 1u);
  SignedTx forged = a;
  forged.sig[0] ^= 1;
  EXPECT_EQ(m.ingest({forged}), (IngestOutcome{0, 0, 1, 0}));
}

TEST(Mempool, FullLaneRefusesAndReports) {
  Mempool m;
  ASSERT_EQ(m.admit(fake_checked(0, Mempool::kLaneCapacity - 1)).accepted, Mempool::kLaneCapacity - 1);
  Keys k;
  std::vector<SignedTx> five;
  for (int i = 0; i < 5; ++i) five.push_back(k.sign(100 + i));
  IngestOutcome o = m.ingest(five);
  EXPECT_EQ(o, (IngestOutcome{1, 0, 0, 4}));
  ASSERT_TRUE(o.refusal());
  EXPECT_EQ(*o.refusal(), TxApplyError::mempool_full(100000));
  EXPECT_EQ(o.refusal()->display(), "mempool full: batch lane at capacity (100000) \xE2\x80\x94 resubmit later");
  EXPECT_TRUE(m.contains(OrmekTx::hash(five[0].tx)));
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(m.contains(OrmekTx::hash(five[i].tx)));

  // At capacity: nothing admitted, nothing recorded, every valid newcomer counted.
  EXPECT_EQ(m.ingest({five[1]}), (IngestOutcome{0, 0, 0, 1}));
  EXPECT_FALSE(m.contains(OrmekTx::hash(five[1].tx)));
  // After room is made, the refused transaction is judged afresh and admitted.
  m.pull(1);
  EXPECT_EQ(m.ingest({five[1]}), (IngestOutcome{1, 0, 0, 0}));
}

TEST(Mempool, SeenSetIsEmptiedAtTheLimit) {
  // Scaled-down limits (the rule is the same at 1,000,000 / 100,000).
  constexpr size_t kSeen = 1000, kLane = 100;
  Mempool m(Mempool::Limits{kLane, kSeen});
  // Fill the seen set to its limit, pulling as the lane fills.
  for (uint64_t at = 0; at < kSeen; at += kLane) {
    ASSERT_EQ(m.admit(fake_checked(at, kLane)).accepted, kLane);
    m.pull(kLane);
  }
  ASSERT_EQ(m.seen_len(), kSeen);
  // The next admission still sees the old ids as duplicates, then empties the set
  // before recording its own.
  IngestOutcome o = m.admit(fake_checked(0, 1));
  EXPECT_EQ(o.duplicates, 1u);
  EXPECT_EQ(m.seen_len(), 0u);  // emptied: the set had reached the limit
  o = m.admit(fake_checked(kSeen, 1));
  EXPECT_EQ(o.accepted, 1u);
  EXPECT_EQ(m.seen_len(), 1u);
  EXPECT_FALSE(m.contains(fake_checked(5, 1).ids[0]));
  // Formerly admitted ids may now be admitted again.
  EXPECT_EQ(m.admit(fake_checked(0, 2)).accepted, 2u);
}

TEST(Mempool, CheckRunsWithoutThePool) {
  Keys k;
  CheckedTxs c = Mempool::check({k.sign(1), k.sign(2), k.sign(1)}, 3);
  EXPECT_EQ(c.txs.size(), 2u);
  EXPECT_EQ(c.in_call_duplicates, 1u);
  EXPECT_EQ(c.valid, (std::vector<bool>{true, true}));
  Mempool m;
  EXPECT_EQ(m.admit(std::move(c)), (IngestOutcome{2, 0, 1, 0}));
}

// A list large enough that its ids are hashed on several workers: the first copy of an
// id is the one kept, wherever the copies fall, and the verdicts follow the kept order.
TEST(Mempool, LargeCheckKeepsTheFirstCopyOfEachId) {
  Keys k;
  std::vector<SignedTx> txs;
  for (size_t i = 0; i < 1500; ++i) txs.push_back(k.sign(i + 1));
  txs[1499] = txs[0];      // copies far apart
  txs[700] = txs[255];     // and across a block of 256
  txs[1000].sig[3] ^= 1;   // a refused signature among them
  const auto bad = txs[1000];
  CheckedTxs c = Mempool::check(txs, 4);
  EXPECT_EQ(c.in_call_duplicates, 2u);
  ASSERT_EQ(c.txs.size(), 1498u);
  ASSERT_EQ(c.ids.size(), 1498u);
  for (size_t i = 0; i < c.txs.size(); ++i) EXPECT_EQ(c.ids[i], OrmekTx::hash(c.txs[i].tx)) << i;
  EXPECT_EQ(c.txs[0], txs[0]);
  EXPECT_EQ(c.txs[255], txs[255]);
  EXPECT_EQ(c.txs[700], txs[701]);  // the copy at 700 left out
  ASSERT_EQ(c.valid.size(), 1498u);
  EXPECT_EQ(std::count(c.valid.begin(), c.valid.end(), false), 1);
  EXPECT_FALSE(c.valid[999]);  // 1000 less the copy before it
  EXPECT_EQ(c.txs[999], bad);
  Mempool m;
  EXPECT_EQ(m.admit(std::move(c)), (IngestOutcome{1497, 1, 2, 0}));
  // Nothing but copies of one transfer: the first is kept, the rest are duplicates.
  CheckedTxs same = Mempool::check(std::vector<SignedTx>(1100, txs[3]), 4);
  EXPECT_EQ(same.in_call_duplicates, 1099u);
  ASSERT_EQ(same.txs.size(), 1u);
  EXPECT_EQ(same.txs[0], txs[3]);
  EXPECT_EQ(same.valid, std::vector<bool>{true});
}

}  // namespace
}  // namespace ormek_tx

namespace ormek_tx {
namespace {

std::vector<Hash32> lane_ids(const Mempool& m) { return m.pending_copy().ids; }

Hash32 fake_id(uint64_t n) {
  Hash32 id{};
  vesk_core::store_le64(id.data(), n);
  id[31] = 0xee;
  return id;
}

TEST(MempoolPutBack, ReturnedTransactionsGoFirstInTheirOrderAndStaySeen) {
  Mempool m;
  ASSERT_EQ(m.admit(fake_checked(0, 6)).accepted, 6u);
  auto pulled = m.pull_with_ids(3);  // 0 1 2
  ASSERT_EQ(pulled.ids.size(), 3u);
  m.put_back(std::move(pulled));
  EXPECT_EQ(lane_ids(m), (std::vector<Hash32>{fake_id(0), fake_id(1), fake_id(2), fake_id(3), fake_id(4), fake_id(5)}));
  // The lane wrapped and grew in between: the order still holds.
  auto front = m.pull_with_ids(5);
  ASSERT_EQ(m.admit(fake_checked(100, 70)).accepted, 70u);
  m.put_back(std::move(front));
  auto ids = lane_ids(m);
  ASSERT_EQ(ids.size(), 76u);
  for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(ids[i], fake_id(i));
  EXPECT_EQ(ids[5], fake_id(5));
  EXPECT_EQ(ids[6], fake_id(100));
  EXPECT_TRUE(m.contains(fake_id(0)));
  EXPECT_EQ(m.admit(fake_checked(0, 1)).duplicates, 1u);
  m.put_back({});
  EXPECT_EQ(m.pending_len(), 76u);
}

TEST(MempoolPutBack, DropPendingIfKeepsTheOthersInOrder) {
  Mempool m;
  ASSERT_EQ(m.admit(fake_checked(0, 10)).accepted, 10u);
  (void)m.pull(3);  // the head is not at slot 0
  EXPECT_EQ(m.drop_pending_if([](const Hash32& id) { return id[0] % 2 == 0; }), 3u);
  EXPECT_EQ(lane_ids(m), (std::vector<Hash32>{fake_id(3), fake_id(5), fake_id(7), fake_id(9)}));
  EXPECT_EQ(m.drop_pending_if([](const Hash32&) { return false; }), 0u);
  EXPECT_EQ(m.pending_len(), 4u);
}

}  // namespace
}  // namespace ormek_tx
