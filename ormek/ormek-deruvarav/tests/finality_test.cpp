// Final height from depth, blue depth, parked blocks, certificates and quorum;
// certification outcomes; spine queries and summaries.
#include <gtest/gtest.h>

#include "ormek_deruvarav/braid.hpp"
#include "test_util.hpp"

namespace ormek_deruvarav {
namespace {
using test::H;
using test::P;
using test::V;
using K = InsertOutcome::Kind;

// Adds the spine blocks H(from)..H(to), each on the one before (H(from - 1) must be
// known).
void chain(Braid& b, uint64_t from, uint64_t to, uint64_t producer = 1) {
  for (uint64_t i = from; i <= to; ++i) ASSERT_EQ(b.insert(V(i, i - 1, i, {}, producer)).kind, K::Accepted) << i;
}

// A braid whose spine runs from a trusted anchor at `base` up to `tip`, with blocks at
// the given heights parked (missing parents) before the spine was built.
Braid spine_with_parked(BraidConfig cfg, uint64_t base, uint64_t tip, std::vector<uint64_t> parked) {
  Braid b = Braid::new_with_base(cfg, H(base), base);
  for (uint64_t h : parked) EXPECT_EQ(b.insert(V(1'000'000 + h, 2'000'000 + h, h)).kind, K::Parked);
  chain(b, base + 1, tip);
  return b;
}

TEST(Finality, DepthExamples) {
  BraidConfig defaults;
  BraidConfig saturated;
  saturated.max_pending = 2;
  BraidConfig no_depth;
  no_depth.depth_finality = false;
  struct Case {
    const char* name;
    BraidConfig cfg;
    uint64_t base, tip;
    std::vector<uint64_t> parked;
    std::optional<uint64_t> want;
  } cases[] = {
      {"tip 600", defaults, 0, 600, {}, 88},
      {"tip 500", defaults, 0, 500, {}, std::nullopt},
      {"parked 9000 holds finality", defaults, 9899, 10'000, {9'000}, 8'999},
      {"lag bound of the window", defaults, 19'949, 20'000, {100}, 3'616},
      {"saturated parked set", saturated, 19'949, 20'000, {100, 101}, 17'952},
      {"depth finality off", no_depth, 0, 600, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Braid b = spine_with_parked(c.cfg, c.base, c.tip, c.parked);
    EXPECT_EQ(b.computed_final(), c.want) << c.name;
    EXPECT_EQ(b.finalized_height(), c.want.value_or(0)) << c.name;
  }
}

TEST(Finality, NoDepthFinalityRefusesNothing) {
  BraidConfig cfg;
  cfg.depth_finality = false;
  Braid b(cfg);
  ASSERT_EQ(b.insert(V(0, 100, 0)).kind, K::Accepted);
  chain(b, 1, 600);
  EXPECT_EQ(b.insert(V(5000, 0, 1)).kind, K::Accepted);
}

TEST(Finality, QuorumWalk) {
  BraidConfig cfg;
  cfg.depth_finality = false;
  cfg.final_quorum = 3;
  Braid b(cfg);
  ASSERT_EQ(b.insert(V(0, 100, 0)).kind, K::Accepted);
  chain(b, 1, 4, 9);
  // Counting down from the tip (height 10): A, A, B, A, C, B.
  uint64_t producers[] = {2, 3, 1, 2, 1, 1};  // heights 5..10; A = 1, B = 2, C = 3
  for (uint64_t i = 5; i <= 10; ++i) ASSERT_EQ(b.insert(V(i, i - 1, i, {}, producers[i - 5])).kind, K::Accepted);
  EXPECT_EQ(b.computed_final(), 5u);
  cfg.final_quorum = 1;  // a quorum of 1 is off
  Braid off(cfg);
  EXPECT_FALSE(off.computed_final());
}

TEST(Finality, BlueDepth) {
  BraidConfig cfg;
  cfg.ghostdag_k = 3;
  cfg.final_blue_depth = 4;
  Braid b(cfg);
  EXPECT_FALSE(b.computed_final());
  ASSERT_EQ(b.insert(V(0, 100, 0)).kind, K::Accepted);
  chain(b, 1, 10);
  // Tip blue score 10, target 6: the block with blue score 6 is at height 6.
  EXPECT_EQ(b.computed_final(), 6u);
}

TEST(Finality, CertifiedGrace) {
  BraidConfig cfg;
  cfg.depth_finality = false;
  cfg.cert_pending_grace = 20;
  Braid b = spine_with_parked(cfg, 990, 1010, {1005});
  EXPECT_EQ(b.set_certified(1000, H(1000)), CertifyOutcome::Raised);
  EXPECT_EQ(b.computed_final(), 996u);  // max(1000 - 20, 1005 - 9)
  cfg.cert_pending_grace = 0;
  Braid plain = spine_with_parked(cfg, 990, 1010, {1005});
  EXPECT_EQ(plain.set_certified(1000, H(1000)), CertifyOutcome::Raised);
  EXPECT_EQ(plain.computed_final(), 1000u);
}

// Spine H(0)..H(60); a side branch S31..S55 (hashes 1031..1055, or shorter) off H(30).
Braid forked(BraidConfig cfg, uint64_t side_top = 55) {
  Braid b(cfg);
  EXPECT_EQ(b.insert(V(0, 100, 0)).kind, K::Accepted);
  chain(b, 1, 30);
  for (uint64_t h = 31; h <= side_top; ++h)
    EXPECT_EQ(b.insert(V(1000 + h, h == 31 ? 30 : 1000 + h - 1, h)).kind, K::Accepted);
  chain(b, 31, 60);
  return b;
}

TEST(Finality, SetCertifiedOutcomes) {
  BraidConfig base;
  base.depth_finality = false;
  {
    Braid b(base);
    ASSERT_EQ(b.insert(V(0, 100, 0)).kind, K::Accepted);
    EXPECT_EQ(b.set_certified(0, H(0)), CertifyOutcome::Raised);
    chain(b, 1, 40);
    EXPECT_EQ(b.set_certified(50, H(50)), CertifyOutcome::AheadOfTip);
    chain(b, 41, 55);
    EXPECT_EQ(b.set_certified(50, H(50)), CertifyOutcome::Raised);
    EXPECT_GE(b.computed_final().value_or(0), 50u);
    EXPECT_EQ(b.set_certified(50, H(50)), CertifyOutcome::AlreadyCovered);
    EXPECT_EQ(b.set_certified(49, H(49)), CertifyOutcome::AlreadyCovered);
    EXPECT_FALSE(b.cert_anchor());  // certified fork choice is off
  }
  {
    Braid b(base);
    EXPECT_EQ(b.set_certified(1, H(1)), CertifyOutcome::AheadOfTip);  // no tip at all
  }
  struct Case {
    const char* name;
    bool fork;
    uint64_t depth;  // 0 = depth finality off
    CertifyOutcome want;
  } cases[] = {
      {"off the spine, fork choice off", false, 0, CertifyOutcome::NotOnSpine},
      {"off the spine, followed", true, 0, CertifyOutcome::Followed},
      {"followed, final at the fork point", true, 30, CertifyOutcome::Followed},
      {"contradicts the spine at the final height", true, 20, CertifyOutcome::ConflictsWithFinal},
  };
  for (const auto& c : cases) {
    BraidConfig cfg;
    cfg.cert_fork_choice = c.fork;
    cfg.depth_finality = c.depth != 0;
    if (c.depth) cfg.final_depth = c.depth;
    // With depth 20 a side branch as high as 55 would finalise past the fork point
    // before the spine overtakes it.
    Braid b = forked(cfg, c.depth == 20 ? 50 : 55);
    ASSERT_EQ(b.selected_tip(), H(60));
    uint64_t gen = b.generation();
    EXPECT_EQ(b.set_certified(50, H(1050)), c.want) << c.name;
    if (c.want == CertifyOutcome::Followed) {
      EXPECT_EQ(b.cert_anchor(), std::make_pair(uint64_t(50), H(1050)));
      EXPECT_EQ(b.generation(), gen + 1);
      EXPECT_EQ(b.selected_tip(), H(1055)) << c.name;  // fork choice follows the certificate
      EXPECT_EQ(b.merge_tips(Hash{}, 4), std::vector<Hash>{H(1055)});
      EXPECT_TRUE(b.is_on_spine(H(1040)));
      EXPECT_FALSE(b.is_on_spine(H(40)));
    } else {
      EXPECT_FALSE(b.cert_anchor());
      EXPECT_EQ(b.generation(), gen);
      EXPECT_EQ(b.selected_tip(), H(60));
    }
  }
}

TEST(Finality, SpineQueriesAndAnchoredCandidates) {
  BraidConfig cfg;
  cfg.cert_fork_choice = true;
  cfg.depth_finality = false;
  Braid b = forked(cfg);
  // A merge-only ancestor is not on the spine.
  ASSERT_EQ(b.insert(V(61, 60, 61, {1055})).kind, K::Accepted);
  EXPECT_TRUE(b.is_on_spine(H(61)));
  EXPECT_TRUE(b.is_on_spine(H(30)));
  EXPECT_FALSE(b.is_on_spine(H(1055)));
  EXPECT_FALSE(b.is_on_spine(H(999)));
  EXPECT_EQ(b.spine_block_at(45), H(45));
  EXPECT_FALSE(b.spine_block_at(62));
  EXPECT_FALSE(b.anchored_candidates());
  ASSERT_EQ(b.set_certified(50, H(50)), CertifyOutcome::Raised);
  auto cand = b.anchored_candidates();
  ASSERT_TRUE(cand);
  EXPECT_EQ(cand->size(), 12u);  // H(50)..H(61)
  EXPECT_EQ(cand->front(), H(50));
}

TEST(Finality, SummariesAndStats) {
  BraidConfig cfg;
  cfg.final_depth = 5;
  Braid b = Braid::new_with_base(cfg, H(0), 0);
  chain(b, 1, 20);
  ASSERT_EQ(b.insert(V(500, 499, 30)).kind, K::Parked);
  b.drain_ordered();
  auto s = b.recent_summary(4);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s.back().hash, H(20));
  for (const auto& x : s) {
    EXPECT_EQ(x.blue_score, 0u);  // colouring is off
    EXPECT_FALSE(x.is_blue);
  }
  BraidStats st = b.stats();
  EXPECT_EQ(st.records, 20u);
  EXPECT_EQ(st.parked, 1u);
  EXPECT_EQ(st.tips, 1u);
  EXPECT_EQ(st.final_height, 15u);
  EXPECT_EQ(st.finality_margin, 14u);  // 30 - 15 - 1
  EXPECT_EQ(st.order_len, 15u);
  EXPECT_EQ(st.ready, 1u);  // H(16), behind it the rest wait
  EXPECT_GT(st.bitset_bytes, 0u);

  cfg.ghostdag_k = 2;
  Braid g = Braid::new_with_base(cfg, H(0), 41);  // blue scores offset by 42
  ASSERT_EQ(g.insert(V(1, 0, 42)).kind, K::Accepted);
  ASSERT_EQ(g.insert(V(2, 1, 43)).kind, K::Accepted);
  auto gs = g.recent_summary(200);
  ASSERT_EQ(gs.size(), 2u);
  EXPECT_EQ(gs[0].blue_score, 42u);  // a block whose parent is only an anchor: score 0
  EXPECT_EQ(gs[1].blue_score, 43u);
  EXPECT_TRUE(gs[0].is_blue && gs[1].is_blue);
}

}  // namespace
}  // namespace ormek_deruvarav
