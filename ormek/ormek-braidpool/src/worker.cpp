/*
 * Admits transactions into sharded queues and hands them out again. Ingest groups its input by
 * shard, then treats one worker at a time in two locked passes with signature checks between them:
 * the first reserves a sender slot, the second queues the transaction or returns the slot. Pull
 * lowers the same sender count and byte total, but leaves the id in the seen map marked as no
 * longer queued, which is what lets a later remember call forget it.
 */
#include "ormek_braidpool/worker.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "ormek_tx/batch.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/random.hpp"

namespace ormek_braidpool {
namespace {

// Exactly 15 bytes: the buffer size and the offsets 15 and 47 in shard_of are written for this
// length and must change with it.
constexpr std::string_view kShardLabel = "ORMEK/WORKER/V1";

struct Keys {
  uint64_t k0, k1;
  Keys() : k0(vesk_core::os_random_u64()), k1(vesk_core::os_random_u64()) {}
};
// The static is initialised once even when several threads arrive first together. The keys must
// then stay fixed, since a map finds an id only under the hash it was inserted with.
const Keys& keys() {
  static const Keys k;
  return k;
}

}  // namespace

// Mixes the four 64-bit words of the id in two wide products and folds both halves of each into
// the result. Two ids with equal codes cost only time, as the maps still compare whole keys.
size_t MempoolWorker::IdHash::operator()(const Hash32& h) const {
  uint64_t w[4];
  std::memcpy(w, h.data(), 32);
  const Keys& k = keys();
  unsigned __int128 a = (unsigned __int128)(w[0] ^ k.k0) * (w[1] ^ k.k1 ^ 0x9E3779B97F4A7C15ull);
  unsigned __int128 b = (unsigned __int128)(w[2] ^ k.k1) * (w[3] ^ k.k0 ^ 0xA0761D6478BD642Full);
  return size_t(uint64_t(a) ^ uint64_t(a >> 64) ^ uint64_t(b) ^ uint64_t(b >> 64));
}

// All kinds without a payer share the zero key, so they land on one worker and count against one
// sender limit.
Hash32 sender_key(const SignedTx& tx) {
  const auto* payer = tx.tx.payer();
  return payer ? Hash32(*payer) : Hash32{};
}

// ---- MempoolWorker ---------------------------------------------------------------

void MempoolWorker::lower_sender(Inner& in, const Hash32& sender) {
  // The caller holds the worker's lock. Erasing at 1 keeps the map down to senders that still have
  // a slot.
  auto it = in.per_sender.find(sender);
  if (it == in.per_sender.end()) return;
  if (it->second <= 1) in.per_sender.erase(it);
  else --it->second;
}

// The caller holds the lock and has checked that the id is not in the map; a second call for the
// same id would list it twice in the order queue.
void MempoolWorker::remember(Inner& in, const Hash32& id) {
  in.seen.emplace(id, true);
  in.seen_order.push_back(id);
  // Forget the oldest ids beyond the capacity, skipping (and keeping) those still
  // queued: a queued id must stay known or a second copy could queue beside it.
  size_t budget = in.seen_order.size();
  // The budget limits the loop to one pass over the order queue. Without it, a worker whose ids
  // are all queued would rotate them forever; with capacity 4 and six queued ids, the pass ends
  // and the map stays at six.
  while (in.seen.size() > seen_capacity_ && budget-- > 0) {
    Hash32 old = in.seen_order.front();
    in.seen_order.pop_front();
    auto it = in.seen.find(old);
    if (it == in.seen.end()) continue;
    if (it->second) {
      in.seen_order.push_back(old);
      continue;
    }
    in.seen.erase(it);
  }
}

std::vector<SignedTx> MempoolWorker::pull(uint64_t max) {
  std::vector<SignedTx> out;
  std::lock_guard lock(mu_);
  uint64_t n = std::min<uint64_t>(in_.queue.size(), max);
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    Queued q = std::move(in_.queue.front());
    in_.queue.pop_front();
    in_.bytes = in_.bytes > q.len ? in_.bytes - q.len : 0;
    lower_sender(in_, q.sender);
    // The id is kept and only marked as free to forget, so a resubmission still counts as a
    // duplicate until the capacity pushes it out.
    if (auto it = in_.seen.find(q.id); it != in_.seen.end()) it->second = false;
    out.push_back(std::move(q.tx));
  }
  return out;
}

