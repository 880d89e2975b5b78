// The braid pool: a transaction mempool sharded over N worker queues, each behind its
// own lock. A transaction goes to the worker chosen by a keyed hash of its sender, so one
// sender's transactions queue in arrival order in one place. Duplicates are dropped,
// three per-worker limits apply, signatures are verified in parallel with no worker lock
// held, and pulls take from the workers fairly.
//
// Thread safety: every operation may be called from any number of threads at once; no
// lock covers the whole pool and at most one worker lock is held at a time. Counts read
// by pull, contains and total_len are a momentary view.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "ormek_tx/signed_tx.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_braidpool {

using ormek_tx::SignedTx;
using Hash32 = vesk_core::Hash32;

// The four counters of one ingest call; every input transaction adds one to exactly
// one of them. Callers treat accepted > 0 as "queued for the next block".
struct IngestOutcome {
  uint64_t accepted = 0;    // queued
  uint64_t rejected = 0;    // failed signature verification
  uint64_t duplicates = 0;  // already seen, or repeated within the call
  uint64_t over_limit = 0;  // refused by a limit
  bool operator==(const IngestOutcome&) const = default;
};

struct WorkerLimits {
  uint64_t max_txs = 100'000;            // queued transactions
  uint64_t max_bytes = 268'435'456;      // canonical encoded bytes queued
  uint64_t max_per_sender = 4'096;       // one sender's admitted, unpulled transactions
  bool operator==(const WorkerLimits&) const = default;
};

// Ids a worker remembers so that a pulled transaction submitted again counts as a
// duplicate. Beyond this many the oldest pulled ids are forgotten, so a stream of
// valid junk cannot grow the set without limit.
inline constexpr size_t kSeenCapacity = 1'000'000;

// Sender key of a transaction: its kind's signer field, or 32 zero bytes for kinds
// without one (ShieldedSend, Unshield, Unknown).
Hash32 sender_key(const SignedTx& tx);

class MempoolWorker {
 public:
  MempoolWorker(uint16_t id, WorkerLimits limits, size_t seen_capacity = kSeenCapacity)
      : id_(id), limits_(limits), seen_capacity_(seen_capacity) {}
  MempoolWorker(const MempoolWorker&) = delete;
  MempoolWorker& operator=(const MempoolWorker&) = delete;

  // Up to `max` transactions from the front of the queue, in queue order.
  std::vector<SignedTx> pull(uint64_t max);
  // Whether this worker remembers queueing `id`.
  bool contains(const Hash32& id) const;
  uint64_t len() const;
  uint64_t bytes() const;
  uint64_t sender_count(const Hash32& sender) const;
  uint16_t id() const noexcept { return id_; }
  const WorkerLimits& limits() const noexcept { return limits_; }

 private:
  friend class ShardedMempool;
  // Keyed per process so that chosen ids cannot crowd one bucket. Not noexcept, so the
  // maps store hash codes.
  struct IdHash {
    size_t operator()(const Hash32& h) const;
  };
  struct Queued {
    SignedTx tx;
    Hash32 id;
    Hash32 sender;
    uint64_t len;
  };
  // Guarded by mu_.
  struct Inner {
    std::deque<Queued> queue;
    // Every id this worker queued (true while still queued), and the same ids oldest
    // first for forgetting pulled ones beyond the capacity.
    std::unordered_map<Hash32, bool, IdHash> seen;
    std::deque<Hash32> seen_order;
    // Admitted and not yet pulled or rejected, per sender; entries at 0 are removed,
    // which reads the same as a count of 0.
    std::unordered_map<Hash32, uint64_t, IdHash> per_sender;
    uint64_t bytes = 0;
  };
  void lower_sender(Inner& in, const Hash32& sender);
  void remember(Inner& in, const Hash32& id);

  mutable std::mutex mu_;
  Inner in_;
  uint16_t id_;
  WorkerLimits limits_;
  size_t seen_capacity_;
};

class ShardedMempool {
 public:
  // max(workers, 1) workers with the default limits.
  ShardedMempool(uint16_t workers, const Hash32& shard_seed) : ShardedMempool(workers, shard_seed, WorkerLimits{}) {}
  ShardedMempool(uint16_t workers, const Hash32& shard_seed, WorkerLimits limits,
                 size_t seen_capacity = kSeenCapacity);
  static ShardedMempool with_limits(uint16_t workers, const Hash32& shard_seed, WorkerLimits limits) {
    return ShardedMempool(workers, shard_seed, limits);
  }
  ShardedMempool(ShardedMempool&&) = default;
  ShardedMempool& operator=(ShardedMempool&&) = default;

  // Queues what passes the duplicate, limit and signature checks; drops the rest.
  IngestOutcome ingest(std::vector<SignedTx> txs);
  // Up to `max` transactions, removed from the pool: a fair share from each worker in
  // index order, then the rest from the workers in index order.
  std::vector<SignedTx> pull(uint64_t max);
  bool contains(const Hash32& id) const;
  uint64_t total_len() const;

  // The worker index of a sender key.
  size_t shard_of(const Hash32& sender) const;
  size_t worker_count() const noexcept { return workers_.size(); }
  MempoolWorker& worker(size_t i) { return *workers_[i]; }
  const MempoolWorker& worker(size_t i) const { return *workers_[i]; }

 private:
  std::vector<std::unique_ptr<MempoolWorker>> workers_;
  std::unique_ptr<std::shared_mutex> seed_mu_ = std::make_unique<std::shared_mutex>();
  Hash32 shard_seed_{};  // guarded by *seed_mu_
};

}  // namespace ormek_braidpool
