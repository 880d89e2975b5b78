// MempoolBackend: the node's one mempool object. Behind one interface it holds either
// the plain mempool or the sharded braid pool (chosen once, from the environment), and
// beside it a lane for authorised batches.
//
// Thread safety: every operation may be called from any thread at once. The plain
// mempool sits behind one lock (its signature checks run before that lock is taken);
// the braid pool locks per worker; the batch lane has its own lock. No operation holds
// the transaction side's lock and the lane's lock together.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "ormek_braidpool/worker.hpp"
#include "ormek_tx/batch.hpp"
#include "ormek_tx/error.hpp"
#include "ormek_tx/mempool.hpp"
#include "vesk_core/result.hpp"

namespace ormek_narwhal_mempool {

using ormek_braidpool::IngestOutcome;
using ormek_tx::AuthorizedBatch;
using ormek_tx::SignedTx;
using Hash32 = vesk_core::Hash32;

// Most authorised batches the lane holds. Nothing takes batches out of the lane, so a
// bound keeps a stream of valid batches from growing it (and its seen set, which holds
// exactly the queued batches' keys) without limit; beyond it a batch is refused with
// MempoolFull.
inline constexpr size_t kBatchLaneCapacity = 10'000;

class MempoolBackend {
 public:
  enum class Kind { Plain, BraidPool };

  // ORMEK_BRAIDPOOL exactly "1" selects the braid pool with ORMEK_BRAIDPOOL_WORKERS
  // workers (an unsigned 16-bit number with an optional "+"; otherwise the processor
  // count, or 4 when that is unknown), its shard seed random for the process, and
  // announces it on standard error; anything else the plain mempool.
  static std::unique_ptr<MempoolBackend> from_env();
  // Direct construction (tests, tools).
  static std::unique_ptr<MempoolBackend> plain(ormek_tx::Mempool::Limits limits = {});
  static std::unique_ptr<MempoolBackend> braid_pool(ormek_braidpool::ShardedMempool pool);

  // A Shield is never admitted (deposits enter through the shielded bridge); it counts
  // as rejected, for the reason Mempool::shield_refusal() gives.
  IngestOutcome ingest(std::vector<SignedTx> txs);
  // Verifies the batch and queues it unless its authorisation message was queued before.
  // Returns its number of operations, or the verification error, "duplicate batch:
  // already in the mempool", or MempoolFull when the lane is full; on error the lane is
  // unchanged.
  vesk_core::Result<uint64_t, ormek_tx::TxApplyError> ingest_batch(AuthorizedBatch batch);
  std::vector<SignedTx> pull(uint64_t max);
  // pull with the ids the plain mempool computed at admission (none from the braid pool).
  ormek_tx::PulledTxs pull_with_ids(uint64_t max);
  bool contains(const Hash32& id) const;
  uint64_t len() const;

  // Holding until final. The final height the node stands on (set by its main loop):
  // admissions record it as their first-seen height.
  void note_final_height(uint64_t h);
  // The final height at which `id` was first admitted, while the backend still holds
  // the transaction (pending, or pulled into a block that is not final yet); none
  // otherwise, and always none from the braid pool.
  std::optional<uint64_t> first_seen_height(const Hash32& id) const;
  // Puts transactions a dropped block had pulled back at the front of the lane, in
  // their order (plain mempool; the braid pool re-admits them). `ids` beside `txs`.
  void put_back(ormek_tx::PulledTxs txs);
  // Copies of what is pending, in lane order (the braid pool hands none).
  std::vector<SignedTx> pending_copy() const;
  // One sweep over the lane: transactions `applied` names leave it (and their first-seen
  // entries go); of the rest, those announced last at least kReannounceEvery final
  // heights ago (their admission counts as the first announcement) are returned, at most
  // `max`, and count as announced at `final_height`. Plain mempool only.
  std::vector<SignedTx> sweep(const std::function<bool(const Hash32&)>& applied, uint64_t final_height, size_t max);
  // Grows with every change of the transaction side (admission, pull, put back, sweep).
  uint64_t changes() const noexcept { return changes_.load(std::memory_order_relaxed); }
  // The first-seen entry of each id leaves (the transaction was applied).
  void forget(const std::vector<Hash32>& ids);
  // Final heights between two announcements of one waiting transaction.
  static constexpr uint64_t kReannounceEvery = 64;
  uint64_t batch_count() const;
  uint64_t pending_batch_ops() const;

  Kind kind() const noexcept { return sharded_ ? Kind::BraidPool : Kind::Plain; }
  const ormek_braidpool::ShardedMempool* sharded() const noexcept { return sharded_.get(); }

  // The worker count from_env would use for a raw ORMEK_BRAIDPOOL_WORKERS value
  // (nullopt = unset) and the processor count the OS reports.
  static uint64_t workers_setting(const char* raw, unsigned processors);

 private:
  MempoolBackend() = default;

  // Exactly one of these two is set, for the backend's whole life.
  mutable std::mutex plain_mu_;
  std::unique_ptr<ormek_tx::Mempool> plain_;  // guarded by plain_mu_
  std::unique_ptr<ormek_braidpool::ShardedMempool> sharded_;
  struct Seen {
    uint64_t first = 0;      // final height at admission
    uint64_t announced = 0;  // final height of the last announcement
  };
  std::atomic<uint64_t> final_height_{0};
  std::atomic<uint64_t> changes_{0};

  struct KeyHash {
    size_t operator()(const Hash32& h) const;
  };
  mutable std::mutex lane_mu_;
  std::deque<AuthorizedBatch> lane_;                  // guarded by lane_mu_
  std::unordered_set<Hash32, KeyHash> lane_seen_;     // guarded by lane_mu_
  // First-seen entries of the transactions held (pending or in an unsettled block);
  // emptied when it reaches its bound, as the seen set is.
  std::unordered_map<Hash32, Seen, KeyHash> first_seen_;  // guarded by plain_mu_
};

}  // namespace ormek_narwhal_mempool
