#include "ormek_tx/batch.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "vesk_blake3/blake3.hpp"
#include "vesk_sqisign/ed25519.hpp"
#include "vesk_sqisign/sqisign.hpp"
#include "ed25519_verdict.hpp"

namespace ormek_tx {

namespace ed = vesk_sqisign::ed25519;
using K = TxApplyError::Kind;

Hash32 batch_root(const std::vector<OrmekTx>& ops) {
  vesk_blake3::Hasher h;
  uint8_t n[8];
  vesk_core::store_le64(n, uint64_t(ops.size()));
  h.update(vesk_core::ByteSpan(n, 8));
  for (const OrmekTx& op : ops) {
    Hash32 id = OrmekTx::hash(op);
    h.update(id);
  }
  return h.finalize();
}

Hash32 batch_auth_message(const Bytes32& author, uint64_t nonce, const std::vector<OrmekTx>& ops) {
  Hash32 root = batch_root(ops);
  uint8_t buf[19 + 32 + 8 + 32];
  std::memcpy(buf, kBatchAuthLabel.data(), 19);
  std::memcpy(buf + 19, author.data(), 32);
  vesk_core::store_le64(buf + 51, nonce);
  std::memcpy(buf + 59, root.data(), 32);
  return vesk_blake3::hash(vesk_core::ByteSpan(buf, sizeof buf));
}

Check AuthorizedBatch::verify(const AuthorizedBatch& b) {
  static constexpr Bytes32 kNoPayer{};
  for (const OrmekTx& op : b.ops) {
    const Bytes32* payer = op.payer();
    if (*(payer ? payer : &kNoPayer) != b.author) return vesk_core::Err(TxApplyError::of(K::SignerNotPayer));
  }
  // A wrong key length has no variant of its own here.
  if (b.pubkey.size() != pubkey_len(b.sig_scheme) || wallet_id(b.pubkey) != b.author)
    return vesk_core::Err(TxApplyError::of(K::WalletBindingMismatch));
  Hash32 msg = batch_auth_message(b.author, b.nonce, b.ops);
  switch (b.sig_scheme) {
    case SigScheme::Dilithium5:
      return vesk_core::Err(TxApplyError::not_implemented(std::string(kDilithiumBatchPending)));
    case SigScheme::HybridSqiEd25519:
      return vesk_core::Err(TxApplyError::not_implemented(std::string(kHybridBatchPending)));
    case SigScheme::Ed25519Hot: {
      ed::PublicKey pk;
      std::memcpy(pk.data(), b.pubkey.data(), 32);
      if (!ed::is_valid_point(pk) || b.sig.size() != 64) return vesk_core::Err(TxApplyError::of(K::SignatureInvalid));
      ed::Signature sig;
      std::memcpy(sig.data(), b.sig.data(), 64);
      if (!ed::verify_plain(pk, msg, sig)) return vesk_core::Err(TxApplyError::of(K::SignatureInvalid));
      return {};
    }
    case SigScheme::SqiSign5: {
      auto r = vesk_sqisign::verify(msg, b.sig, b.pubkey);
      if (!r) return vesk_core::Err(TxApplyError::signature_malformed(std::move(r).error()));
      if (!*r) return vesk_core::Err(TxApplyError::of(K::SignatureInvalid));
      return {};
    }
  }
  return vesk_core::Err(TxApplyError::of(K::SignatureInvalid));
}

std::vector<Chunk> partition_chunks(size_t n, unsigned processors) {
  std::vector<Chunk> out;
  if (n == 0) return out;
  size_t p = processors ? processors : std::max(1u, std::thread::hardware_concurrency());
  size_t c = (n + p - 1) / p;
  for (size_t at = 0; at < n; at += c) out.push_back({at, std::min(c, n - at)});
  return out;
}

namespace {

// The verdicts of one block. Fast path: every envelope Ed25519 and through the cheap
// checks, then each signature's verdict as the single check gives it; any doubt falls
// back to the full check of each envelope.
void check_chunk(const SignedTx* txs, const Hash32* ids, size_t n, std::vector<char>& out) {
  out.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const SignedTx& t = txs[i];
    if (t.sig_scheme != SigScheme::Ed25519Hot || !SignedTx::precheck(t) || t.pubkey.size() != 32 || t.sig.size() != 64 ||
        wallet_id(t.pubkey) != t.from_pubkey) {
      for (size_t j = 0; j < n; ++j) out[j] = verify_signature_with_id(txs[j], ids[j]).ok() ? 1 : 0;
      return;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    ed::PublicKey pk;
    ed::Signature sig;
    std::memcpy(pk.data(), txs[i].pubkey.data(), 32);
    std::memcpy(sig.data(), txs[i].sig.data(), 64);
    out[i] = ed25519_verdict(pk, vesk_core::ByteSpan(ids[i]), sig) ? 1 : 0;
  }
}

// Workers kept for the life of the process (one fewer than the processors the OS
// reports), asleep while there is nothing to check. A list of thousands is checked many
// times a second; starting and ending a dozen threads for each call cost the calling
// thread their starts, every processor the exits' page-table flushes, and each call the
// wait until the last of them had had a core, however late the scheduler gave it one.
class Workers {
 public:
  // Never destroyed: a check may still be running on some thread while the process
  // exits, and its workers must not go away under it.
  static Workers& get() {
    static Workers& w = *new Workers(std::max(1u, std::thread::hardware_concurrency()) - 1);
    return w;
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // fn(begin, size) over [0, n) in blocks of `block`, on the calling thread and up to
  // `helpers` workers. A worker joins only while blocks are left; the call returns once
  // every block is done, waiting only for workers inside a block, never for one that had
  // not started when the blocks ran out. Calls from several threads at once share the
  // workers.
  template <class Fn>
  void run(size_t n, size_t block, size_t helpers, const Fn& fn) {
    Job job;
    job.n = n;
    job.block = block;
    job.ctx = &fn;
    job.call = [](const void* ctx, size_t b, size_t m) { (*static_cast<const Fn*>(ctx))(b, m); };
    job.seats = std::min(helpers, count_);
    const bool listed = job.seats > 0;
    if (listed) {
      {
        std::lock_guard lock(mu_);
        jobs_.push_back(&job);
      }
      wake_.notify_all();
    }
    job.drain();
    if (!listed) return;
    std::unique_lock lock(mu_);
    std::erase(jobs_, &job);
    done_.wait(lock, [&] { return job.active == 0; });
  }

 private:
  struct Job {
    size_t n = 0, block = 1;
    std::atomic<size_t> next{0};
    const void* ctx = nullptr;
    void (*call)(const void*, size_t, size_t) = nullptr;
    size_t seats = 0;   // workers that may still join; guarded by mu_
    size_t active = 0;  // workers inside drain(); guarded by mu_
    bool open() const noexcept { return seats > 0 && next.load(std::memory_order_relaxed) < n; }
    void drain() {
      for (size_t b; (b = next.fetch_add(block, std::memory_order_relaxed)) < n;) call(ctx, b, std::min(block, n - b));
    }
  };

  explicit Workers(unsigned count) : count_(count) {
    for (unsigned i = 0; i < count; ++i) std::thread([this] { serve(); }).detach();
  }

  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      Job* job = nullptr;
      wake_.wait(lock, [&] {
        for (Job* j : jobs_)
          if (j->open()) {
            job = j;
            return true;
          }
        return false;
      });
      --job->seats;
      ++job->active;
      lock.unlock();
      job->drain();
      lock.lock();
      if (--job->active == 0) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::vector<Job*> jobs_;  // guarded by mu_
  const size_t count_;  // workers started, all for the life of the process
};

// Runs fn(begin, size) over [0, n) in blocks of at most `most`, on the calling thread and
// the kept workers, up to one per chunk of partition_chunks(n, processors) in all, every
// block done before it returns. A worker that gets its core late takes fewer blocks
// instead of holding the whole call back by a fixed share, which is what a busy machine
// does to equal shares. A short list is cut into about four blocks a worker, so that
// every worker still has a share. No worker is asked for a single chunk.
template <class Fn>
void run_blocks(size_t n, unsigned processors, size_t most, const Fn& fn) {
  const std::vector<Chunk> chunks = partition_chunks(n, processors);
  if (chunks.empty()) return;
  const size_t quarter = (n + 4 * chunks.size() - 1) / (4 * chunks.size());
  const size_t block = std::clamp<size_t>(quarter, 1, most);
  if (chunks.size() == 1) {
    for (size_t b = 0; b < n; b += block) fn(b, std::min(block, n - b));
    return;
  }
  Workers::get().run(n, block, chunks.size() - 1, fn);
}

// Small enough that the last blocks even out the workers, large enough that taking one
// costs nothing beside its checks (about 5 ms of one core for 64).
constexpr size_t kVerifyBlock = 64;
// An id is a hash of about 200 bytes: blocks of this many keep the counter out of sight.
constexpr size_t kIdBlock = 256;

// The verdicts of `txs` under their ids `ids`, checked in blocks; `before(b, m)` runs on
// each block's thread ahead of its checks.
template <class Before>
std::vector<bool> verdicts_in_blocks(const std::vector<SignedTx>& txs, const Hash32* ids, unsigned processors,
                                     const Before& before) {
  // Each block writes its own bytes; std::vector<bool> packs bits, which blocks would share.
  std::vector<char> verdict(txs.size(), 0);
  run_blocks(txs.size(), processors, kVerifyBlock, [&](size_t b, size_t m) {
    before(b, m);
    std::vector<char> local;
    check_chunk(txs.data() + b, ids + b, m, local);
    std::copy(local.begin(), local.end(), verdict.begin() + long(b));
  });
  return std::vector<bool>(verdict.begin(), verdict.end());
}

}  // namespace

std::vector<Hash32> tx_ids_parallel(const std::vector<SignedTx>& txs, unsigned processors) {
  std::vector<Hash32> ids(txs.size());
  // Below a few blocks a thread's start costs more than the hashing.
  if (txs.size() < 4 * kIdBlock) processors = 1;
  run_blocks(txs.size(), processors, kIdBlock, [&](size_t b, size_t m) {
    for (size_t i = b; i < b + m; ++i) ids[i] = OrmekTx::hash(txs[i].tx);
  });
  return ids;
}

std::vector<bool> verify_verdicts_parallel(const std::vector<SignedTx>& txs, const std::vector<Hash32>& ids,
                                           unsigned processors) {
  if (ids.size() != txs.size()) return std::vector<bool>(txs.size(), false);  // a caller's mistake: nothing verifies
  return verdicts_in_blocks(txs, ids.data(), processors, [](size_t, size_t) {});
}

IdsAndVerdicts ids_and_verdicts_parallel(const std::vector<SignedTx>& txs, unsigned processors) {
  IdsAndVerdicts out;
  out.ids.resize(txs.size());
  // Each block hashes its ids and checks them at once: one hand-out of the list, and no
  // wait between the hashing and the checks for the worker that hashed last.
  out.valid = verdicts_in_blocks(txs, out.ids.data(), processors, [&](size_t b, size_t m) {
    for (size_t i = b; i < b + m; ++i) out.ids[i] = OrmekTx::hash(txs[i].tx);
  });
  return out;
}

Partition verify_partition_parallel(std::vector<SignedTx> txs, unsigned processors) {
  Partition out;
  if (txs.empty()) return out;
  const std::vector<bool> v = ids_and_verdicts_parallel(txs, processors).valid;
  for (size_t i = 0; i < txs.size(); ++i) (v[i] ? out.verified : out.failed).push_back(std::move(txs[i]));
  return out;
}

}  // namespace ormek_tx
