// Anchored fast-forward: refusals before any write, the one-step move, the frontier check.
#include "ormek_top_sync/block_sync/fast_forward.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ormek_top_sync/spine_origin.hpp"
#include "support.hpp"
#include "vesk_core/hex.hpp"

namespace {

using namespace ormek_top_sync::block_sync::verify;
using K = FastForwardError::Kind;
using sv_test::good_chain;
using sv_test::good_header;

std::string hex(const vesk_core::Hash32& h) { return vesk_core::hex_encode(vesk_core::ByteSpan(h.data(), h.size())); }
vesk_core::Hash32 filled(uint8_t b) {
  vesk_core::Hash32 h;
  h.fill(b);
  return h;
}

TEST(FastForwardError, DisplayTexts) {
  const std::string a(64, 'a'), b(64, 'b');
  struct Case {
    FastForwardError e;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{K::AnchorNotStored, 7, {}, {}, {}}, "anchor block h=7 not stored — cannot authenticate checkpoint"},
      {{K::AnchorMismatch, 9, a, b, {}},
       "anchor MISMATCH at h=9: trusted=" + a + " but stored block hashes to " + b + " (peer served a different chain)"},
      {{K::FrontierUnlinked, 3, {}, {}, "missing (download frontier)"},
       "frontier does not link to the trusted anchor — break at h=3: missing (download frontier)"},
      {{K::CorruptAnchorHash, 5, {}, {}, {}}, "stored hash_hex at anchor h=5 is corrupt hex"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

TEST(AnchoredCheckpoint, RefusalsWriteNothing) {
  sv_test::StoreDir dir;
  auto s = dir.open();
  const auto chain = good_chain(0, 20);
  sv_test::put_trusted(s, chain);
  // Height 21: a row whose hash text is odd-length.
  const auto odd = good_header(21, chain.back().hash());
  sv_test::put_raw_row(s, odd, ormek_block_store::block_hash_text(odd), std::string(63, 'a'));
  const uint64_t before = s.verified;
  struct Case {
    uint64_t height;
    vesk_core::Hash32 trusted;
    FastForwardError error;
  };
  const std::vector<Case> cases = {
      {30, chain[10].hash(), {K::AnchorNotStored, 30, {}, {}, {}}},
      {21, odd.hash(), {K::CorruptAnchorHash, 21, {}, {}, {}}},
      {10, filled(0x11), {K::AnchorMismatch, 10, hex(filled(0x11)), hex(chain[10].hash()), {}}},
  };
  for (const auto& c : cases) {
    auto r = fast_forward_to_anchored_checkpoint(s, c.height, c.trusted, kFastForwardMargin);
    ASSERT_FALSE(r.ok()) << c.height;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(s.verified, before);
  }
}

TEST(AnchoredCheckpoint, OneStepMoveToMarginBelowTheAnchor) {
  // Base 0, verified 10, anchor 100,000 held and allowed by the fold anchor: the watermark
  // moves to 50,000 and the check stops at the missing block there.
  sv_test::StoreDir dir;
  auto s = dir.open();
  sv_test::put_trusted(s, good_chain(0, 10));
  s.set_verified_to(10);
  ASSERT_EQ(s.verified, 10u);
  const auto anchor = good_header(100'000, vesk_core::Hash32{});
  sv_test::put_raw_row(s, anchor, ormek_block_store::block_hash_text(anchor), ormek_block_store::block_hash_text(anchor));
  s.set_fold_anchor(100'000, anchor.hash());
  auto r = fast_forward_to_anchored_checkpoint(s, 100'000, anchor.hash(), 50'000);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, (FastForwardOutcome{100'000, 50'000, 50'000, 0}));
  EXPECT_EQ(s.verified, 50'000u);
  // Heights 10 to 49,999 were never linked: the spine no longer reaches genesis.
  EXPECT_EQ(ormek_top_sync::spine_origin::read(s.db), 50'000u);
}

// A process that ends between the one-step move's two writes: the reopened store never
// reports heights the move jumped over as linked.
TEST(AnchoredCheckpoint, AnEndBetweenTheMovesWritesNeverClaimsTheJumpLinked) {
  sv_test::StoreDir dir;
  const auto anchor = good_header(100'000, vesk_core::Hash32{});
  // Each step runs in a child forked while this process has no thread yet: a store leaves
  // threads behind, and a child forked beside them can inherit a lock one of them held
  // (the allocator's, under ASan) and wait on it for ever.
  const auto in_child = [](const auto& body) {
    const pid_t child = ::fork();
    if (child == 0) {
      body();
      std::_Exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };
  ASSERT_EQ(in_child([&] {
              auto s = dir.open();
              sv_test::put_trusted(s, good_chain(0, 10));
              s.set_verified_to(10);
              sv_test::put_raw_row(s, anchor, ormek_block_store::block_hash_text(anchor),
                                   ormek_block_store::block_hash_text(anchor));
              s.set_fold_anchor(100'000, anchor.hash());
              if (!s.sync_wal().ok()) std::_Exit(2);
            }),
            0);
  ASSERT_EQ(in_child([&] {
              auto s = dir.open();
              ormek_block_store::g_pause_point.store([](std::string_view p) {
                if (p == "fast-forward-move") std::_Exit(0);
              });
              (void)fast_forward_to_anchored_checkpoint(s, 100'000, anchor.hash(), 50'000);
              std::_Exit(3);  // the point was never reached
            }),
            0);
  auto s = dir.open();
  const uint64_t from = ormek_top_sync::spine_origin::linkage_from(s.db, 0);
  EXPECT_TRUE(s.verified <= 10 || from >= s.verified) << "verified " << s.verified << ", linked from " << from;
}

TEST(AnchoredCheckpoint, FrontierCheckBudgetIsMarginPlusTheDistanceToTheAnchor) {
  sv_test::StoreDir dir;
  auto s = dir.open();
  const auto chain = good_chain(0, 40);
  sv_test::put_trusted(s, chain);
  struct Case {
    uint64_t verified, anchor, margin;
    FastForwardOutcome out;
  };
  const std::vector<Case> cases = {
      {0, 20, 5, {20, 15, 25, 10}},   // moved to 15, then 5 + (20 - 15) heights
      {30, 20, 5, {20, 30, 35, 5}},   // already past the anchor: no move, the margin only
      {0, 38, 50, {38, 0, 41, 41}},   // saturates at 0; stops at the download frontier
  };
  for (const auto& c : cases) {
    s.verified = c.verified;
    auto r = fast_forward_to_anchored_checkpoint(s, c.anchor, chain[c.anchor].hash(), c.margin);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, c.out) << c.verified << " " << c.anchor;
  }
}

TEST(AnchoredCheckpoint, TargetSaturatesAndTheBaseWins) {
  sv_test::StoreDir dir;
  auto s = dir.open();
  const auto chain = good_chain(1'000, 1'010);
  sv_test::put_trusted(s, chain);
  s.set_base(1'000);
  // Anchor 1,005 with margin 50,000: max(1,000, 0) is the target; the check covers the rest.
  auto r = fast_forward_to_anchored_checkpoint(s, 1'005, chain[5].hash(), 50'000);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->bulk_below, 1'000u);
  EXPECT_EQ(r->verified_to, 1'011u);
  EXPECT_EQ(r->frontier_checked, 11u);
}

TEST(AnchoredCheckpoint, FrontierCheckOutcomes) {
  // 0..9 linked; 10 names a foreign parent; 11..12 link to 10.
  auto chain = good_chain(0, 9);
  auto tail = good_chain(10, 12, vesk_core::Hash32{0x42});
  chain.insert(chain.end(), tail.begin(), tail.end());
  struct Case {
    uint64_t anchor;
    bool ok;
    uint64_t break_height;
  };
  const std::vector<Case> cases = {
      {10, false, 10},  // the break at the anchor itself
      {12, false, 10},  // below the anchor
      {5, true, 0},     // the check's watermark passes the anchor before the break
  };
  for (const auto& c : cases) {
    sv_test::StoreDir dir;
    auto s = dir.open();
    sv_test::put_trusted(s, chain);
    auto r = fast_forward_to_anchored_checkpoint(s, c.anchor, chain[c.anchor].hash(), kFastForwardMargin);
    ASSERT_EQ(r.ok(), c.ok) << c.anchor;
    if (c.ok) {
      EXPECT_EQ(r->verified_to, 10u);
    } else {
      EXPECT_EQ(r.error().kind, K::FrontierUnlinked);
      EXPECT_EQ(r.error().height, c.break_height);
      EXPECT_NE(r.error().reason.find("parent linkage broken at h=10"), std::string::npos) << r.error().reason;
      EXPECT_EQ(s.verified, 10u);  // the check's progress stays
    }
  }
}

TEST(AnchoredCheckpoint, MissingBlockBelowTheAnchorIsNoRefusal) {
  sv_test::StoreDir dir;
  auto s = dir.open();
  const auto chain = good_chain(0, 10);
  sv_test::put_trusted(s, std::vector(chain.begin(), chain.begin() + 6));
  sv_test::put_trusted(s, std::vector(chain.begin() + 8, chain.end()));
  auto r = fast_forward_to_anchored_checkpoint(s, 10, chain[10].hash(), kFastForwardMargin);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->verified_to, 6u);
}

TEST(AuthenticatedSnapshot, AdoptsOnlyTheAuthenticatedAnchor) {
  const auto h = filled(0x5a), other = filled(0x5b);
  struct Case {
    uint64_t sh;
    vesk_core::Hash32 s_hash;
    bool ok;
  };
  const std::vector<Case> cases = {{100'000, h, true}, {100'000, other, false}, {99'999, h, false}};
  for (const auto& c : cases) {
    sv_test::StoreDir dir;
    {
      auto s = dir.open();
      auto r = fast_forward_from_authenticated_snapshot(s, c.sh, c.s_hash, 100'000, h, kFastForwardMargin);
      ASSERT_EQ(r.ok(), c.ok) << c.sh;
      if (!c.ok) {
        EXPECT_EQ(r.error(), (FastForwardError{K::AnchorMismatch, 100'000, hex(h), hex(c.s_hash), {}}));
        EXPECT_FALSE(s.fold_anchor);
        EXPECT_EQ(s.verified, 0u);
        continue;
      }
      EXPECT_EQ(*r, 50'000u);
    }
    auto reopened = dir.open();  // both persisted
    EXPECT_EQ(reopened.fold_anchor, (ormek_block_store::FoldAnchor{100'000, h}));
    EXPECT_EQ(reopened.verified, 50'000u);
  }
}

}  // namespace
