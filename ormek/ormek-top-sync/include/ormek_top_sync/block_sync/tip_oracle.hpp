// The tip oracle: follows the operators' live tip for one session. A reading is not
// signed, so it only moves the sync's target (`network_tip`, `oracle_tip`) and the tip
// cache; the heights that mirror the store are never lowered by it. A reading far below
// a confirmed tip must come three times in a row (strikes) before the tip follows it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ormek_top_sync/block_sync/sync_state.hpp"

namespace ormek_top_sync::block_sync {

// What one reading asks of the caller once the state's lock is released.
struct OracleStep {
  bool clear_cache = false;  // clear the tip cache file (before saving)
  bool save = false;         // save the reading to the tip cache
  std::optional<std::string> log;
};

// The reconciliation of readings with the state, and its strike count.
class TipReconciler {
 public:
  // Applies reading `o` (not 0) to `s` under the caller's lock.
  OracleStep apply(P2PSyncState& s, uint64_t o, SyncInstant now);
  uint32_t strikes() const { return strikes_; }

 private:
  uint32_t strikes_ = 0;
};

// Seconds to wait after a failed reading: min(max(previous, 2) × 2, 60).
uint64_t next_backoff_secs(uint64_t previous);
// The pause after a good reading: 500 ms for the first 15 turns, then 800 ms.
std::chrono::milliseconds oracle_poll_interval(uint64_t turns);

struct TipOracleSeams {
  std::function<std::optional<uint64_t>()> fetch;  // one live-tip reading
  // Sleeps up to `d`; false when the oracle was stopped meanwhile.
  std::function<bool(std::chrono::milliseconds d)> sleep;
  std::function<void(uint64_t)> persist_tip;
  std::function<void()> clear_persisted_tip;
  std::function<void(std::string)> log;
  std::function<SyncInstant()> now;

  // The live mirrors, the tip cache file, the dashboard log, 200 ms sleep slices.
  static TipOracleSeams production(std::shared_ptr<const std::atomic<bool>> stop);
};

// The oracle's loop; returns once `stop` is set (seen between turns and inside sleeps).
void run_tip_oracle(const std::shared_ptr<SharedSyncState>& shared, const std::atomic<bool>& stop,
                    const TipOracleSeams& seams);

}  // namespace ormek_top_sync::block_sync
