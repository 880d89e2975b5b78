#include "ormek_top_sync/block_sync/tip_oracle.hpp"

#include <algorithm>
#include <thread>

#include "ormek_top_base/log.hpp"
#include "ormek_top_sync/block_sync/commit.hpp"
#include "ormek_top_sync/block_sync/fetch.hpp"

namespace ormek_top_sync::block_sync {

OracleStep TipReconciler::apply(P2PSyncState& s, uint64_t o, SyncInstant now) {
  OracleStep step;
  s.oracle_at = now;
  const uint64_t m = s.network_tip;
  auto adopt = [&] {
    s.network_tip = o;
    s.oracle_confirmed = true;
    strikes_ = 0;
    step.save = true;
  };
  if (m == o || s.oracle_confirmed) {
    bool strike = true;
    if (m == 0 || (o <= m && m - o <= 100'000) || o >= m / 2) {
      s.oracle_tip = o;
      if (o > m) {
        adopt();
        strike = false;
      } else if (o > UINT64_MAX - 65'536 || o + 65'536 >= m) {
        strikes_ = 0;
        strike = false;
      }
    }
    if (strike) {
      if (strikes_ < 2) {
        ++strikes_;
      } else {
        // Three readings in a row far below: the chain was reset. Only the target
        // follows; the store's mirrored heights stay until the store itself says so.
        adopt();
        s.chain_reset_pending = true;
        step.clear_cache = true;
      }
    }
    return step;
  }
  // The first reading of the session that differs from the cached seed wins over it.
  std::string line = "[tipfetch] first oracle confirmation this session — adopting " + std::to_string(o) +
                     " over unverified seed " + std::to_string(m);
  if (m > o && m - o >= 2'001) line += " (seed looks poisoned — seed dropped, block store kept)";
  step.log = std::move(line);
  adopt();
  step.clear_cache = true;
  return step;
}

uint64_t next_backoff_secs(uint64_t previous) { return std::min<uint64_t>(std::max<uint64_t>(previous, 2) * 2, 60); }

std::chrono::milliseconds oracle_poll_interval(uint64_t turns) {
  return std::chrono::milliseconds(turns < 15 ? 500 : 800);
}

TipOracleSeams TipOracleSeams::production(std::shared_ptr<const std::atomic<bool>> stop) {
  TipOracleSeams s;
  s.fetch = [] { return fetch_live_tip_blocking(); };
  s.sleep = [stop](std::chrono::milliseconds d) {
    // 200 ms slices, each checking the stop flag.
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stop->load(std::memory_order_acquire)) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now,
                                                                                 std::chrono::milliseconds(200)));
    }
    return false;
  };
  s.persist_tip = [](uint64_t h) { commit::persist_tip(h); };
  s.clear_persisted_tip = [] { commit::clear_persisted_tip(); };
  s.log = [](std::string line) { ormek_top_base::log_line(std::move(line)); };
  s.now = [] { return std::chrono::steady_clock::now(); };
  return s;
}

void run_tip_oracle(const std::shared_ptr<SharedSyncState>& shared, const std::atomic<bool>& stop,
                    const TipOracleSeams& seams) {
  TipReconciler rec;
  uint64_t turns = 0;
  uint64_t backoff = 0;
  while (!stop.load(std::memory_order_acquire)) {
    const std::optional<uint64_t> reading = seams.fetch();
    if (turns < UINT64_MAX) ++turns;
    if (!reading || *reading == 0) {
      backoff = next_backoff_secs(backoff);
      if (!seams.sleep(std::chrono::seconds(backoff))) return;
      continue;
    }
    OracleStep step;
    {
      std::lock_guard lock(shared->mu);
      step = rec.apply(shared->state, *reading, seams.now());
    }
    if (step.log) seams.log(std::move(*step.log));
    if (step.clear_cache) seams.clear_persisted_tip();
    if (step.save) seams.persist_tip(*reading);
    backoff = 0;
    if (!seams.sleep(oracle_poll_interval(turns))) return;
  }
}

}  // namespace ormek_top_sync::block_sync
