// The frontier decisions: unservable re-anchor, recent-window jump, status texts.
#include <gtest/gtest.h>

#include "ormek_top_sync/block_sync/frontier.hpp"

namespace f = ormek_top_sync::block_sync::frontier;
using namespace std::chrono_literals;

// Feeds fixed figures to the frontier decision functions and compares the results and their log
// texts. The functions take their whole state as arguments, so the calls do not depend on one
// another. Thresholds are pinned by a value that just passes and one that just fails, such as 20 s
// against 19 s or 6 higher serves against 5.
TEST(FrontierHealth, UnservableFiresOnlyWithAllConditions) {
  f::Health h;
  h.synced = 4096;
  h.frontier_reqs = 1;
  h.higher_serves = 6;
  h.since_advance = 20s;
  h.peers = 3;
  EXPECT_TRUE(f::unservable_fires(h));
  EXPECT_EQ(f::unservable_check_line(h),
            "[diag] UNSERVABLE-CHECK synced=4096 parked=20s light_mode=false frontier_reqs=1 higher_serves=6 "
            "covering_serves=0 peers=3 → would_fire=true");
  // Copies the firing figures and changes one of them, so each refusal below can be due to that
  // condition alone.
  auto off = [&](auto change) {
    f::Health g = h;
    change(g);
    return f::unservable_fires(g);
  };
  EXPECT_FALSE(off([](f::Health& g) { g.higher_serves = 5; }));
  EXPECT_FALSE(off([](f::Health& g) { g.covering_serves = 1; }));
  EXPECT_FALSE(off([](f::Health& g) { g.frontier_reqs = 0; }));
  EXPECT_FALSE(off([](f::Health& g) { g.since_advance = 19s; }));
  EXPECT_FALSE(off([](f::Health& g) { g.recent_only = true; }));
  EXPECT_EQ(f::unservable_base(4096, 1024), 5120u);
  // The sum saturates; wrapped, it would move the base down to 1,022.
  EXPECT_EQ(f::unservable_base(UINT64_MAX - 1, 1024), UINT64_MAX);
  EXPECT_EQ(f::unservable_line(4096, 3, 6, 0, 5120),
            "[sync] 🚧 UNSERVABLE FRONTIER at h=4096: issued the frontier chunk 3x with ZERO answers while 6 higher "
            "ranges were served — no reachable peer holds this height. Re-anchoring the archive base 0 → 5120. THIS "
            "NODE IS NO LONGER A GENESIS ARCHIVE: heights below 5120 are not held and were never obtainable.");
}

TEST(FrontierHealth, RecentWindowJump) {
  // The window is two chunks deep: 10,000 - 2 * 1,024 = 7,952.
  EXPECT_EQ(f::recent_window_base(100, 10'000, 0, 0, 1024, 2s), 7'952u);
  EXPECT_EQ(f::recent_window_base(100, 10'000, 0, 8'000, 1024, 2s), 8'000u);  // sync_base higher
  EXPECT_EQ(f::recent_window_base(9'000, 10'000, 500, 0, 1024, 2s), 1'524u);  // within the window: base + chunk
  // One millisecond short of the 2 s wait, so no jump yet; the next case has waited long enough
  // but has no gap to jump.
  EXPECT_FALSE(f::recent_window_base(100, 10'000, 0, 0, 1024, 1999ms).has_value());
  EXPECT_FALSE(f::recent_window_base(10'000, 10'000, 0, 0, 1024, 5s).has_value());
  EXPECT_EQ(f::recent_window_line(100, 10'000, 7'952),
            "[sync] gap at frontier 100 (received up to 10000) — base → 7952 (jump to recent window)");
  EXPECT_EQ(f::parked_line(2048, 2048, 3072),
            "[sync] frontier parked at 2048 for 6s — range 2048..3072 was answered but never verified; re-requesting "
            "it (staged look-ahead kept)");
}

TEST(FrontierHealth, StatusTexts) {
  // With no peers, the retry text still shows until 6 s have passed, and the next call crosses
  // that limit.
  EXPECT_EQ(f::status_text(0, 5999ms, 0, 100, 10s, 10s), "no advance 10s @ 0 (gap 100) — retrying exact [0..] from a rotating peer");
  EXPECT_EQ(f::status_text(0, 6s, 0, 100, 10s, 10s),
            "no peers — mesh not grafted (bootstrap/dialing; no backfill peer available)");
  // Both trailing durations were 10 s above. Lowering either one to 5 s silences the text, and so
  // does a closed gap.
  EXPECT_EQ(f::status_text(2, 60s, 50, 100, 10s, 5s), "");
  EXPECT_EQ(f::status_text(2, 60s, 50, 100, 5s, 10s), "");
  EXPECT_EQ(f::status_text(2, 60s, 100, 100, 10s, 10s), "");
  EXPECT_EQ(f::status_text(0, 1s, 0, 0, 0s, 0s), "");
}
