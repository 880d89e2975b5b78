// Mempool: the plain pool of signed transactions waiting for a block: one FIFO lane,
// deduplication by transaction id, a signature check of every newcomer on all
// processors, and a fixed capacity.
//
// Thread safety: a Mempool does no locking of its own; its owner (the node's mempool
// front) serialises every member call. Mempool::check is static and touches no pool, so
// the expensive signature check runs before the owner takes its lock:
//
//   auto checked = Mempool::check(std::move(txs));   // no lock, all processors
//   { lock; outcome = pool.admit(std::move(checked)); }
//
// Nothing is dropped silently: every input transaction lands in exactly one count.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <optional>
#include <unordered_set>
#include <vector>

#include "ormek_tx/batch.hpp"

namespace ormek_tx {

struct IngestOutcome {
  uint64_t accepted = 0;    // appended to the lane
  uint64_t invalid = 0;     // failed the signature check
  uint64_t duplicates = 0;  // id already admitted, or a second copy within the same call
  uint64_t full = 0;        // valid but refused for want of room
  uint64_t shield_refused = 0;  // kind Shield: deposits enter through the shielded bridge only
  // Compares the five counts.
  bool operator==(const IngestOutcome& o) const {
    return accepted == o.accepted && invalid == o.invalid && duplicates == o.duplicates && full == o.full &&
           shield_refused == o.shield_refused;
  }

  // MempoolFull { cap } when any transaction was refused for want of room.
  std::optional<TxApplyError> refusal() const;
  uint64_t cap = 0;  // the lane capacity the refusal names
};

// Transactions taken from the pool with their ids (`ids[i]` is OrmekTx::hash of
// `txs[i].tx`, as admission computed it); `ids` is empty where a pool does not keep them.
struct PulledTxs {
  std::vector<SignedTx> txs;
  std::vector<Hash32> ids;
};

// Transactions with their ids and signature verdicts, ready for admission.
struct CheckedTxs {
  std::vector<SignedTx> txs;
  std::vector<Hash32> ids;
  std::vector<bool> valid;
  uint64_t in_call_duplicates = 0;  // later copies of an id met earlier in the same list
};

class Mempool {
 public:
  // Why a Shield is refused: only the shielded bridge, which checks the note opening,
  // may bring a deposit in.
  static TxApplyError shield_refusal();
  static constexpr size_t kLaneCapacity = 100'000;
  static constexpr size_t kSeenLimit = 1'000'000;

  // The capacities; the node always uses the defaults (smaller ones serve tests).
  struct Limits {
    size_t lane = kLaneCapacity;
    size_t seen = kSeenLimit;
  };

  Mempool() : Mempool(Limits{}) {}
  explicit Mempool(Limits limits);
  Mempool(const Mempool&) = delete;
  Mempool& operator=(const Mempool&) = delete;
  Mempool(Mempool&&) = default;
  Mempool& operator=(Mempool&&) = default;

  // Computes ids and checks signatures in parallel (processors 0 = all the OS reports),
  // then sets aside later copies of an id within the list, keeping the first copy and its
  // verdict. Static: run it without holding the pool's lock.
  static CheckedTxs check(std::vector<SignedTx> txs, unsigned processors = 0);
  // Admission, in input order: a Shield is refused (shield_refused), an id already seen
  // is a duplicate (whatever its signature), a failed check is invalid, then the seen set is emptied once it holds
  // kSeenLimit ids, then valid transactions are appended while there is room; the rest
  // count as full. Only admitted ids are recorded. What is not admitted stays in
  // `checked`, so that an owner holding a lock can free it after letting go.
  IngestOutcome admit(CheckedTxs&& checked);
  // check + admit in one call (for owners that hold no lock during ingest).
  IngestOutcome ingest(std::vector<SignedTx> txs, unsigned processors = 0) {
    return admit(check(std::move(txs), processors));
  }

  // Removes and returns up to `max` transactions from the front, in lane order. Pulled
  // ids stay in the seen set.
  std::vector<SignedTx> pull(size_t max);
  // pull, with the ids admission computed (a minting tick need not hash them again).
  PulledTxs pull_with_ids(size_t max);
  // True when `id` was admitted since the seen set was last emptied.
  bool contains(const Hash32& id) const;
  // Copies of the pending transactions with their ids, in lane order; the lane is kept.
  PulledTxs pending_copy() const;
  // Puts pulled transactions (with the ids admission gave them) back at the front of the
  // lane, ahead of what is pending, in their order: a block that carried them was
  // dropped. The seen set is not touched; the lane's capacity is not enforced, as these
  // held room in the lane before they were pulled.
  void put_back(PulledTxs txs);
  // Calls `f(tx, id)` for every pending transaction, in lane order.
  template <class F>
  void for_each_pending(F f) const {
    for (size_t i = 0; i < pending_.size(); ++i) f(pending_.at(i).tx, pending_.at(i).id);
  }
  // Removes every pending transaction whose id `drop` names; returns how many.
  template <class Pred>
  size_t drop_pending_if(Pred drop) {
    const size_t n = pending_.size();
    size_t dropped = 0;
    for (size_t i = 0; i < n; ++i) {
      Pending p = std::move(pending_.front());
      pending_.pop_front();
      if (drop(p.id)) {
        ++dropped;
        continue;
      }
      pending_.push_back(std::move(p));
    }
    return dropped;
  }

  size_t pending_len() const noexcept { return pending_.size(); }
  size_t seen_len() const noexcept { return seen_.size(); }
  uint64_t admitted_total() const noexcept { return admitted_total_; }

 private:
  // Keyed with per-process random keys so that chosen ids cannot crowd one bucket.
  struct IdHash {
    uint64_t k0, k1;
    size_t operator()(const Hash32& id) const noexcept;
  };

  Limits limits_;
  struct Pending {
    SignedTx tx;
    Hash32 id;
  };
  // The lane, first in first out: a ring of slots (a power of two, grown by doubling,
  // never shrunk). A queue of separate allocations would take one per transaction
  // admitted and free it at the pull, under the owner's lock both times.
  class Lane {
   public:
    size_t size() const noexcept { return count_; }
    void push_back(Pending p);
    Pending& front() noexcept { return slots_[head_]; }
    const Pending& at(size_t i) const noexcept { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    void pop_front() noexcept {
      head_ = (head_ + 1) & (slots_.size() - 1);
      --count_;
    }

   private:
    std::vector<Pending> slots_;
    size_t head_ = 0, count_ = 0;
  };
  Lane pending_;
  std::unordered_set<Hash32, IdHash> seen_;
  uint64_t admitted_total_ = 0;
  // Authorised-batch lane: created empty; no operation here touches it.
  std::deque<AuthorizedBatch> batches_;
  std::unordered_set<Hash32, IdHash> batch_seen_;
  uint64_t batches_total_ = 0;
};

}  // namespace ormek_tx
