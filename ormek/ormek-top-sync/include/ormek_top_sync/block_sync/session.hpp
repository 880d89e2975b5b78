// The handle of one sync session. It owns the stop signal; the worker thread runs the
// driver on its own runtime and the tip oracle thread follows the live tip, both with a
// share of the status record. Every operation of the handle returns at once: reads and
// writes try the record's mutex once and give up when it is held. Dropping the handle
// stops the driver (at the top of its next pass) and the oracle, waiting for neither; a
// program that ends calls `wait_for_session_threads` before it returns from main, so no
// session thread is still running while the process's static objects are destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "ormek_top_sync/block_sync/driver.hpp"
#include "ormek_top_sync/block_sync/tip_oracle.hpp"

namespace ormek_top_sync::block_sync {

struct SessionSeams {
  DriverSeams driver;
  // The oracle's seams for its stop flag; empty: no oracle thread.
  std::function<TipOracleSeams(std::shared_ptr<const std::atomic<bool>> stop)> oracle;
  uint64_t workers = 3;  // runtime workers (ORMEK_SYNC_WORKER_THREADS)
  bool snap_set = false;  // ORMEK_SNAP is set to valid text
  // Starts the process's header ledger thread (once per process); empty: no ledger.
  std::function<void()> start_ledger;

  static SessionSeams production();
};

class P2PBlockSync {
 public:
  static P2PBlockSync launch_src(StoreSource source, bool recent_only, SessionSeams seams = SessionSeams::production());
  static P2PBlockSync launch(ormek_block_store::BlockStore store, bool recent_only) {
    return launch_src(StoreSource(std::move(store)), recent_only);
  }
  static P2PBlockSync launch_deferred(std::future<OpenedStore> opened, bool recent_only) {
    return launch_src(StoreSource(std::move(opened)), recent_only);
  }

  P2PBlockSync(P2PBlockSync&&) noexcept = default;
  P2PBlockSync& operator=(P2PBlockSync&&) noexcept;
  P2PBlockSync(const P2PBlockSync&) = delete;
  P2PBlockSync& operator=(const P2PBlockSync&) = delete;
  ~P2PBlockSync();

  // A whole copy, or none while another thread holds the record.
  std::optional<P2PSyncState> poll_state() const;
  // Raises the tip to `height` (0 is ignored); gives up when the record is held.
  void set_known_tip(uint64_t height);
  bool is_recent_only() const;
  void set_light_monitor();
  void request_full_resync();
  // The new blocks so far (emptied), or none while the list is held.
  std::vector<ormek_block_store::StoredBlock> drain_new_blocks();

 private:
  P2PBlockSync() = default;
  void stop() noexcept;

  std::shared_ptr<SessionFlags> flags_;
  std::shared_ptr<std::atomic<bool>> oracle_stop_;
  std::shared_ptr<SharedSyncState> state_;
  std::shared_ptr<NewBlocks> new_blocks_;
};

// The worker and tip oracle threads of every session this process launched that have not
// ended yet.
size_t running_session_threads();
// Waits, at most `budget`, until none is left; false when some still run.
bool wait_for_session_threads(std::chrono::milliseconds budget);

}  // namespace ormek_top_sync::block_sync
