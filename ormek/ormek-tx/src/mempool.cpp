/*
 * Holds the transactions waiting for a block: check() computes ids and signature verdicts for a
 * list and sets aside repeats, admit() queues what passes in a bounded first-in, first-out lane,
 * and the pull methods take from its front. The set of seen ids is apart from the lane, so an id
 * stays known after its transaction is pulled. Both the id set and the duplicate scan in check()
 * hash with one pair of random keys drawn once per process.
 */
#include "ormek_tx/mempool.hpp"

#include <algorithm>
#include <bit>

#include "vesk_core/random.hpp"

namespace ormek_tx {
namespace {

// Each step can be undone (a shift-xor, a multiplication by an odd number), so two different
// inputs give two different outputs; zero stays zero.
uint64_t mix(uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

struct ProcessKeys {
  uint64_t k0, k1;
  ProcessKeys() : k0(vesk_core::os_random_u64()), k1(vesk_core::os_random_u64()) {}
};
// Drawn on first use and fixed from then on; a set whose hash keys changed would no longer find
// the ids it holds.
const ProcessKeys& process_keys() {
  static const ProcessKeys keys;
  return keys;
}

}  // namespace

size_t Mempool::IdHash::operator()(const Hash32& id) const noexcept {
  // All 32 bytes count: each half of the id is chained through mix() with its own key, then the
  // halves are joined.
  uint64_t a = vesk_core::load_le64(id.data()), b = vesk_core::load_le64(id.data() + 8);
  uint64_t c = vesk_core::load_le64(id.data() + 16), d = vesk_core::load_le64(id.data() + 24);
  return size_t(mix(mix(a ^ k0) + b) ^ mix(mix(c ^ k1) + d));
}

// Reports a full lane alone; duplicates, invalid signatures and refused Shields stay as counts in
// the outcome and give no error here.
std::optional<TxApplyError> IngestOutcome::refusal() const {
  if (full == 0) return std::nullopt;
  return TxApplyError::mempool_full(cap);
}

Mempool::Mempool(Limits limits)
    : limits_(limits),
      seen_(16, IdHash{process_keys().k0, process_keys().k1}),
      batch_seen_(16, IdHash{process_keys().k0, process_keys().k1}) {}

// Uses no member of the pool, so the costly signature work can run before the owner takes the lock
// it holds for admit().
CheckedTxs Mempool::check(std::vector<SignedTx> txs, unsigned processors) {
  CheckedTxs out;
  // Ids and verdicts in one pass on every processor; the later copies of an id are then
  // set aside in input order (their verdicts dropped, the first copy's kept).
  IdsAndVerdicts iv = ids_and_verdicts_parallel(txs, processors);
  const size_t n = txs.size();
  std::vector<char> later(n, 0);
  size_t copies = 0;
  if (n > 1) {
    // Open addressing over the list's own ids (index + 1 a slot, at most half full).
    const size_t mask = std::bit_ceil(2 * n) - 1;
    // Three transactions give bit_ceil(6) = 8 slots and mask 7; at least half stay zero, so the
    // probe below is sure to end.
    std::vector<size_t> slot(mask + 1, 0);
    const IdHash hash{process_keys().k0, process_keys().k1};
    for (size_t i = 0; i < n; ++i) {
      size_t at = hash(iv.ids[i]) & mask;
      while (slot[at] != 0 && iv.ids[slot[at] - 1] != iv.ids[i]) at = (at + 1) & mask;
      if (slot[at] != 0) {
        later[i] = 1;
        ++copies;
      } else {
        slot[at] = i + 1;
      }
    }
  }
  out.in_call_duplicates = copies;
  if (copies == 0) {
    out.txs = std::move(txs);
    out.ids = std::move(iv.ids);
    out.valid = std::move(iv.valid);
    return out;
  }
  out.txs.reserve(n - copies);
  out.ids.reserve(n - copies);
  out.valid.reserve(n - copies);
  for (size_t i = 0; i < n; ++i) {
    if (later[i]) continue;
    out.txs.push_back(std::move(txs[i]));
    out.ids.push_back(iv.ids[i]);
    out.valid.push_back(iv.valid[i]);
  }
  return out;
}

TxApplyError Mempool::shield_refusal() {
  return TxApplyError::shielded_rejected("deposits enter through the shielded bridge, which checks the note opening");
}

// The tests run in order, so a repeated id with a bad signature counts as a duplicate, not as
// invalid. Ids enter the seen set only when their transaction is queued: one refused as invalid or
// for lack of room can be offered again.
IngestOutcome Mempool::admit(CheckedTxs&& c) {
  IngestOutcome o;
  o.cap = limits_.lane;
  o.duplicates = c.in_call_duplicates;
  std::vector<size_t> verified;
  verified.reserve(c.txs.size());
  if (c.ids.size() != c.txs.size()) {  // not made by check(): admit nothing
    o.invalid += c.txs.size();
    return o;
  }
  for (size_t i = 0; i < c.txs.size(); ++i) {
    if (c.txs[i].tx.kind() == TxKind::Shield) {
      ++o.shield_refused;
    } else if (!seen_.empty() && seen_.count(c.ids[i])) {
      ++o.duplicates;
    } else if (i >= c.valid.size() || !c.valid[i]) {
      ++o.invalid;
    } else {
      verified.push_back(i);
    }
  }
  // Emptied after the duplicate test above, so this list was still measured against the full set.
  if (seen_.size() >= limits_.seen) seen_.clear();
  // Buckets for the whole bound at the first admission, kept through every emptying: the
  // set never rehashes up to a million ids under its owner's lock, which the minting
  // tick's pull also waits for.
  if (!verified.empty() && seen_.bucket_count() < limits_.seen) seen_.reserve(limits_.seen);
  // put_back() can leave the lane above its limit, and the subtraction would then wrap round to a
  // huge room.
  size_t room = pending_.size() >= limits_.lane ? 0 : limits_.lane - pending_.size();
  size_t n = std::min(room, verified.size());
  for (size_t k = 0; k < n; ++k) {
    size_t i = verified[k];
    seen_.insert(c.ids[i]);
    pending_.push_back(Pending{std::move(c.txs[i]), c.ids[i]});
  }
  admitted_total_ += n;
  o.accepted = n;
  o.full = verified.size() - n;
  return o;
}

// A ring whose size is a power of two (64, then doubled), which lets a mask replace the modulo:
// with 64 slots, head 60 and 10 held, the next goes to 70 & 63 = 6. Growing lays the entries out
// from slot 0 in queue order, hence the head reset.
void Mempool::Lane::push_back(Pending p) {
  if (count_ == slots_.size()) {
    std::vector<Pending> grown(std::max<size_t>(64, 2 * slots_.size()));
    for (size_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_ = std::move(grown);
    head_ = 0;
  }
  slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(p);
  ++count_;
}

std::vector<SignedTx> Mempool::pull(size_t max) { return pull_with_ids(max).txs; }

PulledTxs Mempool::pending_copy() const {
  PulledTxs out;
  out.txs.reserve(pending_.size());
  out.ids.reserve(pending_.size());
  for (size_t i = 0; i < pending_.size(); ++i) {
    out.txs.push_back(pending_.at(i).tx);
    out.ids.push_back(pending_.at(i).id);
  }
  return out;
}

// Leaves the seen set alone, since pulling did not remove these ids from it. The lane limit is not
// applied here, and entries beyond the shorter of the two lists are dropped.
void Mempool::put_back(PulledTxs txs) {
  const size_t back = std::min(txs.txs.size(), txs.ids.size());
  if (back == 0) return;
  // The returned transactions first, then the lane as it was.
  Lane lane;
  for (size_t i = 0; i < back; ++i) lane.push_back(Pending{std::move(txs.txs[i]), txs.ids[i]});
  while (pending_.size() > 0) {
    lane.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
  pending_ = std::move(lane);
}

PulledTxs Mempool::pull_with_ids(size_t max) {
  size_t k = std::min(max, pending_.size());
  PulledTxs out;
  out.txs.reserve(k);
  out.ids.reserve(k);
  for (size_t i = 0; i < k; ++i) {
    out.txs.push_back(std::move(pending_.front().tx));
    out.ids.push_back(pending_.front().id);
    pending_.pop_front();
  }
  return out;
}

// Also true for a transaction already pulled, until the set is next emptied.
bool Mempool::contains(const Hash32& id) const { return !seen_.empty() && seen_.count(id) != 0; }

}  // namespace ormek_tx
