#include "ormek_narwhal_mempool/backend.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "vesk_core/env.hpp"
#include "vesk_core/random.hpp"

namespace ormek_narwhal_mempool {

size_t MempoolBackend::KeyHash::operator()(const Hash32& h) const {
  static const uint64_t k = vesk_core::os_random_u64();
  uint64_t w[4];
  std::memcpy(w, h.data(), 32);
  unsigned __int128 p = (unsigned __int128)(w[0] ^ k) * (w[1] ^ w[2] ^ w[3] ^ 0x9E3779B97F4A7C15ull);
  return size_t(uint64_t(p) ^ uint64_t(p >> 64));
}

uint64_t MempoolBackend::workers_setting(const char* raw, unsigned processors) {
  if (raw != nullptr) {
    // Digits with an optional "+" only, so a value that is not UTF-8 fails here too.
    auto v = vesk_core::parse_unsigned(raw);
    if (v && *v <= std::numeric_limits<uint16_t>::max()) return *v;
  }
  return processors == 0 ? 4 : processors;
}

std::unique_ptr<MempoolBackend> MempoolBackend::plain(ormek_tx::Mempool::Limits limits) {
  std::unique_ptr<MempoolBackend> b(new MempoolBackend());
  b->plain_ = std::make_unique<ormek_tx::Mempool>(limits);
  return b;
}

std::unique_ptr<MempoolBackend> MempoolBackend::braid_pool(ormek_braidpool::ShardedMempool pool) {
  std::unique_ptr<MempoolBackend> b(new MempoolBackend());
  b->sharded_ = std::make_unique<ormek_braidpool::ShardedMempool>(std::move(pool));
  return b;
}

std::unique_ptr<MempoolBackend> MempoolBackend::from_env() {
  if (vesk_core::env_get("ORMEK_BRAIDPOOL") != std::optional<std::string>("1")) return plain();
  const auto raw = vesk_core::env_get("ORMEK_BRAIDPOOL_WORKERS");
  uint64_t workers = workers_setting(raw ? raw->c_str() : nullptr, std::thread::hardware_concurrency());
  std::fprintf(stderr, "\xF0\x9F\x95\xB8 ORMEK_BRAIDPOOL=1 \xE2\x80\x94 sharded mempool ACTIVE (%llu workers)\n",
               static_cast<unsigned long long>(workers));
  // A secret seed per process: with a known one anyone could grind sender keys that all
  // land on one worker and fill it, keeping out every sender that maps there.
  return braid_pool(ormek_braidpool::ShardedMempool(uint16_t(workers), vesk_core::os_random_array<32>()));
}

IngestOutcome MempoolBackend::ingest(std::vector<SignedTx> txs) {
  // Deposits enter through the shielded bridge only (it checks the note opening): a
  // Shield is refused here, counted among the rejected, with Mempool::shield_refusal().
  const auto shields = std::erase_if(txs, [](const SignedTx& t) { return t.tx.kind() == ormek_tx::TxKind::Shield; });
  if (sharded_) {
    changes_.fetch_add(1, std::memory_order_relaxed);
    IngestOutcome o = sharded_->ingest(std::move(txs));
    o.rejected += shields;
    return o;
  }
  // The signature checks run before the lock; admission is serialised, and what it
  // leaves in `checked` (copies, refusals, emptied envelopes) is freed once the lock is
  // let go, when `checked` goes out of scope. The processor
  // count is read once: asking the system for it opens a file under /sys every time,
  // which cost a single-transfer ingest (the ingest server's case) a tenth of its time.
  static const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  ormek_tx::CheckedTxs checked = ormek_tx::Mempool::check(std::move(txs), processors);
  ormek_tx::IngestOutcome o;
  {
    std::lock_guard lock(plain_mu_);
    o = plain_->admit(std::move(checked));
    if (o.accepted > 0) {
      changes_.fetch_add(1, std::memory_order_relaxed);
      // Bounded as the seen set is: two lanes' worth (pending and in unsettled blocks).
      if (first_seen_.size() >= 2 * ormek_tx::Mempool::kLaneCapacity) first_seen_.clear();
      const uint64_t h = final_height_.load(std::memory_order_relaxed);
      for (size_t i = 0; i < checked.ids.size(); ++i)
        if (i < checked.valid.size() && checked.valid[i]) first_seen_.try_emplace(checked.ids[i], Seen{h, h});
    }
  }
  // The plain mempool reports no limit refusals here: valid transactions beyond its
  // room are dropped without a count.
  return IngestOutcome{o.accepted, o.invalid + o.shield_refused + shields, o.duplicates, 0};
}

vesk_core::Result<uint64_t, ormek_tx::TxApplyError> MempoolBackend::ingest_batch(AuthorizedBatch batch) {
  std::lock_guard lock(lane_mu_);
  if (auto v = AuthorizedBatch::verify(batch); !v) return vesk_core::Err(std::move(v).error());
  Hash32 key = ormek_tx::batch_auth_message(batch.author, batch.nonce, batch.ops);
  if (lane_seen_.count(key))
    return vesk_core::Err(ormek_tx::TxApplyError::of(ormek_tx::TxApplyError::Kind::DuplicateBatch));
  if (lane_.size() >= kBatchLaneCapacity) return vesk_core::Err(ormek_tx::TxApplyError::mempool_full(kBatchLaneCapacity));
  lane_seen_.insert(key);
  uint64_t ops = batch.ops.size();
  lane_.push_back(std::move(batch));
  return ops;
}

std::vector<SignedTx> MempoolBackend::pull(uint64_t max) { return pull_with_ids(max).txs; }

ormek_tx::PulledTxs MempoolBackend::pull_with_ids(uint64_t max) {
  ormek_tx::PulledTxs out;
  if (sharded_) {
    out.txs = sharded_->pull(max);
  } else {
    std::lock_guard lock(plain_mu_);
    out = plain_->pull_with_ids(size_t(std::min<uint64_t>(max, std::numeric_limits<size_t>::max())));
  }
  if (!out.txs.empty()) changes_.fetch_add(1, std::memory_order_relaxed);
  return out;
}

bool MempoolBackend::contains(const Hash32& id) const {
  if (sharded_) return sharded_->contains(id);
  std::lock_guard lock(plain_mu_);
  return plain_->contains(id);
}

uint64_t MempoolBackend::len() const {
  if (sharded_) return sharded_->total_len();
  std::lock_guard lock(plain_mu_);
  return plain_->pending_len();
}

void MempoolBackend::note_final_height(uint64_t h) { final_height_.store(h, std::memory_order_relaxed); }

std::optional<uint64_t> MempoolBackend::first_seen_height(const Hash32& id) const {
  if (sharded_) return std::nullopt;
  std::lock_guard lock(plain_mu_);
  auto it = first_seen_.find(id);
  if (it == first_seen_.end()) return std::nullopt;
  return it->second.first;
}

void MempoolBackend::put_back(ormek_tx::PulledTxs txs) {
  if (txs.txs.empty()) return;
  changes_.fetch_add(1, std::memory_order_relaxed);
  if (sharded_) {
    (void)sharded_->ingest(std::move(txs.txs));
    return;
  }
  if (txs.ids.size() != txs.txs.size()) {
    txs.ids.clear();
    for (const auto& t : txs.txs) txs.ids.push_back(ormek_tx::OrmekTx::hash(t.tx));
  }
  std::lock_guard lock(plain_mu_);
  plain_->put_back(std::move(txs));
}

std::vector<SignedTx> MempoolBackend::pending_copy() const {
  if (sharded_) return {};
  ormek_tx::PulledTxs copy;
  {
    std::lock_guard lock(plain_mu_);
    copy = plain_->pending_copy();
  }
  return std::move(copy.txs);
}

std::vector<SignedTx> MempoolBackend::sweep(const std::function<bool(const Hash32&)>& applied, uint64_t final_height,
                                            size_t max) {
  std::vector<SignedTx> due;
  if (sharded_) return due;
  // The registry lookups run without the lock, on a copy of the lane's ids; only what is
  // due is copied whole.
  std::vector<Hash32> ids;
  {
    std::lock_guard lock(plain_mu_);
    ids.reserve(plain_->pending_len());
    plain_->for_each_pending([&](const SignedTx&, const Hash32& id) { ids.push_back(id); });
  }
  std::unordered_set<Hash32, KeyHash> gone;
  for (const auto& id : ids)
    if (applied(id)) gone.insert(id);
  std::lock_guard lock(plain_mu_);
  if (!gone.empty()) {
    changes_.fetch_add(1, std::memory_order_relaxed);
    (void)plain_->drop_pending_if([&](const Hash32& id) { return gone.count(id) != 0; });
    for (const auto& id : gone) first_seen_.erase(id);
  }
  plain_->for_each_pending([&](const SignedTx& tx, const Hash32& id) {
    if (due.size() >= max) return;
    auto [it, fresh] = first_seen_.try_emplace(id, Seen{final_height, final_height});
    if (fresh || it->second.announced + kReannounceEvery > final_height) return;
    it->second.announced = final_height;
    due.push_back(tx);
  });
  return due;
}

void MempoolBackend::forget(const std::vector<Hash32>& ids) {
  if (sharded_ || ids.empty()) return;
  std::lock_guard lock(plain_mu_);
  for (const auto& id : ids) first_seen_.erase(id);
}

uint64_t MempoolBackend::batch_count() const {
  std::lock_guard lock(lane_mu_);
  return lane_.size();
}

uint64_t MempoolBackend::pending_batch_ops() const {
  std::lock_guard lock(lane_mu_);
  uint64_t n = 0;
  for (const auto& b : lane_) n += b.ops.size();
  return n;
}

}  // namespace ormek_narwhal_mempool