bool MempoolWorker::contains(const Hash32& id) const {
  std::lock_guard lock(mu_);
  return in_.seen.count(id) != 0;
}

uint64_t MempoolWorker::len() const {
  std::lock_guard lock(mu_);
  return in_.queue.size();
}

uint64_t MempoolWorker::bytes() const {
  std::lock_guard lock(mu_);
  return in_.bytes;
}

uint64_t MempoolWorker::sender_count(const Hash32& sender) const {
  std::lock_guard lock(mu_);
  auto it = in_.per_sender.find(sender);
  return it == in_.per_sender.end() ? 0 : it->second;
}

// ---- ShardedMempool --------------------------------------------------------------

ShardedMempool::ShardedMempool(uint16_t workers, const Hash32& shard_seed, WorkerLimits limits,
                               size_t seen_capacity)
    : shard_seed_(shard_seed) {
  // At least one worker must exist, because shard_of takes a remainder by the count and pull
  // divides by it.
  uint16_t n = std::max<uint16_t>(workers, 1);
  workers_.reserve(n);
  for (uint16_t i = 0; i < n; ++i) workers_.push_back(std::make_unique<MempoolWorker>(i, limits, seen_capacity));
}

size_t ShardedMempool::shard_of(const Hash32& sender) const {
  Hash32 seed;
  {
    // The lock covers only the copy of the seed, so hashing runs outside it.
    std::shared_lock lock(*seed_mu_);
    seed = shard_seed_;
  }
  // Label at 0, seed at 15, sender at 47: 79 bytes hashed in one go.
  uint8_t buf[15 + 32 + 32];
  std::memcpy(buf, kShardLabel.data(), kShardLabel.size());
  std::memcpy(buf + 15, seed.data(), 32);
  std::memcpy(buf + 47, sender.data(), 32);
  Hash32 d = vesk_blake3::hash(vesk_core::ByteSpan(buf, sizeof buf));
  return size_t(vesk_core::load_le64(d.data()) % workers_.size());
}

