// The node's care of its waiting transactions: the mempool file (read back at the start,
// written at a bounded cadence while the node runs and once more at its stop), the
// mempool journal (what the API accepted, read back at the start and let go of once the
// chain applied it or the node no longer holds it), and the sweep that lets applied transactions go and re-announces the ones still waiting, every
// kSweepEvery final heights and after a peer connects (each at most once per
// MempoolBackend::kReannounceEvery final heights).
//
// Owner: the main loop task. The file is written on the saver's thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "ormek_pipeline/chain_tip.hpp"
#include "ormek_node/mempool/mempool_file.hpp"
#include "ormek_node/mempool/mempool_journal.hpp"
#include "ormek_pipeline/mint/held_txs.hpp"

namespace ormek_narwhal_mempool {
class MempoolBackend;
}

namespace ormek_node::arms {

class MempoolKeeper {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // Final heights between two sweeps of the lane.
  static constexpr uint64_t kSweepEvery = 8;
  // Most transactions one sweep re-announces (the rest wait for the next sweep).
  static constexpr size_t kAnnounceMax = 1024;
  // Shortest time between two writes of the file while running.
  static constexpr std::chrono::milliseconds kWriteEvery{1000};
  // Shortest time between two settles of the journal.
  static constexpr std::chrono::milliseconds kSettleEvery{1000};

  // `journal` (may be null) is shared with the API's mempool port, which appends to it.
  MempoolKeeper(std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> mempool, std::filesystem::path dir,
                std::FILE* err, std::shared_ptr<mempool_journal::Journal> journal = {});

  // The start: the file's and the journal's transactions that `settled` has not applied go
  // through the mempool's usual checks. A damaged file is logged and what can be read is
  // kept; the journal keeps what the mempool now holds.
  void restore(const ormek_state::OrmekState& settled);
  // Each heartbeat: the final height for first-seen entries, the sweep when due (its
  // re-announcements are returned, for the transactions topic), and a write of the file
  // when something changed and kWriteEvery has passed.
  std::vector<ormek_tx::SignedTx> on_heartbeat(const ormek_pipeline::block::ChainTip& tip, const ormek_pipeline::mint::HeldTxs& held, Instant now);
  void peer_connected() { connect_sweep_ = true; }
  // The stop: the file with what is pending and held, written before the node exits.
  void at_stop(const ormek_pipeline::mint::HeldTxs& held);

 private:
  std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> mempool_;
  std::FILE* err_;
  void restore_file(const ormek_state::OrmekState& settled);
  void settle(const ormek_state::OrmekState& settled, const ormek_pipeline::mint::HeldTxs* held);

  std::unique_ptr<mempool_file::Saver> saver_;
  std::shared_ptr<mempool_journal::Journal> journal_;
  Instant settled_at_{};
  std::optional<uint64_t> swept_at_;  // final height of the last sweep
  bool connect_sweep_ = false;
  // (mempool changes, held version) last written. It starts at a fresh mempool's counts, so
  // a node whose mempool never changed has nothing to keep and writes no file.
  std::optional<std::pair<uint64_t, uint64_t>> written_{std::pair<uint64_t, uint64_t>{0, 0}};
  Instant written_at_{};
};

}  // namespace ormek_node::arms
