#include "ormek_top_sync/block_sync/watchdog.hpp"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "ormek_top_sync/block_sync/driver.hpp"
#include "ormek_top_sync/gap_sync.hpp"

namespace ormek_top_sync::block_sync {

namespace {
constexpr uint64_t kRollback = 4096;
constexpr uint32_t kMaxHeals = 3;
}  // namespace

bool run_watchdog(WatchdogLane& wd, VerifyLane& lane, ormek_block_store::BlockStore& store, SharedSyncState& shared,
                  uint32_t frontier_served, uint64_t watchdog_secs, SyncInstant now,
                  const std::function<void(std::string)>& log) {
  // A wipe, resync or rebase lowered the verified watermark: verification starts over from
  // there, and its progress must count, so the stall clock starts again now.
  if (store.verified < lane.verified_seen) {
    lane.verified_seen = store.verified;
    lane.verified_at = now;
  }
  const uint64_t f = store.synced;
  const uint64_t b = store.best_height;
  const auto stalled = now > lane.verified_at ? now - lane.verified_at : SyncInstant::duration::zero();
  std::optional<std::string> heal_verdict;
  std::optional<std::string> line;
  {
    std::lock_guard lock(shared.mu);
    P2PSyncState& s = shared.state;
    const bool served = s.peers != 0 && frontier_served >= 4;
    const auto verdict = gap_sync::watchdog_verdict(f, b, served, stalled, std::chrono::seconds(watchdog_secs));
    if (!verdict) {
      s.spine_break.reset();
      lane.break_reported = false;
      // Right after a heal the clock is young because the heal restarted it, and the
      // refetch re-verifies heights below the stuck one: only passing it ends the episode,
      // else a wedge would be healed for ever and never shown.
      if (wd.wedge_heals == 0 || store.verified > wd.healed_at) {
        wd.wedge_heals = 0;
        s.wedge_heals = 0;
      }
      return false;
    }
    if (s.recent_only) {
      s.spine_break.reset();
      lane.break_reported = false;
      return false;
    }
    if (served && wd.wedge_heals < kMaxHeals) {
      ++wd.wedge_heals;
      wd.healed_at = f;
      s.spine_break.reset();
      s.wedge_heals = wd.wedge_heals;
      lane.break_reported = false;
      heal_verdict = verdict->first;
    } else {
      if (!lane.break_reported) {
        lane.break_reported = true;
        line = fmt::format("[sync] ✗ SPINE BREAK ({}) — {}", f < b ? "STALL" : "WEDGE", verdict->first);
      }
      s.spine_break_height = f;
      s.spine_break = verdict->first;
      s.wedge_heals = wd.wedge_heals;
    }
  }
  if (line) log(std::move(*line));
  if (!heal_verdict) return false;
  // The rollback deletes up to 74,096 index entries: never under the status lock.
  wd.heal_pending = true;
  const uint64_t r = store.rollback_frontier(kRollback);
  log(fmt::format("[sync] 🔧 frontier WEDGE self-heal #{} — honest headers refuse to splice at h={} ({}); rolled local "
                  "frontier back to h={}, refetching clean",
                  wd.wedge_heals, f, *heal_verdict, r));
  return true;
}

void reset_after_self_heal(DriverContext& ctx, SyncInstant now) {
  ctx.watchdog.heal_pending = false;
  ctx.sync_store->clear_ranges();
  ctx.book.cooldown_until.clear();
  ctx.answer_book.cooldown_until.clear();
  ctx.answer_book.frontier_served = 0;
  ctx.synced_at_advance = ctx.store->synced;
  ctx.book.synced = ctx.store->synced;
  ctx.book.last_advance = now;
  ctx.lane.verified_seen = ctx.store->verified;
  ctx.lane.verified_at = now;
}

bool watchdog_step(DriverContext& ctx, SyncInstant now) {
  return run_watchdog(ctx.watchdog, ctx.lane, *ctx.store, *ctx.shared, ctx.answer_book.frontier_served,
                      ctx.config.watchdog_secs, now, ctx.log);
}

void full_resync_check(DriverContext& ctx, const std::function<void()>& clear_skeleton) {
  if (!ctx.flags->full_resync_request.exchange(false)) return;
  const uint64_t s = ctx.store->synced;
  ctx.store->reset_watermarks();
  ctx.sync_store->clear_ranges();
  if (clear_skeleton) clear_skeleton();
  ctx.book.synced = ctx.store->synced;
  // The frontier's progress clock restarts at the new height, as after any wipe.
  ctx.synced_at_advance = ctx.store->synced;
  ctx.book.last_advance = std::chrono::steady_clock::now();
  const std::string line =
      fmt::format("⟳ RESYNC — watermarks zeroed (synced_to {} → 0), range claims cleared; sync restarts from base\n", s);
  std::fputs(line.c_str(), stderr);
  std::lock_guard lock(ctx.shared->mu);
  ctx.shared->state.synced_to = 0;
  ctx.shared->state.verified_to = 0;
}

}  // namespace ormek_top_sync::block_sync