IngestOutcome ShardedMempool::ingest(std::vector<SignedTx> txs) {
  IngestOutcome out;
  if (txs.empty()) return out;
  const size_t n = workers_.size();
  std::vector<std::vector<MempoolWorker::Queued>> buckets(n);
  for (SignedTx& tx : txs) {
    Hash32 sender = sender_key(tx);
    size_t shard = shard_of(sender);
    // Sender, encoding and id are all taken before the transaction is moved into its bucket. The
    // encoded size is what counts against the byte limit.
    vesk_core::Bytes enc = ormek_tx::OrmekTx::encode(tx.tx);
    Hash32 id = vesk_blake3::hash(enc);  // the transaction id: BLAKE3 of the canonical encoding
    buckets[shard].push_back(MempoolWorker::Queued{std::move(tx), id, sender, uint64_t(enc.size())});
  }
  txs.clear();

  for (size_t w = 0; w < n; ++w) {
    auto& bucket = buckets[w];
    if (bucket.empty()) continue;
    MempoolWorker& worker = *workers_[w];
    const WorkerLimits& lim = worker.limits_;
    std::vector<MempoolWorker::Queued> fresh;
    {
      std::lock_guard lock(worker.mu_);
      auto& in = worker.in_;
      std::unordered_set<Hash32, MempoolWorker::IdHash> in_call;
      for (auto& q : bucket) {
        // The id enters in_call before the limits are tested, so a second copy counts as a
        // duplicate even when the first was refused by a limit.
        if (in.seen.count(q.id) || !in_call.insert(q.id).second) {
          ++out.duplicates;
          continue;
        }
        auto ps = in.per_sender.find(q.sender);
        uint64_t count = ps == in.per_sender.end() ? 0 : ps->second;
        // The byte test reads bytes as it stands before this pass; the count test
        // includes what this pass admitted.
        if (fresh.size() + in.queue.size() >= lim.max_txs || (unsigned __int128)q.len + in.bytes > lim.max_bytes ||
            count >= lim.max_per_sender) {
          ++out.over_limit;
          continue;
        }
        // The slot is taken before verification, so later transactions of this sender see it, in
        // this call or another. The second pass must give it back on every path that does not
        // queue.
        ++in.per_sender[q.sender];
        fresh.push_back(std::move(q));
      }
    }
    bucket.clear();
    if (fresh.empty()) continue;

    // Signature checks on all processors, no worker lock held.
    std::vector<SignedTx> to_check;
    std::vector<Hash32> ids;
    to_check.reserve(fresh.size());
    ids.reserve(fresh.size());
    for (auto& q : fresh) {
      // A copy, because the original in fresh is what gets queued later. Both vectors keep the
      // order of fresh, so verdict i belongs to entry i.
      to_check.push_back(q.tx);
      ids.push_back(q.id);
    }
    std::vector<bool> valid = ormek_tx::verify_verdicts_parallel(to_check, ids);
    to_check.clear();

    {
      std::lock_guard lock(worker.mu_);
      auto& in = worker.in_;
      for (size_t i = 0; i < fresh.size(); ++i) {
        auto& q = fresh[i];
        // A failed transaction is never remembered, so its id does not block a later submission.
        if (!valid[i]) {
          worker.lower_sender(in, q.sender);
          ++out.rejected;
          continue;
        }
        // Another call may have queued the same transaction while this one verified.
        if (in.seen.count(q.id)) {
          // Only this call's slot is returned; the call that queued the other copy holds its own.
          worker.lower_sender(in, q.sender);
          ++out.duplicates;
          continue;
        }
        // Id, byte total and queue change under one lock, so a pull never finds a queued
        // transaction whose id is unknown. The length is read before the entry is moved away.
        worker.remember(in, q.id);
        in.bytes += q.len;
        in.queue.push_back(std::move(q));
        ++out.accepted;
      }
    }
  }
  return out;
}

std::vector<SignedTx> ShardedMempool::pull(uint64_t max) {
  uint64_t total = total_len();
  std::vector<SignedTx> out;
  // Only a size hint: other threads may add or take transactions before the workers are visited.
  out.reserve(size_t(std::min(total, max)));
  const uint64_t n = workers_.size();
  // The minimum of 1 matters when max is below the worker count: 2 / 3 would give a share of 0,
  // and the fair round would take nothing.
  const uint64_t share = std::max<uint64_t>(max / n, 1);
  uint64_t remaining = max;
  auto take = [&](MempoolWorker& w, uint64_t k) {
    auto got = w.pull(k);
    remaining -= got.size();
    for (auto& t : got) out.push_back(std::move(t));
  };
  for (auto& w : workers_) {
    if (remaining == 0) break;
    take(*w, std::min(remaining, share));
  }
  // What short queues left over is offered again in index order, this time with no share to hold a
  // worker back.
  for (auto& w : workers_) {
    if (remaining == 0) break;
    take(*w, remaining);
  }
  return out;
}

bool ShardedMempool::contains(const Hash32& id) const {
  // An id does not tell its sender, so the shard is unknown and the workers are asked in turn,
  // each under its own lock.
  for (const auto& w : workers_)
    if (w->contains(id)) return true;
  return false;
}

uint64_t ShardedMempool::total_len() const {
  uint64_t s = 0;
  for (const auto& w : workers_) s += w->len();
  return s;
}

}  // namespace ormek_braidpool
