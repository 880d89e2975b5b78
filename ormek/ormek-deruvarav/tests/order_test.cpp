// Fork choice, merge tips, the ordered drain with pruning, the order commitment, and
// the braid word.
#include <gtest/gtest.h>

#include "ormek_deruvarav/braid.hpp"
#include "test_util.hpp"
#include "vesk_blake3/blake3.hpp"

namespace ormek_deruvarav {
namespace {
using test::H;
using test::P;
using test::V;
using K = InsertOutcome::Kind;

// One step of the order commitment, rebuilt here from the plain hasher so the expectations don't
// lean on the braid's own code. The accumulator goes in before the block hash, so the same blocks
// folded in another order give another result.
Hash fold(const Hash& acc, const Hash& h) {
  vesk_blake3::Hasher x;
  x.update(acc);
  x.update(h);
  return x.finalize();
}

TEST(ForkChoice, EmptyBraidCachesAbsence) {
  Braid b(BraidConfig{});
  EXPECT_FALSE(b.selected_tip());
  // Asked twice so that the second answer can come from a cached "no tip"; the insert below must
  // then replace that cached answer.
  EXPECT_FALSE(b.selected_tip());
  EXPECT_FALSE(b.tip_height());
  // A block at height 0 is accepted although its parent H(100) was never inserted, which is how
  // the tests in this file start their braids.
  ASSERT_EQ(b.insert(V(0, 100, 0)).kind, K::Accepted);
  EXPECT_EQ(b.selected_tip(), H(0));
}

TEST(ForkChoice, TiesGoToTheSmallerHash) {
  // Runs once without GHOSTDAG and once with k = 3. Blocks 9 and 4 tie either way, with the same
  // height and just block 0 behind them, and 9 arrives first, so arrival order can't explain a win
  // for 4.
  for (bool gd : {false, true}) {
    BraidConfig cfg;
    if (gd) cfg.ghostdag_k = 3;
    Braid b(cfg);
    ASSERT_EQ(b.insert(V(0, 100, 0)).kind, K::Accepted);
    ASSERT_EQ(b.insert(V(9, 0, 1)).kind, K::Accepted);
    ASSERT_EQ(b.insert(V(4, 0, 1)).kind, K::Accepted);
    EXPECT_EQ(b.selected_tip(), H(4)) << gd;
    // A merge block outweighs both.
    ASSERT_EQ(b.insert(V(20, 9, 2, {4})).kind, K::Accepted);
    EXPECT_EQ(b.selected_tip(), H(20)) << gd;
    EXPECT_EQ(b.tip_height(), 2u);
  }
}

TEST(ForkChoice, BlueWorkBeatsHeight) {
  BraidConfig cfg;
  cfg.ghostdag_k = 3;
  Braid b(cfg);
  // A thin chain of height 4 against a wide one of height 3 merging three siblings.
  ASSERT_EQ(b.insert(V(0, 100, 0)).kind, K::Accepted);
  for (uint64_t i = 1; i <= 4; ++i) ASSERT_EQ(b.insert(V(i, i - 1, i)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(11, 0, 1)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(12, 0, 1)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(13, 0, 1)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(21, 11, 2, {12, 13})).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(31, 21, 3)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(41, 31, 4)).kind, K::Accepted);
  // Both tips are at height 4, where a tie would go to the smaller H(4). Counting one unit per
  // blue block above block 0, the thin chain has 4, while 41 has 1 for block 11, 3 for block 21
  // with its merged siblings 12 and 13, then 1 each for 31 and 41, which makes 6.
  EXPECT_EQ(b.ghostdag()->blue_work(H(41)), b.ghostdag()->blue_work(H(4)) + 2);
  EXPECT_EQ(b.selected_tip(), H(41));
}

TEST(MergeTips, HighestFirstThenSmallerHash) {
  Braid b(BraidConfig{});
  ASSERT_EQ(b.insert(V(0, 100, 0)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(1, 0, 1)).kind, K::Accepted);
  // Six tips: 7 (h3), 6 (h2), 5 (h2), 4 (h2), 3 (h1)... and p = 8 (h3).
  ASSERT_EQ(b.insert(V(2, 1, 2)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(7, 2, 3)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(8, 2, 3)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(6, 1, 2)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(5, 1, 2)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(4, 1, 2)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(3, 0, 1)).kind, K::Accepted);
  // The block passed in is itself a tip and is left out. Block 7 leads by height, then 4, 5 and 6
  // share height 2 and go by hash, the reverse of their insertion order. The limit of 4 cuts off
  // block 3.
  EXPECT_EQ(b.merge_tips(H(8), 4), (std::vector<Hash>{H(7), H(4), H(5), H(6)}));
  EXPECT_EQ(b.merge_tips(H(8), 0), std::vector<Hash>{});
  // This hash names none of the tips, so nothing is left out and the limit of 10 is above the six
  // there are.
  EXPECT_EQ(b.merge_tips(Hash{}, 10).size(), 6u);
  EXPECT_EQ(b.stats().tips, 6u);
}

TEST(Drain, ConsensusOrderWithinAHeight) {
  BraidConfig cfg;
  cfg.final_depth = 1;
  Braid b(cfg);
  ASSERT_EQ(b.insert(V(0, 100, 0, {}, 5)).kind, K::Accepted);
  // Three blocks at height 1: producers 3, 2, 2 (hashes 30, 20, 10).
  ASSERT_EQ(b.insert(V(30, 0, 1, {}, 2)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(20, 0, 1, {}, 3)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(10, 0, 1, {}, 2)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(40, 10, 2, {20, 30})).kind, K::Accepted);
  // Taken before the drain and compared at the end. The commitment is the drained accumulator with
  // the undrained suffix folded on top, so moving blocks from the suffix into the accumulator must
  // not change it.
  Hash acc0 = b.order_hash();
  // Within a height the producer decides first and the hash second. Blocks 10 and 30 belong to
  // producer 2 and go by hash; block 20 belongs to producer 3 and comes last although its hash is
  // smaller than that of 30.
  std::vector<Hash> want{H(0), H(10), H(30), H(20)};
  EXPECT_EQ(b.suffix_order(), (std::vector<Hash>{H(0), H(10), H(30), H(20), H(40)}));
  EXPECT_EQ(b.drain_ordered(), want);  // final height 1: 40 stays
  EXPECT_EQ(b.drain_ordered(), std::vector<Hash>{});
  Hash acc{};
  for (const Hash& h : want) acc = fold(acc, h);
  EXPECT_EQ(b.order_acc(), acc);
  EXPECT_EQ(b.order_hash(), fold(acc, H(40)));
  EXPECT_EQ(acc0, fold(acc, H(40)));
  EXPECT_EQ(b.trusted_height(H(10)), 1u);
}

TEST(Drain, ABlockAboveFinalStaysReady) {
  BraidConfig cfg;
  cfg.final_depth = 2;
  Braid b(cfg);
  ASSERT_EQ(b.insert(V(0, 100, 0)).kind, K::Accepted);
  // Tip height 4 minus final_depth 2 lets heights up to 2 drain. Block 3 has its parent drained
  // but must wait until block 5 raises the final height to 3.
  for (uint64_t i = 1; i <= 4; ++i) ASSERT_EQ(b.insert(V(i, i - 1, i)).kind, K::Accepted);
  EXPECT_EQ(b.drain_ordered(), (std::vector<Hash>{H(0), H(1), H(2)}));
  ASSERT_EQ(b.ready().size(), 1u);  // H(3), above the final height 2
  EXPECT_EQ(b.ready().begin()->hash, H(3));
  ASSERT_EQ(b.insert(V(5, 4, 5)).kind, K::Accepted);
  EXPECT_EQ(b.drain_ordered(), std::vector<Hash>{H(3)});
  EXPECT_EQ(b.order_hash(), fold(fold(b.order_acc(), H(4)), H(5)));
  ASSERT_EQ(b.insert(V(6, 5, 6)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(7, 6, 7)).kind, K::Accepted);
  EXPECT_EQ(b.drain_ordered(), (std::vector<Hash>{H(4), H(5)}));
  EXPECT_EQ(b.order_hash(), fold(fold(b.order_acc(), H(6)), H(7)));
}

TEST(Drain, ParkedBelowFinalIsDropped) {
  BraidConfig cfg;
  cfg.final_depth = 2;
  Braid b(cfg);
  ASSERT_EQ(b.insert(V(0, 100, 0)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(1, 0, 1)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(2, 1, 2)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(90, 89, 1)).kind, K::Parked);  // holds finality at 0
  for (uint64_t i = 3; i <= 4; ++i) ASSERT_EQ(b.insert(V(i, i - 1, i)).kind, K::Accepted);
  // Depth alone would give 4 - 2 = 2, but the block parked at height 1 caps finality one below
  // itself, so that it can still be ordered if its parent turns up.
  EXPECT_EQ(b.computed_final(), 0u);
  // With a saturated parked set the lag bound lets finality pass the parked block.
  cfg.saturated_self_heal_window = 1;
  cfg.max_pending = 1;  // one parked block saturates: lag bound 1
  Braid s(cfg);
  ASSERT_EQ(s.insert(V(0, 100, 0)).kind, K::Accepted);
  ASSERT_EQ(s.insert(V(90, 89, 1)).kind, K::Parked);
  for (uint64_t i = 1; i <= 4; ++i) ASSERT_EQ(s.insert(V(i, i - 1, i)).kind, K::Accepted);
  EXPECT_EQ(s.computed_final(), 2u);  // min(4 - 2, max(4 - 1, 0))
  EXPECT_EQ(s.drain_ordered(), (std::vector<Hash>{H(0), H(1), H(2)}));
  EXPECT_FALSE(s.is_parked(H(90)));
  EXPECT_EQ(s.stats().dropped_below_final, 1u);
  EXPECT_EQ(s.stats().dropped_total, 1u);
  // Dropping a parked block must also clear what it was waiting for. Otherwise H(89) would go on
  // being reported as a missing parent with no block left that needs it.
  EXPECT_TRUE(s.missing_parents().empty());
  EXPECT_EQ(s.waiting_count(), 0u);
}

TEST(Drain, StaleParkedBlocksAreEvicted) {
  BraidConfig cfg;
  cfg.final_depth = 3;
  cfg.pending_max_tip_lag = 4;
  // The block parked at height 8 would hold finality at 7. Saturation limits that hold to a lag of
  // 2, so the final height is min(11 - 3, max(11 - 2, 7)) = 8 and reaches the block.
  cfg.saturated_self_heal_window = 2;
  cfg.max_pending = 1;
  Braid b(cfg);
  ASSERT_EQ(b.insert(V(0, 100, 0)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(1, 0, 1)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(90, 89, 8)).kind, K::Parked);  // parked with tip 1, high up
  for (uint64_t i = 2; i <= 11; ++i) ASSERT_EQ(b.insert(V(i, i - 1, i)).kind, K::Accepted);
  // Tip 11: the parked block at 8 <= 11 - 3 and the tip moved 10 > 4 since it parked.
  b.drain_ordered();
  EXPECT_FALSE(b.is_parked(H(90)));
  EXPECT_EQ(b.stats().dropped_below_final, 1u);
}

TEST(Drain, PruningRunsEvery32FinalHeights) {
  BraidConfig cfg;
  cfg.final_depth = 4;
  Braid b(cfg);
  ASSERT_EQ(b.insert(V(0, 100, 0)).kind, K::Accepted);
  for (uint64_t i = 1; i <= 20; ++i) ASSERT_EQ(b.insert(V(i, i - 1, i)).kind, K::Accepted);
  // The first drain with a final height prunes (F = 16); nothing was drained before it,
  // so nothing can go.
  EXPECT_EQ(b.drain_ordered().size(), 17u);
  EXPECT_EQ(b.last_prune_final(), 16u);
  EXPECT_EQ(b.record_count(), 21u);
  for (uint64_t i = 21; i <= 51; ++i) ASSERT_EQ(b.insert(V(i, i - 1, i)).kind, K::Accepted);
  b.drain_ordered();  // F = 47 < 16 + 32: no pruning
  EXPECT_EQ(b.last_prune_final(), 16u);
  EXPECT_EQ(b.record_count(), 52u);
  uint64_t gen = b.generation();
  ASSERT_EQ(b.insert(V(52, 51, 52)).kind, K::Accepted);
  b.drain_ordered();  // F = 48: prune below 44
  EXPECT_EQ(b.last_prune_final(), 48u);
  EXPECT_EQ(b.generation(), gen + 2);  // the acceptance and the pruning
  // Heights 44 to 52 stay, which makes 9 records, and the DAG index has to shrink by the same
  // blocks.
  EXPECT_EQ(b.record_count(), 52u - 44u + 1u);
  EXPECT_FALSE(b.record(H(43)));
  EXPECT_EQ(b.dag().index().live(), 9u);
  EXPECT_EQ(b.known_height(H(43)), 43u);  // drained blocks stay known as anchors
  EXPECT_FALSE(b.children_of(H(43)));
  // A late child of a pruned block still attaches through the anchor.
  ASSERT_EQ(b.insert(V(500, 43, 44)).kind, K::BelowFinal);
  // Height separates these two inserts: 44 is under the final height 48 and is turned away, while
  // 49 is above it and is accepted on top of the drained block 48.
  ASSERT_EQ(b.insert(V(501, 48, 49)).kind, K::Accepted);
}

TEST(Drain, PruningNeverRemovesUndrainedRecords) {
  BraidConfig cfg;
  cfg.final_depth = 2;
  cfg.depth_finality = false;
  Braid u(cfg);
  ASSERT_EQ(u.insert(V(0, 100, 0)).kind, K::Accepted);
  for (uint64_t i = 1; i <= 60; ++i) ASSERT_EQ(u.insert(V(i, i - 1, i)).kind, K::Accepted);
  ASSERT_EQ(u.set_certified(10, H(10)), CertifyOutcome::Raised);
  // With depth_finality off, a tip at 60 finalises nothing by itself. The certificate at 10 sets
  // the limit, so heights 0 to 10 come out and not everything up to 58.
  EXPECT_EQ(u.drain_ordered().size(), 11u);
  ASSERT_EQ(u.set_certified(45, H(45)), CertifyOutcome::Raised);
  // F = 45 >= 10 + 32 prunes below min(43, lowest undrained 11) = 11 before draining.
  u.drain_ordered();
  EXPECT_FALSE(u.record(H(10)));
  // Blocks 11 to 45 are drained by the same call, but after the pruning step has picked its limit,
  // so their records outlive this call.
  for (uint64_t i = 11; i <= 60; ++i) EXPECT_TRUE(u.record(H(i))) << i;
}

TEST(Drain, HistoriesStayBounded) {
  BraidConfig cfg;
  cfg.final_depth = 1;
  cfg.max_window = 40;  // order cut back to 80 entries once past 160; anchors kept 40 heights
  Braid b(cfg);
  ASSERT_EQ(b.insert(V(0, 100, 0)).kind, K::Accepted);
  Hash acc{};
  acc = fold(acc, H(0));
  size_t drained = 0, max_order = 0, max_trusted = 0;
  for (uint64_t i = 1; i <= 600; ++i) {
    ASSERT_EQ(b.insert(V(i, i - 1, i)).kind, K::Accepted) << i;
    for (const Hash& h : b.drain_ordered()) {
      ++drained;
      // Block 0 is already in the accumulator from before the loop, and the first drain returns it
      // as well; folding it twice would break the comparison.
      if (h != H(0)) acc = fold(acc, h);
    }
    max_order = std::max(max_order, b.order().size());
    max_trusted = std::max(max_trusted, b.trusted_count());
    // Pruning at final height F keeps records from F - 1 and runs again 32 final heights later.
    // Just before the next run the records span F - 1 to F + 32, which is 34.
    ASSERT_LE(b.record_count(), 40u);
  }
  EXPECT_EQ(drained, 600u);  // heights 0..599, each exactly once
  EXPECT_EQ(b.order_acc(), acc);
  EXPECT_LE(max_order, 161u + 32u);
  EXPECT_LE(max_trusted, 40u + 32u + 1u);
  // The returned count is a position in the shortened list, not a total since the start: 600
  // blocks were drained, yet it must match the current size of order(). Cutting the front of the
  // list has to move both together.
  EXPECT_EQ(b.order_returned(), b.order().size());
  EXPECT_FALSE(b.known_height(H(100)));  // long drained and dropped from the anchors
  EXPECT_TRUE(b.braid_word(100, 131).producers.empty());
  EXPECT_EQ(b.braid_word(580, 599).layers, 20u);
}

TEST(BraidWord, Examples) {
  // Producers A < B < C.
  const uint64_t A = 1, B = 2, C = 3;
  // The checks inside are EXPECT and not ASSERT because a failing ASSERT does a bare return, which
  // won't compile in a lambda that returns a Braid.
  auto make = [&](bool a_merges_c) {
    Braid b(BraidConfig{});
    EXPECT_EQ(b.insert(V(0, 100, 0, {}, A)).kind, K::Accepted);
    EXPECT_EQ(b.insert(V(1, 0, 1, {}, A)).kind, K::Accepted);
    EXPECT_EQ(b.insert(V(2, 0, 1, {}, B)).kind, K::Accepted);
    EXPECT_EQ(b.insert(V(3, 0, 1, {}, C)).kind, K::Accepted);
    if (a_merges_c) EXPECT_EQ(b.insert(V(4, 1, 2, {3}, A)).kind, K::Accepted);
    else EXPECT_EQ(b.insert(V(4, 3, 2, {1}, C)).kind, K::Accepted);
    return b;
  };
  {
    Braid b = make(true);
    BraidPresentation p = b.braid_word(1, 2);
    // Strands are numbered from 1 in producer order. A on strand 1 merges C on strand 3 and
    // crosses B to stand next to it, giving the single crossing +1; the merged strand itself isn't
    // crossed.
    EXPECT_EQ(p.word, std::vector<int32_t>{+1});
    EXPECT_EQ(p.producers, (std::vector<Hash>{P(A), P(B), P(C)}));
    EXPECT_EQ(p.strands, 3u);
    EXPECT_EQ(p.layers, 2u);
  }
  {
    Braid b = make(false);
    // The mirror case: C starts on strand 3 and crosses B towards A, so the crossing is the one
    // between strands 2 and 3, with a minus sign for the opposite direction.
    EXPECT_EQ(b.braid_word(1, 2).word, std::vector<int32_t>{-2});
    // Outside the window the merge parent does not count.
    EXPECT_EQ(b.braid_word(2, 2).word, std::vector<int32_t>{});
    // A window whose start lies above its end gives a default presentation, not an error.
    EXPECT_EQ(b.braid_word(2, 1), BraidPresentation{});
  }
}

TEST(BraidWord, SingleProducerAdjacentStrandsAndGaps) {
  BraidConfig cfg;
  cfg.final_depth = 2;
  Braid b(cfg);
  ASSERT_EQ(b.insert(V(0, 100, 0, {}, 1)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(1, 0, 1, {}, 1)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(2, 0, 1, {}, 2)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(3, 1, 2, {2}, 1)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(4, 2, 2, {1}, 2)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(5, 3, 3, {4}, 1)).kind, K::Accepted);
  ASSERT_EQ(b.insert(V(6, 5, 4, {}, 1)).kind, K::Accepted);
  b.drain_ordered();  // the window reads drained and undrained blocks alike
  BraidPresentation p = b.braid_word(0, 4);
  EXPECT_EQ(p.strands, 2u);
  // Blocks 3, 4 and 5 each merge the other producer, but with two strands the partners are already
  // neighbours, so no crossing is written.
  EXPECT_TRUE(p.word.empty());
  EXPECT_EQ(p.layers, 5u);
  BraidPresentation one = b.braid_word(3, 4);
  // Strands come from the producers seen inside the window. Heights 3 and 4 hold blocks 5 and 6,
  // both from producer 1, so producer 2 gets no strand even though block 5 merges its block 4.
  EXPECT_EQ(one.strands, 1u);
  EXPECT_EQ(one.layers, 2u);
  // A window with a height that holds nothing.
  EXPECT_EQ(b.braid_word(3, 6).layers, 2u);
}

}  // namespace
}  // namespace ormek_deruvarav
