// Acceptance, refusal reasons, parking, unparking cascades and eviction.
#include <gtest/gtest.h>

#include "ormek_deruvarav/braid.hpp"
#include "test_util.hpp"

namespace ormek_deruvarav {
namespace {
using test::H;
using test::V;
using K = InsertOutcome::Kind;

TEST(BraidAccept, RefusalReasons) {
  struct Case {
    const char* name;
    BlockView view;
    std::string_view want;
  } cases[] = {
      {"self parent", V(5, 5, 1), reason::kSelfParent},
      {"five merge parents", V(5, 1, 2, {10, 11, 12, 13, 14}), reason::kTooManyMergeParents},
      {"root with merge parent", V(5, 1, 0, {2}), reason::kRootWithMergeParents},
      {"own hash as merge parent", V(5, 1, 2, {5}), reason::kSelfMergeParent},
      {"spine parent as merge parent", V(5, 1, 2, {1}), reason::kMergeDuplicatesSpine},
      {"repeated merge parent", V(5, 1, 2, {2, 2}), reason::kDuplicateMergeParent},
      {"height skips", V(5, 1, 9), reason::kBadHeight},
  };
  for (auto& c : cases) {
    Braid b(BraidConfig{});
    ASSERT_EQ(b.insert(V(0, 100, 0)).kind, K::Accepted);
    ASSERT_EQ(b.insert(V(1, 0, 7 - 6)).kind, K::Accepted);
    ASSERT_EQ(b.insert(V(2, 0, 1)).kind, K::Accepted);
    EXPECT_EQ(b.insert(c.view), InsertOutcome::rejected(c.want)) << c.name;
    EXPECT_EQ(b.stats().rejected, 1u) << c.name;
    EXPECT_EQ(b.record_count(), 3u) << c.name;
  }
}

TEST(BraidAccept, MergeParentHeightsDoNotMatter) {
  Braid b(BraidConfig{});
  b.anchor_trusted(H(1), 7);
  b.anchor_trusted(H(2), 1000);
  EXPECT_EQ(b.insert(V(3, 1, 9)), InsertOutcome::rejected(reason::kBadHeight));
  EXPECT_EQ(b.insert(V(3, 1, 8, {2})), InsertOutcome::accepted(1));
}

TEST(BraidAccept, DuplicatesRootsAndAnchors) {
  Braid b(BraidConfig{});
  EXPECT_EQ(b.insert(V(0, 100, 0)), InsertOutcome::accepted(1));
  EXPECT_EQ(b.insert(V(0, 100, 0)), InsertOutcome::duplicate());
  EXPECT_EQ(b.insert(V(50, 100, 0)), InsertOutcome::accepted(1));  // a second root is fine
  EXPECT_EQ(b.insert(V(9, 8, 5)).kind, K::Parked);
  EXPECT_EQ(b.insert(V(9, 8, 5)), InsertOutcome::duplicate());
  // A block known only as a trusted anchor is not a duplicate.
  b.anchor_trusted(H(20), 3);
  EXPECT_TRUE(b.contains(H(20)));
  EXPECT_EQ(b.insert(V(20, 0, 1)), InsertOutcome::accepted(1));
  EXPECT_EQ(b.known_height(H(20)), 1u);  // the record wins over the anchor
  // Parked blocks are not contained and have no known height.
  EXPECT_FALSE(b.contains(H(9)));
  EXPECT_TRUE(b.is_parked(H(9)));
  EXPECT_FALSE(b.known_height(H(9)));
  // An anchor keeps its first height.
  b.anchor_trusted(H(30), 4);
  b.anchor_trusted(H(30), 6);
  EXPECT_EQ(b.known_height(H(30)), 4u);
}

TEST(BraidAccept, ParkAndCascade) {
  Braid b(BraidConfig{});
  ASSERT_EQ(b.insert(V(0, 100, 0)).kind, K::Accepted);
  // grandchild waits for C, C waits for P.
  EXPECT_EQ(b.insert(V(3, 2, 3)), InsertOutcome::parked({H(2)}));
  EXPECT_EQ(b.insert(V(2, 1, 2)), InsertOutcome::parked({H(1)}));
  EXPECT_EQ(b.missing_parents(), std::vector<Hash>{H(1)});  // 2 is parked itself
  EXPECT_EQ(b.insert(V(1, 0, 1)), InsertOutcome::accepted(3));
  EXPECT_EQ(b.parked_count(), 0u);
  EXPECT_TRUE(b.missing_parents().empty());
}

TEST(BraidAccept, TwoMissingParentsReparkThenAccept) {
  Braid b(BraidConfig{});
  ASSERT_EQ(b.insert(V(0, 100, 0)).kind, K::Accepted);
  EXPECT_EQ(b.insert(V(5, 1, 2, {2})), InsertOutcome::parked({H(1), H(2)}));
  EXPECT_EQ(b.insert(V(6, 2, 2)), InsertOutcome::parked({H(2)}));
  EXPECT_EQ(b.missing_parents(), (std::vector<Hash>{H(1), H(2)}));
  auto report = b.missing_parent_report(10);
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[0].first, H(1));
  EXPECT_EQ(report[1].second, (std::vector<std::pair<Hash, uint64_t>>{{H(5), 2}, {H(6), 2}}));
  EXPECT_EQ(b.missing_parent_report(1).size(), 1u);
  uint64_t seq = *b.parked_seq_of(H(5));
  EXPECT_EQ(b.insert(V(1, 0, 1)), InsertOutcome::accepted(1));  // 5 re-parks
  EXPECT_TRUE(b.is_parked(H(5)));
  EXPECT_GT(*b.parked_seq_of(H(5)), seq);
  EXPECT_EQ(b.insert(V(2, 0, 1)), InsertOutcome::accepted(3));
}

TEST(BraidAccept, EvictionAndPendingOverflow) {
  BraidConfig cfg;
  cfg.max_pending = 2;
  Braid b(cfg);
  EXPECT_EQ(b.insert(V(10, 1, 5)).kind, K::Parked);
  EXPECT_EQ(b.insert(V(11, 2, 5)).kind, K::Parked);
  EXPECT_EQ(b.insert(V(12, 1, 5)).kind, K::Parked);  // evicts 10, the oldest
  EXPECT_FALSE(b.is_parked(H(10)));
  EXPECT_EQ(b.stats().evicted, 1u);
  EXPECT_EQ(b.missing_parents(), (std::vector<Hash>{H(1), H(2)}));
  auto report = b.missing_parent_report(10);
  EXPECT_EQ(report[0].second, (std::vector<std::pair<Hash, uint64_t>>{{H(12), 5}}));

  cfg.max_pending = 0;
  Braid z(cfg);
  EXPECT_EQ(z.insert(V(10, 1, 5)), InsertOutcome::rejected(reason::kPendingOverflow));
  EXPECT_EQ(z.stats().rejected, 1u);
}

TEST(BraidAccept, WindowFull) {
  BraidConfig cfg;
  cfg.max_window = 2;
  Braid b(cfg);
  ASSERT_EQ(b.insert(V(0, 100, 0)).kind, K::Accepted);
  EXPECT_EQ(b.insert(V(2, 1, 2)).kind, K::Parked);
  ASSERT_EQ(b.insert(V(1, 0, 1)), InsertOutcome::accepted(1));  // 2 unparks into a full window
  EXPECT_EQ(b.stats().cascade_rejected, 1u);
  EXPECT_EQ(b.insert(V(3, 1, 2)), InsertOutcome::rejected(reason::kWindowOverflow));
}

TEST(BraidAccept, BelowFinalAndCertifiedAnchorRescue) {
  for (bool fork : {false, true}) {
    BraidConfig cfg;
    cfg.final_depth = 3;
    cfg.cert_fork_choice = fork;
    Braid b(cfg);
    ASSERT_EQ(b.insert(V(0, 100, 0)).kind, K::Accepted);
    for (uint64_t i = 1; i <= 3; ++i) ASSERT_EQ(b.insert(V(i, i - 1, i)).kind, K::Accepted);
    // Two children wait for a side block at height 1 that is missing.
    ASSERT_EQ(b.insert(V(21, 20, 2)).kind, K::Parked);
    ASSERT_EQ(b.insert(V(22, 20, 2)).kind, K::Parked);
    for (uint64_t i = 4; i <= 6; ++i) ASSERT_EQ(b.insert(V(i, i - 1, i)).kind, K::Accepted);
    // Final: min(6 - 3, max(6 - 16384, 2 - 1)) = 1.
    ASSERT_EQ(b.computed_final(), 1u);
    EXPECT_EQ(b.insert(V(30, 0, 1)), InsertOutcome::below_final(1));
    if (fork) {
      // The side block becomes a trusted anchor and both children unpark: each is
      // judged while it still holds finality below itself.
      EXPECT_EQ(b.insert(V(20, 0, 1)), InsertOutcome::accepted(2));
      EXPECT_TRUE(b.contains(H(20)));
      EXPECT_TRUE(b.record(H(21)));
      EXPECT_TRUE(b.record(H(22)));
      EXPECT_EQ(b.stats().refused_at_door, 1u);
      EXPECT_EQ(b.stats().dropped_below_final, 0u);
    } else {
      EXPECT_EQ(b.insert(V(20, 0, 1)), InsertOutcome::below_final(1));
      EXPECT_EQ(b.stats().refused_at_door, 2u);
    }
  }
}

// A child rescued by its parent's arrival is judged against the final height it
// holds itself: chain 0..10 with final depth 3, the child parked since the tip was at
// 7 holds finality at its own height - 1. Unparking must not let finality jump past
// it first, whatever the grace; the parent arrives either at the final height (only
// certified fork choice rescues it) or above it as a late merge parent.
TEST(BraidAccept, RescuedChildIsAcceptedWhateverTheGrace) {
  struct Case {
    uint64_t grace;
    bool fork;
    bool merge_parent;  // the missing parent is a merge parent above the final height
    InsertOutcome parent_outcome;
    bool child_accepted;
  };
  const Case cases[] = {
      {0, true, false, InsertOutcome::accepted(2), true},
      {5, true, false, InsertOutcome::accepted(2), true},
      {0, false, false, InsertOutcome::below_final(4), false},
      {5, false, false, InsertOutcome::below_final(4), false},
      {0, true, true, InsertOutcome::accepted(3), true},
      {5, true, true, InsertOutcome::accepted(3), true},
      {0, false, true, InsertOutcome::accepted(3), true},
      {5, false, true, InsertOutcome::accepted(3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "grace " << c.grace << " fork " << c.fork << " merge " << c.merge_parent);
    BraidConfig cfg;
    cfg.final_depth = 3;
    cfg.cert_pending_grace = c.grace;
    cfg.cert_fork_choice = c.fork;
    Braid b(cfg);
    ASSERT_EQ(b.insert(V(0, 100, 0)).kind, K::Accepted);
    for (uint64_t i = 1; i <= 7; ++i) ASSERT_EQ(b.insert(V(i, i - 1, i)).kind, K::Accepted);
    // The child at height 5 and its own child at 6 wait for side block 40: at height 4
    // as spine parent, or at height 6 as merge parent of a child on chain block 4.
    BlockView child = c.merge_parent ? V(50, 4, 5, {40}) : V(50, 40, 5);
    ASSERT_EQ(b.insert(child).kind, K::Parked);
    ASSERT_EQ(b.insert(V(51, 50, 6)).kind, K::Parked);
    for (uint64_t i = 8; i <= 10; ++i) ASSERT_EQ(b.insert(V(i, i - 1, i)).kind, K::Accepted);
    ASSERT_EQ(b.computed_final(), 4u);  // min(10 - 3, 5 - 1)

    BlockView parent = c.merge_parent ? V(40, 5, 6) : V(40, 3, 4);
    EXPECT_EQ(b.insert(parent), c.parent_outcome);
    EXPECT_EQ(b.record(H(50)) != nullptr, c.child_accepted);
    EXPECT_EQ(b.record(H(51)) != nullptr, c.child_accepted);
    EXPECT_EQ(b.is_parked(H(50)), !c.child_accepted);  // refused parent: the child keeps waiting
    EXPECT_EQ(b.stats().dropped_below_final, 0u);
    if (c.child_accepted) {
      EXPECT_EQ(b.computed_final(), 7u);
    }
  }
}

}  // namespace
}  // namespace ormek_deruvarav

namespace ormek_deruvarav {
namespace {

TEST(BraidAccept, JunkOrphansStayBounded) {
  BraidConfig cfg;
  cfg.max_pending = 64;
  Braid b(cfg);
  ASSERT_EQ(b.insert(test::V(0, 100, 0)).kind, InsertOutcome::Kind::Accepted);
  for (uint64_t i = 0; i < 5000; ++i) {
    // Each orphan names a fresh missing spine parent and two fresh merge parents.
    uint64_t base = 1'000'000 + 4 * i;
    ASSERT_EQ(b.insert(test::V(base, base + 1, 50, {base + 2, base + 3})).kind, InsertOutcome::Kind::Parked);
  }
  EXPECT_EQ(b.parked_count(), 64u);
  EXPECT_EQ(b.waiting_count(), 64u * 3);
  EXPECT_EQ(b.missing_parents().size(), 64u * 3);
  EXPECT_EQ(b.stats().evicted, 5000u - 64u);
  EXPECT_EQ(b.record_count(), 1u);
}

}  // namespace
}  // namespace ormek_deruvarav
