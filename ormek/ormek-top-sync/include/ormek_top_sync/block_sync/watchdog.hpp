// The driver's recoveries: the no-progress watchdog with its frontier self-heal, and the
// full resync asked for through the session handle.
//
// The watchdog runs after a verification pass that found no spine break. Once the
// verified watermark has not risen for `watchdog_secs`, a held block above the synced
// watermark is a stuck frontier (an unfillable hole) and peers that keep serving the
// frontier range (a peer connected and 4 frontier answers) a wedged one. While peers
// serve it, the first three verdicts of an episode roll the frontier back by 4,096
// heights and refetch (the episode ends when verification passes the stuck height, not
// when the clock a heal restarted is merely young again); otherwise the verdict is published as a spine break ("STALL" or
// "WEDGE"), logged once. Recent-only mode never shows a verdict. The rollback runs after
// the status record's lock is released.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ormek_block_store/store.hpp"
#include "ormek_top_sync/block_sync/sync_state.hpp"
#include "ormek_top_sync/block_sync/verify_pass.hpp"

namespace ormek_top_sync::block_sync {

struct WatchdogLane {
  uint32_t wedge_heals = 0;  // self-heals in this episode
  // The frontier the last self-heal found stuck. A heal restarts the stall clock itself,
  // so a quiet step ends the episode only once verification has passed this height.
  uint64_t healed_at = 0;
  bool heal_pending = false;  // a rollback happened; the range bookkeeping reset is due
};

// One watchdog step at `now`; true when it rolled the frontier back (`heal_pending` is
// set before the rollback: the caller then resets its range bookkeeping with
// `reset_after_self_heal`, also when a failure cut the step short).
bool run_watchdog(WatchdogLane& wd, VerifyLane& lane, ormek_block_store::BlockStore& store, SharedSyncState& shared,
                  uint32_t frontier_served, uint64_t watchdog_secs, SyncInstant now,
                  const std::function<void(std::string)>& log);

struct DriverContext;
// Drops every range claim and peer rest, zeroes the frontier answers and restarts the
// frontier and stall clocks at `now`.
void reset_after_self_heal(DriverContext& ctx, SyncInstant now);
// The watchdog after a clean verification pass, inside the pass's guard.
bool watchdog_step(DriverContext& ctx, SyncInstant now);

// A full resync asked for through the handle (a loop-top check, after the chain reset):
// watermarks, range claims and the earlier snapshot's skeleton (`clear_skeleton`, when
// set) dropped.
void full_resync_check(DriverContext& ctx, const std::function<void()>& clear_skeleton = {});

}  // namespace ormek_top_sync::block_sync
